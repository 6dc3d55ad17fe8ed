// The run's reports: a JSON record to keep with a release (what ran, on
// what, against which profile, and each case's verdict, figures, excerpt
// and capture) and JUnit XML in the subset CI servers read (a testcase a
// case, its unit's address as the classname; a fail as <failure>, an
// inconclusive case as <failure type="inconclusive">, an error as <error>,
// a case that does not apply as <skipped>). And the exit status.
#pragma once

#include <string>
#include <vector>

#include <json/value.h>

#include "baseline.h"
#include "catalogue.h"
#include "profile.h"
#include "runner.h"

namespace conform {

struct RunFacts {
    std::string program;  // "vx40-conform 1.0"
    std::string version;
    std::string commit;
    std::string line;  // the port, or the pseudo-terminal's host side
    std::string link;
    unsigned baud = 4800;
    bool line_rate = false;
    std::uint32_t seed = 1;
    std::string reply_delay;  // "" for none
    std::string started;      // the local time, ISO 8601
    std::string ended;
    double seconds = 0;
    std::string stopped;                 // why the run ended early ("" for not)
    std::string built_for;               // the build: CPU, C library, string ABI
    const Baseline* baseline = nullptr;  // the earlier run compared with
};

// The counts of each verdict.
struct Tally {
    int pass = 0;
    int fail = 0;
    int inconclusive = 0;
    int error = 0;
    int skipped = 0;
    void add(Verdict v);
    int total() const { return pass + fail + inconclusive + error + skipped; }
};

// 0 every case passed (or did not apply), 1 any failed, 3 none failed and
// some were inconclusive or could not be run (error).
int exit_status(const Tally& t);

// A case as the record gives it: verdict, reason, stimulus, times, each
// check's figure against its window and its excerpt, the capture, the mark.
Json::Value case_json(const CaseResult& r, const Profile& p, const std::vector<Exchange>& log);
Json::Value report_json(const RunFacts& facts, const Catalogue& cat, const Profile& profile,
                        const std::vector<CaseResult>& results, const std::vector<Exchange>& log);
std::string junit_xml(const RunFacts& facts, const Catalogue& cat, const Profile& profile,
                      const std::vector<CaseResult>& results, const std::vector<Exchange>& log);
// The case's lines for a person: its verdict, its figures, and for a
// non-pass its reason and its excerpt.
std::string case_lines(const CaseResult& r, const std::vector<Exchange>& log, bool details);
// The run against its baseline for a person: "against old.json (begun ...):
// 15 still passing, 1 newly failing, ...; not run now: a, b".
std::string baseline_summary(const Baseline& b, const std::vector<CaseResult>& results);

}  // namespace conform
