#include <algorithm>

#include "common.h"
#include "judges.h"
#include "text.h"

namespace conform::judges {

namespace {

// How the other units of a bus were polled in [from, to): each one's
// longest wait for a request, and the first time the order was broken.
struct OthersSeen {
    std::vector<std::uint8_t> others;  // in the profile's order
    std::vector<double> longest;       // per other unit
    std::vector<std::size_t> after;    // ... the exchange that ended it (or `to`)
    std::size_t broken = 0;            // the exchange that broke the order (0: none)
    std::uint8_t expected = 0;         // ... the unit due there
    std::size_t asked = 0;             // requests to the other units
};

std::size_t index_of(const std::vector<std::uint8_t>& units, std::uint8_t adr)
{
    return static_cast<std::size_t>(std::find(units.begin(), units.end(), adr) - units.begin());
}

OthersSeen others_in(const Observed& o, std::uint8_t silent, double from, double to)
{
    OthersSeen s;
    for (const std::uint8_t u : o.profile.units) {
        if (u != silent) s.others.push_back(u);
    }
    s.longest.assign(s.others.size(), 0);
    s.after.assign(s.others.size(), o.to);
    std::vector<double> before(s.others.size(), from);
    std::size_t last = s.others.size();  // the other unit polled last
    for (std::size_t i = o.from; i < o.to; ++i) {
        const Exchange& e = o.log[i];
        const std::size_t k = index_of(s.others, e.adr);
        if (!e.ours || !e.polled || k == s.others.size() || e.began < from || e.began > to)
            continue;
        ++s.asked;
        if (e.began - before[k] > s.longest[k]) {
            s.longest[k] = e.began - before[k];
            s.after[k] = i;
        }
        before[k] = e.began;
        // A new unit's turn: the one after the last in the profile's order.
        const std::size_t due = (last + 1) % s.others.size();
        if (last != s.others.size() && k != last && k != due && s.broken == 0) {
            s.broken = i;
            s.expected = s.others[due];
        }
        last = k;
    }
    for (std::size_t k = 0; k < s.others.size(); ++k) {
        if (to - before[k] > s.longest[k]) {
            s.longest[k] = to - before[k];
            s.after[k] = o.to;
        }
    }
    return s;
}

// The silent unit's requests in [from, to]: how many, the first, and
// whether it was asked after `to`.
std::size_t asked_of(const Observed& o, std::uint8_t unit, double from, double to,
                     std::size_t& first, bool& later)
{
    std::size_t n = 0;
    first = o.to;
    later = false;
    for (std::size_t i = o.from; i < o.to; ++i) {
        const Exchange& e = o.log[i];
        if (!e.of(unit) || !e.polled || e.began < from) continue;
        later = later || e.began > to;
        if (e.began > to) continue;
        if (n++ == 0) first = i;
    }
    return n;
}

}  // namespace

Finding others_polled(const Observed& o, const Json::Value&)
{
    Finding f = finding("others_polled", o);
    const Profile& p = o.profile;
    if (!o.bus())
        return verdict(f, Verdict::Skipped, "the profile names one unit: no other to poll");
    const std::uint8_t silent = judged_unit(o);
    // While the unit gives nothing: its silence, or a lost reply's time-out.
    const double from = o.stimulus_at;
    const double to = std::max(o.stimulus_end, from + lost_ms(p) / 1000.0);
    const OthersSeen s = others_in(o, silent, from, to);
    f.lo = 0;
    f.hi = (lost_ms(p) + cycle_ms(p, o.baud)) / 1000.0;
    const std::size_t worst = static_cast<std::size_t>(
        std::max_element(s.longest.begin(), s.longest.end()) - s.longest.begin());
    f.measured = s.longest[worst];
    const std::string who = unit_name(silent);
    f.figure = "units " + unit_list(s.others) + ": " + std::to_string(s.asked) + " request(s) in " +
               seconds_text(to - from) + " while " + who + " gave nothing, the longest wait " +
               unit_name(s.others[worst]) + "'s " + seconds_text(f.measured) + " (" +
               window_text(f.lo, f.hi) + ": a round of the bus " + "with " + who +
               "'s time-out and retries in it)";
    if (s.broken != 0) {
        f.from = s.broken > o.from ? s.broken - 1 : s.broken;
        f.to = std::min(s.broken + 1, o.to);
        return verdict(f, Verdict::Fail,
                       unit_name(o.log[s.broken].adr) + " was polled where the profile's order (" +
                           unit_list(p.units) + ") has " + unit_name(s.expected) + " next");
    }
    if (f.measured > f.hi) {
        // The excerpt: the wait, from the exchange before it to the one ending it.
        const std::size_t end = s.after[worst];
        const double waited_from = (end == o.to ? to : o.log[end].began) - f.measured;
        f.from = o.from;
        while (f.from + 1 < end && o.log[f.from + 1].began <= waited_from) ++f.from;
        f.to = std::min(end + 1, o.to);
        return verdict(f, Verdict::Fail,
                       "the other units were not polled while " + who +
                           " gave nothing: " + unit_name(s.others[worst]) + " waited " +
                           seconds_text(f.measured) + " (" + window_text(f.lo, f.hi) + ")");
    }
    std::size_t first = o.to;
    bool later = false;
    const std::size_t asked = asked_of(o, silent, from, to, first, later);
    if (asked == 0 || (asked == 1 && !later)) {
        f.from = first == o.to ? o.from : first;
        return verdict(f, Verdict::Fail,
                       asked == 0 ? who + " was never asked while it gave nothing"
                                  : who + " was not asked again after its request at " +
                                        seconds_text(o.log[first].began) + ": " + f.figure);
    }
    f.figure += "; " + who + " asked " + std::to_string(asked) + " time(s) meanwhile";
    return f;
}

}  // namespace conform::judges
