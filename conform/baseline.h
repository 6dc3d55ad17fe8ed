// A run against an earlier one (--baseline OLD.json): the earlier run's
// record, as --json wrote it, read; each case of this run marked by its
// verdict then and now: still passing, newly failing, fixed, still failing,
// new (no verdict then to hold it to), or not judged (it does not apply now).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "check_kinds.h"

namespace conform {

enum class Mark { StillPassing, NewlyFailing, Fixed, StillFailing, New, NotJudged };
inline constexpr Mark kMarks[] = {Mark::StillPassing, Mark::NewlyFailing, Mark::Fixed,
                                  Mark::StillFailing, Mark::New,          Mark::NotJudged};
const char* mark_name(Mark m);

struct Baseline {
    std::string path;
    std::string started;  // when the earlier run began ("" when its record says not)
    std::string commit;   // the program's commit then
    std::string catalogue_digest;
    struct Then {
        std::string id;
        Verdict verdict = Verdict::Pass;
    };
    std::vector<Then> cases;  // in the earlier record's order
    const Then* find(const std::string& id) const;
};

// The verdict of its name ("not applicable" for Skipped), or none.
std::optional<Verdict> verdict_of(const std::string& name);
// std::invalid_argument as one line naming the file and the field:
// "--baseline old.json: cases[3].verdict: \"passed\" is not a verdict (pass, ...)".
Baseline read_baseline(const std::string& path);
Baseline parse_baseline(const std::string& text, const std::string& path);
// The mark of a case whose verdict is `now` (none without a baseline).
Mark mark_of(const Baseline& b, const std::string& id, Verdict now);
// The earlier run's cases that this run did not have, in its order.
std::vector<std::string> not_run(const Baseline& b, const std::vector<std::string>& ran);

}  // namespace conform
