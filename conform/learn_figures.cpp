/*
 * Turns the millisecond samples a learning run gathered into figures, each a range [lo, hi] the
 * line allows plus the roundest whole value inside it, and writes them out as a profile's JSON and
 * its readable text. wait_figure, period_figure and timeout_figure each set the bounds in their
 * own way, then pass through chosen, which calls roundest. paced_by_period and nearest choose
 * between hypotheses, and Choice tallies words. learnt_json builds the profile object from a
 * Found, with one spread entry per figure and choice. learnt_lines and spread_text render that
 * object for a person, and profile_text prints it with its members in kOrder's sequence.
 */
#include "learn_figures.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "json_text.h"

namespace conform::learn {

namespace {

// Coarsest first, so roundest tries 100000 before 50000 and so on down to 1. Any range holding a
// whole number has a multiple of 1 in it, so the search always ends by that step.
constexpr long long kSteps[] = {100000, 50000, 10000, 5000, 1000, 500, 100, 50, 10, 5, 1};

// How far below its shortest sample a figure may lie: the reaction, or the
// samples' own spread when wider (a host that varies), up to twice it.
double allowance(const std::vector<double>& seen)
{
    // With samples 2001 and 2002 the spread is 1, so the allowance is the 25 ms floor; a spread of
    // 80 would be capped at 50. Needs at least one sample, as every caller checks.
    const auto [lo, hi] = std::minmax_element(seen.begin(), seen.end());
    return std::clamp(*hi - *lo, kReactionMs, 2 * kReactionMs);
}

double shortest(const std::vector<double>& seen)
{
    return *std::min_element(seen.begin(), seen.end());
}

Figure chosen(Figure f)
{
    // Every figure builder ends here, so the chosen value lies in [lo, hi] whenever that range
    // holds a whole number.
    f.value = roundest(f.lo, f.hi);
    return f;
}

}  // namespace

long long roundest(double lo, double hi)
{
    // Negative bounds are lifted to 0 and the range is shrunk to the whole numbers inside it, so
    // lo 1975.4 and hi 2001.8 give 1976 .. 2001.
    const auto from = static_cast<long long>(std::ceil(std::max(lo, 0.0)));
    const auto to = static_cast<long long>(std::floor(std::max(hi, 0.0)));
    // No whole number fits, as in 10.2 .. 10.7: the midpoint is rounded instead, giving 10.
    if (to < from) return std::llround(std::max((lo + hi) / 2, 0.0));
    for (const long long step : kSteps) {
        // The largest multiple of step not above to. For 1976 .. 2001, the steps 100000 down to
        // 5000 give 0, below from, and 1000 gives 2000, which is returned.
        const long long m = to / step * step;
        if (m >= from) return m;
    }
    return to;
}

Figure wait_figure(std::vector<double> seen)
{
    Figure f;
    if (seen.empty()) return f;
    // The shortest sample bounds the wait from above because the host's reaction only adds to it.
    // With samples 2001 and 2002 the range is 1976 .. 2001 and the value 2000.
    f.hi = shortest(seen);
    f.lo = std::max(f.hi - allowance(seen), 0.0);
    f.seen = std::move(seen);
    return chosen(f);
}

Figure period_figure(std::vector<double> seen)
{
    Figure f;
    if (seen.empty()) return f;
    std::vector<double> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this is the upper of the two middle samples. Samples 9300, 9310 and 9320
    // give median 9310, range 9285 .. 9335 and value 9300, since the 500 step gives 9000, which is
    // too low.
    const double median = sorted[sorted.size() / 2];
    f.lo = std::max(median - kReactionMs, 0.0);
    f.hi = median + kReactionMs;
    f.seen = std::move(seen);
    return chosen(f);
}

Figure timeout_figure(std::vector<double> seen, double taken, double upper)
{
    Figure f;
    f.hi = upper;
    f.lo = taken;
    // The lower bound is the larger of the latest late reply taken and the shortest lost-reply
    // wait less its allowance. With taken 2950 and a lone sample 3040 it is 3015.
    if (!seen.empty()) f.lo = std::max(f.lo, shortest(seen) - allowance(seen));
    // A reply taken later than the host gave up on another: the line
    // contradicts itself within the host's scheduling; the upper bound stands.
    if (f.lo > f.hi) f.lo = std::max(f.hi - kReactionMs, 0.0);
    // When upper is not finite, the range collapses to the lower bound, so 3015 alone becomes the
    // value and is written as both min and max.
    if (!std::isfinite(f.hi)) f.hi = f.lo;  // a lower bound alone
    f.seen = std::move(seen);
    return chosen(f);
}

bool paced_by_period(const Figure& gap, const Figure& period, double slow_gap, double slow_period)
{
    // Without clean samples of both kinds there is nothing to compare, and pacing by a gap is
    // assumed.
    if (gap.seen.empty() || period.seen.empty()) return false;
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (const double x : v) sum += x;
        return sum / static_cast<double>(v.size());
    };
    // The stretched round is matched to whichever clean mean it lies nearer. With a clean gap mean
    // of 500 and a period mean of 9300, a stretched gap of 3500 and period of 9310 differ by 3000
    // against 10, so the rounds are paced by period. Ties go to the gap.
    return std::abs(slow_period - mean(period.seen)) < std::abs(slow_gap - mean(gap.seen));
}

