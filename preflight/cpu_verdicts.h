// The verdicts of the CPUs judged, as one verdict: where they take the
// same files, their checks; where they differ, a "CPU" row for each group
// of CPUs alike, and where some load and others do not, "not known" until
// --cpu names the controller's CPU.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "checks.h"
#include "root_fs.h"

namespace preflight {

// One CPU's judgement: the checks of the closure and the files it takes.
struct Judged {
    std::string cpu;  // as --cpu names it; "" where the loader tells no CPUs apart
    std::vector<Check> checks;
    std::map<std::string, std::string> loaded;
    // Nothing fails, and every library is found.
    bool loads() const;
    // The first failure, as "check subject: detail"; "" for none.
    std::string first_failure() const;
};

// JUDGED: each CPU's, in the order judged; NAMED: a CPU --cpu named.
void merge_cpus(const RootFs& root, const std::vector<Judged>& judged, bool named, Verdict& v);

}  // namespace preflight
