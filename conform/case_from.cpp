#include "case_from.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <stdexcept>

#include "catalogue.h"
#include "common.h"
#include "frame.h"
#include "json_text.h"
#include "text.h"
#include "vocabulary.h"

namespace conform {

namespace {

// Rounds read as the recording goes: those before the fault's round that
// are taken, that round, and those after it (one more, whose first
// exchange may hold the last one's late reply).
struct Held {
    std::deque<io::RecordedRound> rounds;
    std::optional<std::size_t> fault;  // the fault's round among them
    long read = 0;                     // whole rounds read
    bool at_end = false;               // the fault's round is the last whole one
    double timeout_s = 0;              // the host's, as the recording keeps it
    std::string warning;               // what a cut recording left out
};

[[noreturn]] void refuse(const CaseFrom& how, const std::string& where, const std::string& why)
{
    throw std::invalid_argument("recording " + how.recording + ": " + where + ": " + why);
}

// The exchange after `x` of round `i`: the round's next, or the next round's first.
const io::RecordedExchange* after(const std::deque<io::RecordedRound>& rounds, std::size_t i,
                                  std::size_t x, const io::RecordedRound* beyond)
{
    if (x + 1 < rounds[i].exchanges.size()) return &rounds[i].exchanges[x + 1];
    const io::RecordedRound* next = i + 1 < rounds.size() ? &rounds[i + 1] : beyond;
    return next != nullptr && !next->exchanges.empty() ? &next->exchanges.front() : nullptr;
}

// The first exchange of round `i` that was a fault to the host, if any.
std::optional<std::size_t> fault_in(const std::deque<io::RecordedRound>& rounds, std::size_t i,
                                    const io::RecordedRound* beyond)
{
    for (std::size_t x = 0; x < rounds[i].exchanges.size(); ++x) {
        std::string why;
        if (!heard_reply(rounds[i].exchanges[x], after(rounds, i, x, beyond), why).fault.empty())
            return x;
    }
    return std::nullopt;
}

double start_of(const io::RecordedRound& r)
{
    return r.exchanges.empty() ? 0 : r.exchanges.front().sent;
}

// When the round was over: its last reply heard, or its last time-out.
double end_of(const io::RecordedRound& r, double timeout_s)
{
    double end = start_of(r);
    for (const io::RecordedExchange& x : r.exchanges) {
        end = std::max(end, x.sent + (x.timed_out ? timeout_s : 0));
        for (const double t : x.heard) end = std::max(end, t);
    }
    return end;
}

// A time given to the millisecond is within a round that began within it.
constexpr double kHalfMs = 0.0005;

// Whether the last round held is the one asked for, the round after it at
// hand (none at the recording's end).
bool wanted(const CaseFrom& how, const Held& h, const io::RecordedRound* next)
{
    if (how.at.round) return h.rounds.back().round == *how.at.round;
    if (how.at.seconds) return next == nullptr || start_of(*next) > *how.at.seconds + kHalfMs;
    return fault_in(h.rounds, h.rounds.size() - 1, next).has_value();
}

Held scan(const CaseFrom& how)
{
    Held h;
    const std::unique_ptr<io::RecordingReader> reader =
        io::open_recording(how.recording, h.warning);
    const auto around = static_cast<std::size_t>(how.around);
    h.timeout_s = reader->session().timeout_ms / 1000.0;
    io::RecordedRound r;
    for (;;) {
        const bool more = reader->next(r);
        h.read += more ? 1 : 0;
        if (!h.fault && !h.rounds.empty() && wanted(how, h, more ? &r : nullptr)) {
            h.fault = h.rounds.size() - 1;
            h.at_end = !more;
        }
        if (!more || (h.fault && h.rounds.size() - 1 - *h.fault > around)) break;
        h.rounds.push_back(r);
        if (!h.fault && h.rounds.size() > around + 1) h.rounds.pop_front();
    }
    return h;
}

// The fault's round found, or the reason it is not.
void found(const CaseFrom& how, const Held& h)
{
    const std::string whole = "the recording has " + std::to_string(h.read) + " whole round(s)" +
                              (h.warning.empty() ? "" : " (" + h.warning + ")");
    if (h.read == 0) refuse(how, "its rounds", "none whole: " + whole);
    if (how.at.round && !h.fault)
        refuse(how, "round " + std::to_string(*how.at.round), "out of range: " + whole);
    if (!how.at.round && !how.at.seconds && !h.fault)
        refuse(
            how, "its rounds",
            "no fault in any: every request answered in time by a frame the host takes; " + whole);
    if (!how.at.seconds) return;
    const io::RecordedRound& round = h.rounds[*h.fault];
    const std::string which = "round " + std::to_string(round.round) + ", " +
                              seconds_text(start_of(round)) + " .. " +
                              seconds_text(end_of(round, h.timeout_s));
    if (*how.at.seconds + kHalfMs < start_of(round))
        refuse(how, seconds_text(*how.at.seconds), "before its first whole round (" + which + ")");
    if (h.at_end && *how.at.seconds > end_of(round, h.timeout_s) + kHalfMs)
        refuse(how, seconds_text(*how.at.seconds),
               "after its last whole round (" + which + "); " + whole);
}

// "site.jsonl" as the start of an id: a-z, 0-9 and -.
std::string id_of(const CaseFrom& how, const RecordedReply& r, long round)
{
    if (!how.id.empty()) return how.id;
    std::string name = how.recording.substr(how.recording.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    std::string id;
    for (const char c : name) {
        const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const bool kept = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
        if (kept || (!id.empty() && id.back() != '-')) id.push_back(kept ? lower : '-');
    }
    const std::string tail =
        "r" + std::to_string(round) + "-" + protocol::hex(r.cid2) + "-" + r.fault;
    id = id.substr(0, 39 - std::min<std::size_t>(tail.size(), 39));
    if (!id.empty() && id.back() != '-') id += '-';
    return (id + tail).substr(0, 40);
}

std::string quoted(const std::string& s)
{
    std::string out;
    io::append_quoted(out, s);
    return out;
}

// The checks the fault calls for: what follows it, how often it is asked
// again, the clean rounds after.
std::string checks_text(const FaultMark& mark)
{
    std::string rows =
        "        {\"check\": \"next_request\", \"after\": \"" + std::string(mark.after) + "\"},\n";
    if (mark.repeats) rows += "        {\"check\": \"repeats\"},\n";
    return rows + "        {\"check\": \"recovers\", \"clean_rounds\": 2}\n";
}

MadeCase made(const CaseFrom& how, const std::vector<ReplyRound>& rounds, std::uint8_t adr,
              const std::string& why)
{
    const auto [i, j] = marked_reply(rounds);
    const RecordedReply& r = rounds[i].replies[j];
    const std::string name = how.recording.substr(how.recording.find_last_of('/') + 1);
    const std::string id = id_of(how, r, rounds[i].round);
    const std::string place = "2A" + protocol::hex(r.cid2) + " in round " +
                              std::to_string(rounds[i].round) + " of " + name;
    const std::string span = "rounds " + std::to_string(rounds.front().round) + ".." +
                             std::to_string(rounds.back().round);
    const std::string comment = "made by vx40-conform --case-from from " + name + ", " + span +
                                ": the replies as the host heard them, the fault marked where it "
                                "met it (lost, late or refused); edit a reply, or move the mark";
    MadeCase m;
    m.text = "{\n  \"catalogue\": " + std::to_string(kCatalogueVersion) +
             ",\n  \"name\": " + quoted("from " + name) + ",\n  \"cases\": [\n    {\n" +
             "      \"id\": " + quoted(id) + ",\n      \"title\": " + quoted(place + ": " + why) +
             ",\n      \"comment\": " + quoted(comment) + ",\n      \"unit\": \"" +
             protocol::hex(adr) + "\",\n      \"precondition\": {\"clean_rounds\": 1},\n" +
             "      \"stimulus\": {\"replies\": " + replies_text(rounds, "      ") + "},\n" +
             "      \"checks\": [\n" + checks_text(*find_fault_mark(r.fault)) + "      ],\n" +
             "      \"window\": {\"cycles\": 3}\n    }\n  ]\n}\n";
    parse_catalogue(m.text, how.recording);  // what is written reads back
    m.said = "case " + id + ": " + place + ", " + why + "; " + span + " as recorded";
    return m;
}

}  // namespace

std::optional<FaultPlace> place_of(const std::string& text)
{
    const bool time = !text.empty() && text.back() == 's';
    const std::string number = time ? text.substr(0, text.size() - 1) : text;
    FaultPlace p;
    const char* end = number.data() + number.size();
    if (time) {
        double s = 0;
        const auto r = std::from_chars(number.data(), end, s, std::chars_format::fixed);
        if (number.empty() || r.ec != std::errc() || r.ptr != end || !std::isfinite(s) || s < 0)
            return std::nullopt;
        p.seconds = s;
        return p;
    }
    long round = 0;
    const auto r = std::from_chars(number.data(), end, round);
    if (number.empty() || r.ec != std::errc() || r.ptr != end || round < 1) return std::nullopt;
    p.round = round;
    return p;
}

RecordedReply heard_reply(const io::RecordedExchange& x, const io::RecordedExchange* next,
                          std::string& why)
{
    RecordedReply r;
    const auto asked = protocol::frame_head(x.request);
    if (!asked) return r;  // no request of the round's: left out
    r.cid2 = asked->cid2;
    for (const io::Received& got : x.reply) {
        if (got.late || r.frame) continue;  // owed to an earlier request, or after the reply
        r.noise += got.noise;
        if (!got.frame.empty()) r.frame = got.frame;
    }
    if (x.timed_out || !r.frame) {
        // A frame after the time-out comes with the host's next request.
        const io::Received* late = nullptr;
        for (std::size_t k = 0; next != nullptr && k < next->reply.size() && late == nullptr; ++k) {
            if (next->reply[k].late && !next->reply[k].frame.empty()) late = &next->reply[k];
        }
        if (r.frame) r.noise += *r.frame;  // a frame the time-out fell on: not taken
        r.frame.reset();
        if (late != nullptr) {
            r.noise += late->noise;
            r.frame = late->frame;
            r.late = true;
        }
        r.fault = r.late ? "late" : "lost";
        why = r.late ? "the reply came after the host's time-out"
                     : "no reply before the host's time-out";
        return r;
    }
    protocol::Decoded d;
    const protocol::Refusal refusal =
        protocol::decode_frame(r.frame->data(), r.frame->size(), asked->ver, asked->adr, d);
    if (refusal != protocol::Refusal::None) {
        why = std::string("a reply the host refuses: ") + protocol::refusal_text(refusal);
    } else if (d.bytes[3] != protocol::rtn::kNormal) {
        why = "a reply the host refuses: RTN " + protocol::hex(d.bytes[3]);
    }
    if (!why.empty()) r.fault = "refused";
    return r;
}

MadeCase case_from(const CaseFrom& how)
{
    if (!how.id.empty() && !good_case_id(how.id))
        throw std::invalid_argument("--id " + how.id + ": 1..40 of a-z, 0-9 and -");
    Held h;
    try {
        h = scan(how);
    } catch (const std::runtime_error& e) {  // read again as it went: cannot happen once checked
        throw std::invalid_argument("recording " + how.recording + ": " + e.what());
    }
    found(how, h);
    const std::size_t at = *h.fault;
    const std::size_t last =
        std::min(h.rounds.size(), at + 1 + static_cast<std::size_t>(how.around));
    const io::RecordedRound* beyond = last < h.rounds.size() ? &h.rounds[last] : nullptr;
    const long round = h.rounds[at].round;
    const std::optional<std::size_t> faulted = fault_in(h.rounds, at, beyond);
    if (!faulted)
        refuse(how, "round " + std::to_string(round),
               "no fault there: every request answered in time by a frame the host takes");
    std::vector<ReplyRound> rounds;
    std::string why;
    for (std::size_t i = 0; i < last; ++i) {
        ReplyRound taken{h.rounds[i].round, {}};
        for (std::size_t x = 0; x < h.rounds[i].exchanges.size(); ++x) {
            std::string said;
            RecordedReply r =
                heard_reply(h.rounds[i].exchanges[x], after(h.rounds, i, x, beyond), said);
            if (vocabulary::find_request(r.cid2) == nullptr) continue;  // not one of the round's
            if (i != at || x != *faulted) r.fault.clear();
            if (i == at && x == *faulted) why = said;
            taken.replies.push_back(std::move(r));
        }
        if (!taken.replies.empty()) rounds.push_back(std::move(taken));
    }
    const auto asked = protocol::frame_head(h.rounds[at].exchanges[*faulted].request);
    return made(how, rounds, asked ? asked->adr : 1, why);
}

}  // namespace conform