std::size_t nearest(double measured, const std::vector<double>& expected)
{
    std::size_t best = 0;
    for (std::size_t i = 1; i < expected.size(); ++i) {
        // The strict comparison keeps the earlier index on a tie; an empty expected still yields
        // 0.
        if (std::abs(measured - expected[i]) < std::abs(measured - expected[best])) best = i;
    }
    return best;
}

std::string Choice::word() const
{
    std::string best;
    int most = 0;
    for (const auto& [w, n] : seen) {
        // std::map walks the words alphabetically, and only a strictly larger count replaces the
        // best, which is what lets the first of equal counts win.
        if (n > most) {
            best = w;
            most = n;
        }
    }
    return best;
}

int Choice::samples() const
{
    int n = 0;
    for (const auto& kv : seen) n += kv.second;
    return n;
}

Json::Value spread_entry(const Figure& f)
{
    Json::Value e(Json::objectValue);
    // Probes only bound the figure, yet they are counted in samples here. min is always written,
    // max only when hi is finite, and the seen pair is left out when there were no samples.
    e["samples"] = static_cast<Json::Int64>(f.seen.size()) + f.probes;
    e["min"] = static_cast<Json::Int64>(std::llround(f.lo));
    if (std::isfinite(f.hi)) e["max"] = static_cast<Json::Int64>(std::llround(f.hi));
    if (!f.seen.empty()) {
        const auto [lo, hi] = std::minmax_element(f.seen.begin(), f.seen.end());
        e["seen"].append(static_cast<Json::Int64>(std::llround(*lo)));
        e["seen"].append(static_cast<Json::Int64>(std::llround(*hi)));
    }
    return e;
}

Json::Value spread_entry(const Choice& c)
{
    Json::Value e(Json::objectValue);
    e["samples"] = c.samples();
    // Set explicitly so that a choice never seen still writes an empty object, which spread_text
    // treats as a choice.
    e["seen"] = Json::Value(Json::objectValue);
    for (const auto& [w, n] : c.seen) e["seen"][w] = n;
    return e;
}

Json::Value learnt_json(const Found& found, const io::HostProfile& base, Json::Value facts)
{
    Json::Value v(Json::objectValue);
    v["profile"] = 1;
    v["name"] = "learnt from the line";
    v["reply_timeout_ms"] = static_cast<Json::Int64>(found.timeout.value);
    // atoi turns the most-seen word into the count; an empty or non-numeric word gives 0.
    v["retries"] = std::atoi(found.retries.word().c_str());
    v["after_lost"] = found.after_lost.word();
    v["after_refused"] = found.after_refused.word();
    // Only one pacing figure is written non-zero; the other is forced to 0 according to by_period.
    v["round_gap_ms"] = static_cast<Json::Int64>(found.by_period ? 0 : found.round_gap.value);
    v["round_period_ms"] = static_cast<Json::Int64>(found.by_period ? found.period.value : 0);
    v["request_gap_ms"] = static_cast<Json::Int64>(found.request_gap.value);
    // The units member appears only when unit_order has entries, since append is what creates the
    // array.
    for (const std::string& u : found.unit_order) v["units"].append(u);
    v["echo"] = base.echo;
    v["margins"]["early_ms"] = base.early_ms;
    v["margins"]["late_ms"] = base.late_ms;
    const std::pair<const char*, const Figure*> figures[] = {
        {"reply_timeout_ms", &found.timeout},
        {"round_gap_ms", &found.round_gap},
        {"round_period_ms", &found.period},
        {"request_gap_ms", &found.request_gap}};
    for (const auto& [key, f] : figures) v["spread"][key] = spread_entry(*f);
    const std::pair<const char*, const Choice*> choices[] = {
        {"retries", &found.retries},
        {"after_lost", &found.after_lost},
        {"after_refused", &found.after_refused},
        {"units", &found.units}};
    for (const auto& [key, c] : choices) v["spread"][key] = spread_entry(*c);
    // facts is taken by value, so the caller's copy does not get the pacing and notes added here.
    facts["paced_by"] = found.by_period ? "period" : "gap";
    for (const std::string& n : found.notes) facts["notes"].append(n);
    v["learnt"] = facts;
    return v;
}

