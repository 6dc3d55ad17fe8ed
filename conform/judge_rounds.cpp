/*
 * Judges how the host's rounds went around a stimulus: whether the rounds from the one it fell in
 * came whole, how soon clean rounds came back after it, whether polling went on through a silence,
 * and whether clean rounds were paced as the profile says. Each judge starts from finding(),
 * narrows f.from and f.to to the exchanges its verdict rests on, and fills f.lo, f.hi, f.measured
 * and f.figure; a finding returned without a verdict passes. Rounds come from rounds_in, filtered
 * to the judged unit through UnitFilter.
 */
#include <algorithm>
#include <cmath>

#include "common.h"
#include "judges.h"

namespace conform::judges {

namespace {

// A round starts at a polled 2A41 of a unit the filter admits.
bool begins_round(const Exchange& e, UnitFilter unit)
{
    return e.of(unit) && e.polled && e.cid2 == kFirst;
}

// The round's requests by name, comma-separated, so a reason can say what a broken round asked.
std::string asked_in(const Observed& o, const Round& r)
{
    std::string asked;
    for (const std::size_t i : r.at) asked += (asked.empty() ? "" : ", ") + name_of(o.log[i].cid2);
    return asked;
}

}  // namespace

Finding rounds_complete(const Observed& o, const Json::Value& row)
{
    Finding f = finding("rounds_complete", o);
    if (!o.stimulus) return verdict(f, Verdict::Inconclusive, "the stimulus never fell");
    const auto want = static_cast<std::size_t>(row.get("rounds", 1).asInt());
    const UnitFilter unit = judged(o);
    // From the round the stimulus fell in.
    std::size_t start = *o.stimulus;
    while (start > o.from && !begins_round(o.log[start], unit)) --start;
    // Counting starts at the round the stimulus fell in; when walking back finds no 2A41 before
    // o.from, it starts at o.from.
    const std::vector<Round> rounds = rounds_in(o.log, start, o.to, unit);
    f.from = start;
    f.lo = f.hi = static_cast<double>(want);
    std::size_t whole = 0;
    std::string why;
    // Rounds count only while they are whole and in a row. The first round that is not whole stops
    // the count with a Fail, so with want 3 and rounds whole, broken, whole, the figure reads 1 of
    // 3.
    while (whole < want && why.empty()) {
        if (whole >= rounds.size()) {
            const double t =
                rounds.empty() ? o.log[start].began : o.log[rounds.back().at.back()].began;
            why = "round " + std::to_string(whole + 1) +
                  " from the stimulus never came: no 2A41 after " + seconds_text(t);
            break;
        }
        const Round& r = rounds[whole];
        // The finding ends one exchange past each round judged, so a failing round's following
        // request is shown too.
        f.to = std::min(r.at.back() + 2, o.to);
        if (r.whole(o.log)) {
            ++whole;
        } else {
            why = "the round at " + seconds_text(o.log[r.at.front()].began) + " asked " +
                  asked_in(o, r) +
                  ", not the four in order (a reply the plug-in takes does not end its round)";
        }
    }
    f.measured = static_cast<double>(whole);
    f.figure = std::to_string(whole) + " of " + std::to_string(want) + " round(s) whole";
    return why.empty() ? f : verdict(f, Verdict::Fail, why);
}

Finding recovers(const Observed& o, const Json::Value& row)
{
    Finding f = finding("recovers", o);
    const std::size_t k = static_cast<std::size_t>(row.get("clean_rounds", 1).asInt());
    // After a stimulus, recovery is looked for only past its last exchange; with no stimulus, from
    // the case's start.
    const std::size_t after = o.stimulus ? o.stimulus_last + 1 : o.from;
    const double cycle = cycle_ms(o.profile, o.baud) / 1000.0;
    f.lo = 0;
    f.hi = recovery_window_s(o);
    std::size_t first = 0;
    std::size_t last = 0;
    // The first clean round begins once the stimulus is over.
    std::size_t from = after;
    while (from < o.to && o.log[from].began < o.stimulus_end) ++from;
    const UnitFilter unit = judged(o);
    if (!find_clean_run(o.log, from, o.to, k, first, last, unit)) {
        // latest is the judged unit's last exchange at or after `from`, or o.to when there is
        // none.
        std::size_t latest = o.to;
        for (std::size_t i = o.to; i-- > from;) {
            if (o.log[i].of(unit)) {
                latest = i;
                break;
            }
        }
        f.from = from > o.from ? from - 1 : from;
        const std::string asked =
            latest == o.to ? std::string("the host asked ") + (o.bus() ? "the unit " : "") +
                                 "nothing after the stimulus"
                           : "its last request " + request_of(o, o.log[latest]) + " " +
                                 seconds_text(o.log[latest].began - o.recover_from) + " after it";
        return verdict(f, Verdict::Fail,
                       "no " + std::to_string(k) + " clean round(s) within " +
                           seconds_text(o.ended - o.recover_from) +
                           " of the stimulus (the first due within " + seconds_text(f.hi) +
                           "): " + asked);
    }
    f.from = first;
    f.to = std::min(last + 1, o.to);
    // Times count from o.recover_from. The first clean round must begin within f.hi, and the run
    // must end within f.hi plus one cycle per round: with f.hi 3 s, two rounds and a 1.5 s cycle,
    // it may end as late as 6 s.
    f.measured = o.log[first].began - o.recover_from;
    const double done = o.log[last].last - o.recover_from;
    f.figure = "time to recover " + seconds_text(f.measured) + " (" + window_text(f.lo, f.hi) +
               "); " + std::to_string(k) + " clean round(s) by " + seconds_text(done);
    if (f.measured > f.hi || done > f.hi + static_cast<double>(k) * cycle) {
        return verdict(f, Verdict::Fail, "recovered later than the profile says: " + f.figure);
    }
    return f;
}

Finding polls_during(const Observed& o, const Json::Value&)
{
    Finding f = finding("polls_during", o);
    const Profile& p = o.profile;
    f.lo = 0;
    // On a bus the other units' parts of the round come between, each
    // exchanged by two busy processes: a late margin a unit's part.
    const auto units = static_cast<double>(p.units.size());
    const double others = (units - 1) * part_ms(p, o.baud) / 1000.0;
    // The longest wait allowed adds up the host losing replies (lost_ms), the other units' parts,
    // the longer of the round gap and the period, and a late margin for each unit.
    f.hi = lost_ms(p) / 1000.0 + others + std::max(ms(p.round_gap_ms), ms(p.round_period_ms)) +
           units * ms(p.late_ms);
    double before = o.stimulus_at;
    double longest = 0;
    int asked = 0;
    const UnitFilter unit = judged(o);
    // Only the judged unit's requests that begin within the silence count. The waits run from its
    // start, between those requests and on to its end: with a silence from 10 s to 20 s and
    // requests at 12 s and 15 s they are 2, 3 and 5 s, so the longest is 5 s. With no request, the
    // whole silence is the longest wait.
    for (std::size_t i = o.from; i < o.to; ++i) {
        const Exchange& e = o.log[i];
        if (!e.of(unit) || e.began < o.stimulus_at || e.began > o.stimulus_end) continue;
        longest = std::max(longest, e.began - before);
        before = e.began;
        ++asked;
    }
    longest = std::max(longest, o.stimulus_end - before);
    f.measured = longest;
    f.figure = (o.bus() ? unit_name(judged_unit(o)) + ": " : std::string()) +
               std::to_string(asked) + " request(s) in " +
               seconds_text(o.stimulus_end - o.stimulus_at) + " of silence, the longest wait " +
               seconds_text(longest) + " (" + window_text(f.lo, f.hi) +
               ": its time-out and retries, then a new round)";
    if (longest > f.hi)
        return verdict(f, Verdict::Fail, "the host stopped asking during the silence: " + f.figure);
    return f;
}

namespace {

// Each gap in clean rounds against its window: requests after replies, and
// rounds after rounds.
struct Gaps {
    // lo and hi start out of reach, so the first gap sets both.
    double lo = 1e9;
    double hi = -1e9;
    int seen = 0;
    std::size_t worst = 0;  // the exchange of the gap furthest out
    double worst_by = -1;
    void add(double gap, std::size_t at, double wlo, double whi)
    {
        lo = std::min(lo, gap);
        hi = std::max(hi, gap);
        ++seen;
        // by is how far the gap lies outside its window and is negative inside it: a window of 0.9
        // .. 1.1 s and a gap of 1.3 s give by 0.2 s.
        const double by = std::max(wlo - gap, gap - whi);
        if (by > worst_by) {
            worst_by = by;
            worst = at;
        }
    }
};

}  // namespace

Finding pacing(const Observed& o, const Json::Value& row)
{
    Finding f = finding("pacing", o);
    const Profile& p = o.profile;
    const int want = row.get("rounds", 2).asInt();
    const double q = ms(p.request_gap_ms);
    // g is the round's pause: a period counted from the round's start when the profile has one,
    // else a gap counted from the last reply's end.
    const double g = p.round_period_ms > 0 ? ms(p.round_period_ms) : ms(p.round_gap_ms);
    const double early = ms(p.early_ms);
    const double late = ms(p.late_ms);
    Gaps requests;
    Gaps rounds;
    // Each unit's part of a round (on a bus, the units in turn); the host's
    // round begins with the first unit's part.
    const std::vector<Round> all = rounds_in(o.log, o.from, o.to);
    const UnitFilter unit = judged(o);
    UnitFilter first;  // assigned, not made by a conditional: GCC -O1 -fsanitize then sees it whole
    if (o.bus()) first = p.units.front();
    double began = NAN;  // the host's round in hand: its first 2A41 (none seen yet)
    int clean = 0;
    for (std::size_t r = 0; r < all.size(); ++r) {
        const Exchange& head = o.log[all[r].at.front()];
        // The start of the host's round is taken before the clean test, so a round that is not
        // clean still dates the round gap measured after it.
        if (head.of(first)) began = head.began;
        if (!all[r].clean(o.log)) continue;
        // Only the judged unit's clean rounds count toward `want`, though every clean part adds
        // its request gaps.
        clean += head.of(unit);
        for (std::size_t k = 1; k < all[r].at.size(); ++k) {
            const Exchange& before = o.log[all[r].at[k - 1]];
            requests.add(o.log[all[r].at[k]].began - before.last, all[r].at[k], q - early,
                         q + late);
        }
        // The last round has nothing after it to time against.
        if (r + 1 == all.size()) continue;
        const std::size_t n = all[r + 1].at.front();
        const double end = o.log[all[r].at.back()].last;
        if (!o.log[n].of(first)) {  // the next unit's part: a request gap after this one's
            requests.add(o.log[n].began - end, n, q - early, q + late);
        } else if (p.round_period_ms == 0 || !std::isnan(began)) {
            const double from = p.round_period_ms > 0 ? began : end;
            rounds.add(o.log[n].began - from, n, g - early, g + late);
        }
    }
    f.lo = std::max(g - early, 0.0);
    f.hi = g + late;
    f.measured = rounds.seen > 0 ? rounds.hi : NAN;
    const char* between =
        p.round_period_ms > 0 ? "rounds began " : "rounds began after the last ended ";
    f.figure = "requests " + seconds_text(requests.lo) + " .. " + seconds_text(requests.hi) +
               " after replies (" + window_text(q - early, q + late) + "); " + between +
               seconds_text(rounds.lo) + " .. " + seconds_text(rounds.hi) + " (" +
               window_text(f.lo, f.hi) + ")";
    // Too few clean rounds of the judged unit, or no round gap at all, leaves the pacing unjudged,
    // whatever the gaps seen show.
    if (clean < want || rounds.seen == 0) {
        return verdict(f, Verdict::Inconclusive,
                       std::to_string(clean) + " clean round(s) seen, " + std::to_string(want) +
                           " needed to judge the pacing");
    }
    // The set whose worst gap lies further outside its window decides; on a tie, the round gaps
    // do. A positive distance fails, and the finding narrows to that gap's exchange and the one
    // before it.
    const Gaps& worse = requests.worst_by > rounds.worst_by ? requests : rounds;
    if (worse.worst_by > 0) {
        f.from = worse.worst > o.from ? worse.worst - 1 : worse.worst;
        f.to = std::min(worse.worst + 1, o.to);
        return verdict(f, Verdict::Fail, "paced otherwise than the profile says: " + f.figure);
    }
    return f;
}

}  // namespace conform::judges
