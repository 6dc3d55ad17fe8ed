// Will this vx40.so load on that controller? Each thing the loader and the
// host need, checked from the ELF files of the root, the library and the
// host, with the reason of a failure and what to do about it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cpu_class.h"
#include "elf_file.h"
#include "root_fs.h"

namespace preflight {

enum class Status { ok, fail, not_checked };

struct Check {
    std::string name;     // "loader", "NEEDED", "version", "host symbols", ...
    std::string subject;  // what was checked: a path, a library, a version
    Status status = Status::ok;
    std::string detail;  // what was found
    std::string fix;     // for a failure: what to do
};

// One CPU's verdict, where the CPU decides which files the loader takes.
struct CpuVerdict {
    std::string cpu;  // as --cpu names it ("x86-64-v3,haswell")
    bool loads = false;
};

struct Verdict {
    std::string library;
    std::string flavour;  // the library's, as its tarball names it (x86_64-glibc)
    std::vector<Check> checks;
    // Each library the loader takes, by the name it is needed under: the
    // file (a path of this machine, inside the root or the host's own).
    std::map<std::string, std::string> loaded;
    // Each CPU judged, when they differ in the files the loader takes
    // (their rows are "CPU" checks); empty when every CPU takes the same.
    std::vector<CpuVerdict> cpus;
    // Nothing fails and every library the loader needs is found.
    bool loads() const;
    // Nothing fails, but a library is not known to be found: one that only
    // a run path that cannot be judged may give, or one some CPUs find
    // (in a capability subfolder) and others do not.
    bool undecided() const;
    // Undecided because CPUs differ.
    bool cpu_dependent() const;
    // The first failure, or nothing.
    const Check* first_failure() const;
};

// Checks LIBRARY against ROOT and, when given, the host executable HOST
// (a path inside the root, or outside it).
// INSTALLED_AS: where LIBRARY is installed in the root (for its $ORIGIN),
// empty for its place in the root folder when it is there. CPU: the
// controller's, when known; otherwise each CPU whose loader would search
// other capability subfolders is judged.
Verdict check(const RootFs& root, const std::string& library,
              const std::optional<std::string>& host, const std::string& installed_as = "",
              const std::optional<CpuClass>& cpu = std::nullopt);

const char* status_name(Status s);

}  // namespace preflight
