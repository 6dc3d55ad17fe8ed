// The checks a case makes, each a property of the line, never a whole
// transcript: one table of check kinds, each with its parameters and its
// judge, read by a short loop. Windows come from the host's profile and its
// margins. Requests to units the profile does not name and requests other
// than the round's four are extra polls: tolerated, passed over. On a bus
// the checks judge the unit the stimulus fell on, and the host's round is
// every unit's part in the profile's order.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "line_log.h"
#include "profile.h"

namespace conform {

enum class Verdict { Pass, Fail, Inconclusive, Error, Skipped };
const char* verdict_name(Verdict v);
// The case's verdict from its checks': a fail is never downgraded, then
// inconclusive, then pass.
Verdict worst(Verdict a, Verdict b);

// What a check found: its verdict, the reason for a non-pass, the figure
// measured against its window, and the exchanges it rests on.
struct Finding {
    std::string check;
    Verdict verdict = Verdict::Pass;
    std::string reason;
    std::string figure;     // for a person: "2A41 3.004 s after 2A46 (window 2.750 .. 3.700 s)"
    double measured = NAN;  // seconds, when the figure is a time (or a count)
    double lo = NAN;        // its window
    double hi = NAN;
    std::size_t from = 0;  // the exchanges it rests on: [from, to)
    std::size_t to = 0;
};

// What a case's checks judge: the line during the case and when the
// stimulus fell.
struct Observed {
    Observed(const std::vector<Exchange>& l, const Profile& p) : log(l), profile(p) {}
    const std::vector<Exchange>& log;
    std::size_t from = 0;  // the case's exchanges: [from, to)
    std::size_t to = 0;
    std::optional<std::size_t> stimulus;  // the first exchange the stimulus changed
    std::size_t stimulus_last = 0;        // ... and its last
    double stimulus_at = 0;               // seconds: when it began
    double stimulus_end = 0;              // ... and was over
    double recover_from = 0;              // when the unit answered plainly again
    double ended = 0;                     // when the case stopped looking
    const Profile& profile;
    unsigned baud = 4800;
    int window_cycles = 4;
    // The unit the stimulus fell on; none: every unit served (one, off a bus).
    UnitFilter unit;
    bool bus() const { return profile.units.size() > 1; }
};

// One parameter of a check row: a whole number lo..hi, or one of `words`
// (a list separated by '|').
struct Parameter {
    const char* key;
    long long lo;
    long long hi;
    const char* words;  // null for a number
    bool required;
};

struct CheckKind {
    const char* name;
    const char* help;
    std::vector<Parameter> parameters;
    Finding (*judge)(const Observed& seen, const Json::Value& row);
};
const std::vector<CheckKind>& check_kinds();
const CheckKind* find_check_kind(const std::string& name);
// What is wrong with a row's parameters ("a whole number 1..10"), with
// the parameter in `key`; "" for nothing.
std::string row_fault(const CheckKind& kind, const Json::Value& row, std::string& key);

// The window of the host's end of the recovery: how long after a stimulus
// the first clean round may begin.
double recovery_window_s(const Observed& seen);

}  // namespace conform
