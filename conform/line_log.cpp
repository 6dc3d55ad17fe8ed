/*
 * Reads a line's exchange log as polling rounds and prints stretches of it for a person. rounds_in
 * groups a unit's polled exchanges into rounds, each opened by the first request of
 * vocabulary::kRequests. Round::whole and Round::clean test a round against that sequence, and
 * clean_run and find_clean_run count consecutive clean rounds. next_polled and next_in_round step
 * through the log and the sequence, and excerpt renders each exchange as two lines.
 */
#include "line_log.h"

#include <cstdio>

#include "common.h"
#include "text.h"
#include "vocabulary.h"

namespace conform {

namespace {

using vocabulary::kFirstCid2;

bool in_order(const std::vector<Exchange>& log, const std::vector<std::size_t>& at)
{
    // A whole round has exactly one exchange for each entry of vocabulary::kRequests, in that
    // order, all with the round's first address.
    if (at.size() != vocabulary::kRequests.size()) return false;
    for (std::size_t k = 0; k < at.size(); ++k) {
        const Exchange& e = log[at[k]];
        if (e.cid2 != vocabulary::kRequests[k].cid2 || e.adr != log[at.front()].adr) return false;
    }
    return true;
}

// A round still going: its exchanges so far are the round's first ones, clean.
bool clean_so_far(const std::vector<Exchange>& log, const Round& r)
{
    // A round already as long as the sequence is finished, not in progress, so it does not count
    // here.
    if (r.at.size() >= vocabulary::kRequests.size()) return false;
    for (std::size_t k = 0; k < r.at.size(); ++k) {
        const Exchange& e = log[r.at[k]];
        if (e.cid2 != vocabulary::kRequests[k].cid2 || !e.clean() || e.adr != log[r.at.front()].adr)
            return false;
    }
    return true;
}

std::string stamp(double t)
{
    char text[32];
    std::snprintf(text, sizeof text, "%10.3f  ", t);
    return text;
}

std::string request_name(const Exchange& e, bool bus)
{
    // Exchanges not marked ours show the address and cid2 in hex. Ours show 2A before the cid2,
    // with the address only on a bus.
    if (!e.ours) return "ADR " + protocol::hex(e.adr) + " " + protocol::hex(e.cid2);
    return (bus ? protocol::hex(e.adr) + " " : std::string()) + "2A" + protocol::hex(e.cid2);
}

}  // namespace

bool Round::whole(const std::vector<Exchange>& log) const
{
    return in_order(log, at);
}

bool Round::clean(const std::vector<Exchange>& log) const
{
    if (!in_order(log, at)) return false;
    for (const std::size_t i : at) {
        if (!log[i].clean()) return false;
    }
    return true;
}

std::vector<Round> rounds_in(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                             UnitFilter unit)
{
    std::vector<Round> rounds;
    for (std::size_t i = from; i < to && i < log.size(); ++i) {
        const Exchange& e = log[i];
        if (!e.of(unit) || !e.polled) continue;
        // Each first request of the sequence opens a new round. Exchanges before the first such
        // request in the range belong to no round and are dropped, and only polled exchanges of
        // the unit count.
        if (e.cid2 == kFirstCid2) rounds.emplace_back();
        if (!rounds.empty()) rounds.back().at.push_back(i);
    }
    return rounds;
}

std::size_t clean_run(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                      UnitFilter unit)
{
    const std::vector<Round> rounds = rounds_in(log, from, to, unit);
    std::size_t run = 0;
    // Counts the clean rounds at the end of the range. Rounds C, C, X, C and a clean unfinished
    // one give 1, since X resets the count and the unfinished last round neither adds nor resets.
    for (std::size_t k = 0; k < rounds.size(); ++k) {
        if (rounds[k].clean(log)) {
            ++run;
        } else if (k + 1 != rounds.size() || !clean_so_far(log, rounds[k])) {
            run = 0;  // a round in progress, clean so far, breaks nothing yet
        }
    }
    return run;
}

bool find_clean_run(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                    std::size_t k, std::size_t& first, std::size_t& last, UnitFilter unit)
{
    const std::vector<Round> rounds = rounds_in(log, from, to, unit);
    std::size_t run = 0;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        // Stops at the first k consecutive clean rounds, not the last. first and last are the
        // exchange indices spanning them, and they are left untouched when no such run is found.
        run = rounds[r].clean(log) ? run + 1 : 0;
        if (run == k) {
            first = rounds[r + 1 - k].at.front();
            last = rounds[r].at.back();
            return true;
        }
    }
    return false;
}

std::size_t next_polled(const std::vector<Exchange>& log, std::size_t i, std::size_t to,
                        UnitFilter unit)
{
    for (std::size_t j = i + 1; j < to && j < log.size(); ++j) {
        if (log[j].of(unit) && log[j].polled) return j;
    }
    // Returns to when no exchange follows, even if the log ends before it.
    return to;
}

std::uint8_t next_in_round(std::uint8_t cid2)
{
    const auto& all = vocabulary::kRequests;
    for (std::size_t k = 0; k + 1 < all.size(); ++k) {
        if (all[k].cid2 == cid2) return all[k + 1].cid2;
    }
    // The last request of the sequence, and any cid2 not in it, lead back to the first request,
    // the start of the next round.
    return kFirstCid2;
}

std::vector<std::string> excerpt(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                                 bool bus)
{
    std::vector<std::string> lines;
    for (std::size_t i = from; i < to && i < log.size(); ++i) {
        const Exchange& e = log[i];
        std::string line = stamp(e.began) + "<- " + request_name(e, bus) + "  " +
                           protocol::printable(e.noise + e.request);
        lines.push_back(line);
        // A fault replaces the note; late and partial replies add their own remarks after it.
        std::string why = e.fault.empty() ? e.note : e.fault;
        // With nothing sent, the second line is stamped with the time the request was heard rather
        // than a reply time.
        if (e.sent.empty()) {
            lines.push_back(stamp(e.heard) + "-- nothing sent" +
                            (why.empty() ? "" : " (" + why + ")"));
            continue;
        }
        if (e.late)
            why +=
                (why.empty() ? "" : ", ") + ("late: " + seconds_text(e.first - e.began) + " after");
        if (!e.whole) why += (why.empty() ? "" : ", ") + std::string("not sent whole");
        lines.push_back(stamp(e.first) + "-> " + protocol::printable(e.sent) +
                        (why.empty() ? "" : "  (" + why + ")"));
    }
    return lines;
}

}  // namespace conform