std::vector<std::string> learnt_lines(const Json::Value& learnt)
{
    std::vector<std::string> lines;
    // Only figures with a spread entry get a line, in io::kProfileFigures order. The key is padded
    // to 17 columns and the value to 13, and snprintf cuts off anything past the 240-byte buffer.
    for (const char* key : io::kProfileFigures) {
        if (!learnt["spread"].isMember(key)) continue;
        char line[240];
        std::snprintf(line, sizeof line, "    %-17s %-13s %s", key, json_line(learnt[key]).c_str(),
                      spread_text(learnt["spread"][key]).c_str());
        lines.emplace_back(line);
    }
    for (const Json::Value& n : learnt["learnt"]["notes"])
        lines.push_back("    (" + n.asString() + ")");
    return lines;
}

std::string spread_text(const Json::Value& e)
{
    std::string text;
    // Only a figure's entry has min; a choice's entry starts straight at the sample count.
    if (e.isMember("min")) {
        text = "within " + std::to_string(e["min"].asInt64()) + " .. " +
               std::to_string(e["max"].asInt64()) + " ms; ";
    }
    text += std::to_string(e["samples"].asInt()) + " samples";
    const Json::Value& seen = e["seen"];
    // A two-element array is a figure's seen range. An object is a choice's counts in
    // getMemberNames order, so seen {"2": 2, "3": 1} with 3 samples reads "3 samples: 2 x2, 3 x1".
    if (seen.isArray() && seen.size() == 2) {
        text += ", seen " + std::to_string(seen[0].asInt64()) + " .. " +
                std::to_string(seen[1].asInt64()) + " ms";
    } else if (seen.isObject()) {
        std::string words;
        for (const std::string& w : seen.getMemberNames())
            words += (words.empty() ? "" : ", ") + w + " x" + std::to_string(seen[w].asInt());
        text += ": " + words;
    }
    return text;
}

namespace {

// The members of a profile (and of its spread's entries, its "learnt") in
// the order they are written; others after them, as JsonCpp orders them.
constexpr const char* kOrder[] = {"profile",
                                  "name",
                                  "comment",
                                  "reply_timeout_ms",
                                  "retries",
                                  "after_lost",
                                  "after_refused",
                                  "round_gap_ms",
                                  "round_period_ms",
                                  "request_gap_ms",
                                  "units",
                                  "echo",
                                  "margins",
                                  "early_ms",
                                  "late_ms",
                                  "spread",
                                  "learnt",
                                  "samples",
                                  "min",
                                  "max",
                                  "seen"};

// Names from kOrder come first in its order, then any others, each listed once. One list serves
// the top level, the spread entries and learnt alike.
std::vector<std::string> ordered(const Json::Value& v)
{
    std::vector<std::string> keys;
    for (const char* k : kOrder) {
        if (v.isMember(k)) keys.emplace_back(k);
    }
    for (const std::string& k : v.getMemberNames()) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    return keys;
}

// `v` on one line.
void inline_json(std::string& out, const Json::Value& v)
{
    if (v.isObject() || v.isArray()) {
        const bool object = v.isObject();
        out += object ? '{' : '[';
        // keys holds every member, since ordered appends the ones kOrder lacks, so it stays in
        // step with i up to v.size().
        const std::vector<std::string> keys = object ? ordered(v) : std::vector<std::string>();
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            if (i > 0) out += ", ";
            if (object) {
                io::append_quoted(out, keys[i]);
                out += ": ";
            }
            inline_json(out, object ? v[keys[i]] : v[i]);
        }
        out += object ? '}' : ']';
    } else if (v.isString()) {
        io::append_quoted(out, v.asString());
    } else if (v.isBool()) {
        out += v.asBool() ? "true" : "false";
    } else if (v.isIntegral()) {
        io::append_integer(out, v.asInt64());
    } else {
        char buf[32];
        // Non-integral numbers use to_chars' shortest text that reads back as the same double.
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v.asDouble()).ptr);
    }
}

// An object a member a line, each member's value on one line, indented.
void block(std::string& out, const Json::Value& v, const std::string& indent,
           const std::function<bool(const std::string&)>& opened)
{
    out += "{\n";
    const std::vector<std::string> keys = ordered(v);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out += indent + "  ";
        io::append_quoted(out, keys[i]);
        out += ": ";
        // Only members the predicate names, and only when they are objects, open into a nested
        // block. The nested call's predicate is always false, so nesting stops one level down.
        if (opened(keys[i]) && v[keys[i]].isObject()) {
            block(out, v[keys[i]], indent + "  ", [](const std::string&) { return false; });
        } else {
            inline_json(out, v[keys[i]]);
        }
        // No comma after the last member, as JSON requires.
        out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += indent + "}";
}

}  // namespace

std::string json_line(const Json::Value& v)
{
    std::string out;
    inline_json(out, v);
    return out;
}

std::string profile_text(const Json::Value& profile)
{
    std::string out;
    block(out, profile, "",
          [](const std::string& key) { return key == "spread" || key == "learnt"; });
    return out + "\n";
}

}  // namespace conform::learn
