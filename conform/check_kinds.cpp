/*
 * Names the verdicts and folds two into one, holds the single table of check kinds with their
 * parameters and judges, checks a catalogue row against its kind's parameters, and gives the
 * recovery window. The catalogue finds a row's kind with find_check_kind and then checks the row
 * with row_fault.
 */
#include "check_kinds.h"

#include <algorithm>
#include <sstream>

#include "judges.h"

namespace conform {

const char* verdict_name(Verdict v)
{
    switch (v) {
        case Verdict::Pass:
            return "pass";
        case Verdict::Fail:
            return "fail";
        case Verdict::Inconclusive:
            return "inconclusive";
        case Verdict::Error:
            return "error";
        case Verdict::Skipped:
            // Skipped is shown as "not applicable", and a value outside the enum gives "?".
            return "not applicable";
    }
    return "?";
}

Verdict worst(Verdict a, Verdict b)
{
    // A fail stands whatever else is found; then our own error; then a
    // check the line could not decide.
    for (const Verdict v :
         {Verdict::Fail, Verdict::Error, Verdict::Inconclusive, Verdict::Skipped}) {
        // Whichever of Fail, Error, Inconclusive or Skipped comes first in that order and is held
        // by either argument wins, otherwise Pass. So worst(Pass, Skipped) is Skipped and
        // worst(Inconclusive, Error) is Error.
        if (a == v || b == v) return v;
    }
    return Verdict::Pass;
}

const std::vector<CheckKind>& check_kinds()
{
    // Built once on first use, so the pointers find_check_kind returns stay good. Each parameter
    // reads {key, lo, hi, words, required}: next_request's after is a required word, and the rest
    // are optional numbers.
    static const std::vector<CheckKind> kinds = {
        {"next_request",
         "the host's next request after the stimulus: which one, and when, as its profile says "
         "after a lost, a refused or an accepted reply",
         {{"after", 0, 0, "lost|refused|accepted", true}},
         judges::next_request},
        {"repeats",
         "the request whose reply went wrong asked again at most the profile's retries (or `most`) "
         "in a row",
         {{"most", 0, 10, nullptr, false}},
         judges::repeats},
        {"rounds_complete",
         "the round the stimulus fell in, and the rounds after it up to `rounds`, ask the four "
         "requests in order",
         {{"rounds", 1, 10, nullptr, false}},
         judges::rounds_complete},
        {"recovers",
         "after the stimulus, `clean_rounds` clean rounds in a row, the first within the case's "
         "window; the time to recover measured",
         {{"clean_rounds", 1, 10, nullptr, false}},
         judges::recovers},
        {"polls_during",
         "during a silence the host keeps asking: no wait longer than its time-out and retries, "
         "then its next round",
         {},
         judges::polls_during},
        {"others_polled",
         "on a bus, while the unit is silent or unanswered, the other units go on being polled in "
         "their order, none waiting longer than a round with its time-out; the unit is asked again",
         {},
         judges::others_polled},
        {"pacing",
         "in clean rounds, each request a request gap after its reply and each round a round gap "
         "(or period) after the last",
         {{"rounds", 1, 10, nullptr, false}},
         judges::pacing},
    };
    return kinds;
}

const CheckKind* find_check_kind(const std::string& name)
{
    for (const CheckKind& k : check_kinds()) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

std::string row_fault(const CheckKind& kind, const Json::Value& row, std::string& key)
{
    for (const std::string& k : row.getMemberNames()) {
        if (k == "check" || k == "comment") continue;
        const bool known = std::any_of(kind.parameters.begin(), kind.parameters.end(),
                                       [&](const Parameter& p) { return k == p.key; });
        // Set before the test so that, on a refusal, key names the unknown member. check and
        // comment are allowed in any row.
        key = k;
        if (!known) return std::string("not a parameter of ") + kind.name;
    }
    for (const Parameter& p : kind.parameters) {
        key = p.key;
        const Json::Value& v = row[p.key];
        if (!row.isMember(p.key)) {
            if (p.required) return "needed";
            continue;
        }
        // A word parameter must be a text equal to one of its '|'-separated words. A number must
        // be integral and within lo..hi, so repeats with most 12 gives "a whole number 0..10".
        if (p.words != nullptr) {
            const std::string words = p.words;
            std::istringstream in(words);
            bool ok = false;
            for (std::string w; std::getline(in, w, '|');)
                ok = ok || (v.isString() && v.asString() == w);
            if (!ok) return "one of " + words;
        } else if (!v.isIntegral() || v.asInt64() < p.lo || v.asInt64() > p.hi) {
            return "a whole number " + std::to_string(p.lo) + ".." + std::to_string(p.hi);
        }
    }
    // On "", key holds the last parameter looked at and means nothing.
    return "";
}

double recovery_window_s(const Observed& o)
{
    // For example, a lost_ms of 1000 and a cycle_ms of 500 with 4 window cycles give 1 + 2 = 3 s.
    return lost_ms(o.profile) / 1000.0 + o.window_cycles * cycle_ms(o.profile, o.baud) / 1000.0;
}

}  // namespace conform
