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

// The 2A41 of the round exchange `i` is in (its began), or `i`'s own.
namespace {

double round_start(const Observed& o, std::size_t i)
{
    for (std::size_t j = i + 1; j-- > o.from;) {
        const Exchange& e = o.log[j];
        if (e.ours && e.polled && e.cid2 == kFirst) return e.began;
    }
    return o.log[i].began;
}

// What the host is to ask next after exchange `i`, and when, as its profile
// says: the request, the time it is measured from, the window, and why.
struct Expected {
    std::uint8_t cid2 = kFirst;
    double from = 0;
    double due = 0;
    std::string why;
};

// The next round's 2A41: a round gap after `free`, or a period after the
// round's start (not before the host is free).
void new_round(const Observed& o, std::size_t i, double free, Expected& x)
{
    const Profile& p = o.profile;
    x.cid2 = kFirst;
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
    x.cid2 = cid2;
    x.due = free + ms(o.profile.request_gap_ms) - x.from;
    x.why += name_of(cid2) + " a request gap of " + seconds_text(ms(o.profile.request_gap_ms)) +
             " after";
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
        x.cid2 = s.cid2;
        x.due = free + ms(p.request_gap_ms) - x.from;
        x.why = "its time-out, then " + name_of(s.cid2) + " again (" + std::to_string(p.retries) +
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
    const std::size_t n = next_polled(o.log, i, o.to);
    f.from = i > o.from ? i - 1 : i;
    f.to = std::min(n + 1, o.to);
    if (n == o.to) {
        const bool closed = o.ended - x.from > f.hi;
        return verdict(f, closed ? Verdict::Fail : Verdict::Inconclusive,
                       "no request of the unit after " + name_of(s.cid2) + " in " +
                           seconds_text(o.ended - x.from) + " (" + window_text(f.lo, f.hi) + ": " +
                           x.why + ")");
    }
    const Exchange& next = o.log[n];
    f.measured = next.began - x.from;
    f.figure = name_of(next.cid2) + " " + seconds_text(f.measured) + " after " + name_of(s.cid2) +
               (x.from == s.began ? "'s request" : "'s reply") + " (" + window_text(f.lo, f.hi) +
               ": " + x.why + ")";
    if (next.cid2 != x.cid2) {
        std::string why = "the next request was " + name_of(next.cid2) + ", the profile says " +
                          name_of(x.cid2) + " (" + x.why + ")";
        if (s.late && !s.sent.empty() && next.began >= s.first &&
            next.cid2 == next_in_round(s.cid2))
            why += "; the late reply, sent " + seconds_text(s.first - s.began) +
                   " after the request, past the profile's time-out, was taken as the answer";
        return verdict(f, Verdict::Fail, why);
    }
    if (f.measured < f.lo) {
        return verdict(f, Verdict::Fail,
                       name_of(next.cid2) + " came sooner than the profile says: " + f.figure);
    }
    if (f.measured > f.hi) {
        return verdict(f, Verdict::Fail,
                       name_of(next.cid2) + " came later than the profile says: " + f.figure);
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
    for (std::size_t n = next_polled(o.log, i, o.to); n < o.to && o.log[n].cid2 == cid2;
         n = next_polled(o.log, n, o.to)) {
        ++again;
        at = n;
    }
    f.to = std::min(next_polled(o.log, at, o.to) + 1, o.to);
    f.measured = again;
    f.lo = 0;
    f.hi = most;
    f.figure = name_of(cid2) + " asked again " + std::to_string(again) +
               " time(s) in a row (at most " + std::to_string(most) + ")";
    if (again > most)
        return verdict(f, Verdict::Fail, f.figure + ": more than the profile's retries");
    return f;
}

}  // namespace conform::judges
