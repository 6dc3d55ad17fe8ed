#include <algorithm>

#include "common.h"
#include "judges.h"
#include "text.h"

namespace conform::judges {

std::string name_of(std::uint8_t cid2)
{
    return "2A" + protocol::hex(cid2);
}

double ms(int v)
{
    return static_cast<double>(v) / 1000.0;
}

std::string unit_name(std::uint8_t adr)
{
    return "unit " + protocol::hex(adr);
}

std::string request_of(const Observed& o, std::uint8_t adr, std::uint8_t cid2)
{
    return o.bus() ? unit_name(adr) + "'s " + name_of(cid2) : name_of(cid2);
}

std::string request_of(const Observed& o, const Exchange& e)
{
    return request_of(o, e.adr, e.cid2);
}

std::uint8_t judged_unit(const Observed& o)
{
    return o.unit.value_or(o.profile.units.front());
}

UnitFilter judged(const Observed& o)
{
    return o.unit || o.bus() ? UnitFilter(judged_unit(o)) : std::nullopt;
}

std::string window_text(double lo, double hi)
{
    return "window " + seconds_text(std::max(lo, 0.0)) + " .. " + seconds_text(hi);
}

Finding finding(const char* check, const Observed& o)
{
    Finding f;
    f.check = check;
    f.from = o.stimulus.value_or(o.from);
    f.to = o.to;
    return f;
}

Finding& verdict(Finding& f, Verdict v, const std::string& reason)
{
    f.verdict = v;
    f.reason = reason;
    return f;
}

namespace {

// The 2A41 of the round exchange `i` is in (its began; on a bus, the first
// unit's), or `i`'s own.
double round_start(const Observed& o, std::size_t i)
{
    UnitFilter first;  // assigned, not made by a conditional: GCC -O1 -fsanitize then sees it whole
    if (o.bus()) first = o.profile.units.front();
    for (std::size_t j = i + 1; j-- > o.from;) {
        const Exchange& e = o.log[j];
        if (e.of(first) && e.polled && e.cid2 == kFirst) return e.began;
    }
    return o.log[i].began;
}

// What the host is to ask next after exchange `i`, and when, as its profile
// says: the request (of which unit), the time it is measured from, the
// window, and why.
struct Expected {
    std::uint8_t adr = 0;
    std::uint8_t cid2 = kFirst;
    double from = 0;
    double due = 0;
    std::string why;
};

// The unit after `adr` in the profile's order; none after the last.
std::optional<std::uint8_t> unit_after(const Profile& p, std::uint8_t adr)
{
    const auto at = std::find(p.units.begin(), p.units.end(), adr);
    if (at == p.units.end() || at + 1 == p.units.end()) return std::nullopt;
    return *(at + 1);
}

// The unit's part of the round over: on a bus the next unit's 2A41 a
// request gap after `free`; after the last unit's (or off a bus) the next
// round's 2A41, a round gap after `free` or a period after the round's
// start (not before the host is free).
void new_round(const Observed& o, std::size_t i, double free, Expected& x)
{
    const Profile& p = o.profile;
    x.cid2 = kFirst;
    x.adr = p.units.front();
    if (const auto next = o.bus() ? unit_after(p, o.log[i].adr) : std::nullopt) {
        x.adr = *next;
        x.due = free + ms(p.request_gap_ms) - x.from;
        x.why += unit_name(*next) + "'s part of the round a request gap of " +
                 seconds_text(ms(p.request_gap_ms)) + " after";
        return;
    }
    if (p.round_period_ms > 0) {
        x.due = std::max(round_start(o, i) + ms(p.round_period_ms), free) - x.from;
        x.why += "the next round a period of " + seconds_text(ms(p.round_period_ms)) +
                 " after the last began";
    } else {
        x.due = free + ms(p.round_gap_ms) - x.from;
        x.why += "the next round a gap of " + seconds_text(ms(p.round_gap_ms)) + " after";
    }
}

// Within the round: the request after, a request gap later.
void in_round(const Observed& o, std::size_t i, double free, std::uint8_t cid2, Expected& x)
{
    if (cid2 == kFirst) return new_round(o, i, free, x);
    x.adr = o.log[i].adr;
    x.cid2 = cid2;
    x.due = free + ms(o.profile.request_gap_ms) - x.from;
    x.why += request_of(o, x.adr, cid2) + " a request gap of " +
             seconds_text(ms(o.profile.request_gap_ms)) + " after";
}

Expected expect_lost(const Observed& o, std::size_t i)
{
    const Profile& p = o.profile;
    const Exchange& s = o.log[i];
    Expected x;
    x.from = s.began;
    const double free = s.began + ms(p.reply_timeout_ms);
    x.why = "its time-out of " + seconds_text(ms(p.reply_timeout_ms)) + ", then ";
    if (p.retries > 0) {
        // The same request again, a request gap after the time-out (a 2A41
        // too: a retry is no new round).
        x.adr = s.adr;
        x.cid2 = s.cid2;
        x.due = free + ms(p.request_gap_ms) - x.from;
        x.why = "its time-out, then " + request_of(o, s) + " again (" + std::to_string(p.retries) +
                " retries)";
    } else if (p.after_lost == After::NextRequest) {
        in_round(o, i, free, next_in_round(s.cid2), x);
    } else {
        new_round(o, i, free, x);
    }
    return x;
}

Expected expect_next(const Observed& o, std::size_t i, const std::string& after)
{
    const Exchange& s = o.log[i];
    const After refused = o.profile.after_refused;
    if (after == "lost" || (after == "refused" && refused == After::AsLost)) {
        return expect_lost(o, i);
    }
    Expected x;
    x.from = s.done();
    x.why = after == "refused" ? "the reply refused, then " : "the reply taken, then ";
    if (after == "refused" && refused == After::NewRound) {
        new_round(o, i, x.from, x);
    } else {
        in_round(o, i, x.from, next_in_round(s.cid2), x);
    }
    return x;
}

}  // namespace

Finding next_request(const Observed& o, const Json::Value& row)
{
    Finding f = finding("next_request", o);
    if (!o.stimulus) return verdict(f, Verdict::Inconclusive, "the stimulus never fell");
    const std::size_t i = *o.stimulus;
    const Exchange& s = o.log[i];
    const Expected x = expect_next(o, i, row["after"].asString());
    f.lo = std::max(x.due - ms(o.profile.early_ms), 0.0);
    f.hi = x.due + ms(o.profile.late_ms);
    // The host's next request on the line (on a bus, to any of its units).
    const std::size_t n = next_polled(o.log, i, o.to, o.bus() ? std::nullopt : judged(o));
    f.from = i > o.from ? i - 1 : i;
    f.to = std::min(n + 1, o.to);
    if (n == o.to) {
        const bool closed = o.ended - x.from > f.hi;
        return verdict(f, closed ? Verdict::Fail : Verdict::Inconclusive,
                       std::string(o.bus() ? "no request to any unit" : "no request of the unit") +
                           " after " + request_of(o, s) + " in " + seconds_text(o.ended - x.from) +
                           " (" + window_text(f.lo, f.hi) + ": " + x.why + ")");
    }
    const Exchange& next = o.log[n];
    f.measured = next.began - x.from;
    f.figure = request_of(o, next) + " " + seconds_text(f.measured) + " after " + request_of(o, s) +
               (x.from == s.began ? "'s request" : "'s reply") + " (" + window_text(f.lo, f.hi) +
               ": " + x.why + ")";
    if (next.cid2 != x.cid2 || (o.bus() && next.adr != x.adr)) {
        std::string why = "the next request was " + request_of(o, next) + ", the profile says " +
                          request_of(o, x.adr, x.cid2) + " (" + x.why + ")";
        if (s.late && !s.sent.empty() && next.began >= s.first && next.adr == s.adr &&
            next.cid2 == next_in_round(s.cid2))
            why += "; the late reply, sent " + seconds_text(s.first - s.began) +
                   " after the request, past the profile's time-out, was taken as the answer";
        return verdict(f, Verdict::Fail, why);
    }
    if (f.measured < f.lo) {
        return verdict(f, Verdict::Fail,
                       request_of(o, next) + " came sooner than the profile says: " + f.figure);
    }
    if (f.measured > f.hi) {
        return verdict(f, Verdict::Fail,
                       request_of(o, next) + " came later than the profile says: " + f.figure);
    }
    return f;
}

Finding repeats(const Observed& o, const Json::Value& row)
{
    Finding f = finding("repeats", o);
    if (!o.stimulus) return verdict(f, Verdict::Inconclusive, "the stimulus never fell");
    const std::size_t i = *o.stimulus;
    const std::uint8_t cid2 = o.log[i].cid2;
    int most = row.isMember("most") ? row["most"].asInt() : o.profile.retries;
    // A lost 2A41 is followed by a new round's 2A41: not a repeat.
    if (cid2 == kFirst && o.profile.after_lost == After::NewRound && !row.isMember("most")) ++most;
    int again = 0;
    std::size_t at = i;
    const UnitFilter unit = judged(o);
    for (std::size_t n = next_polled(o.log, i, o.to, unit); n < o.to && o.log[n].cid2 == cid2;
         n = next_polled(o.log, n, o.to, unit)) {
        ++again;
        at = n;
    }
    f.to = std::min(next_polled(o.log, at, o.to, unit) + 1, o.to);
    f.measured = again;
    f.lo = 0;
    f.hi = most;
    f.figure = request_of(o, o.log[i]) + " asked again " + std::to_string(again) +
               " time(s) in a row (at most " + std::to_string(most) + ")";
    if (again > most)
        return verdict(f, Verdict::Fail, f.figure + ": more than the profile's retries");
    return f;
}

}  // namespace conform::judges
