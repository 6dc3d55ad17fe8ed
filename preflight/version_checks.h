// Symbol versions: each version the library and every other object of the
// closure need of a library, defined by the one the root gives (musl's
// loader binds by name alone), with what to do when one is not.
#pragma once

#include <vector>

#include "checks.h"
#include "load_set.h"

namespace preflight {

// musl: each versioned import defined by name by the library that gives it.
void check_versions_by_name(const ElfFile& lib, const LoadSet& set, std::vector<Check>& checks);
// glibc: each version the library needs defined, each versioned import at
// its version; what to do names a flavour, or why none will load.
void check_versions(const ElfFile& lib, const LoadSet& set, std::vector<Check>& checks);
// glibc: the versions every other object of the closure needs.
void check_closure_versions(const ElfFile& lib, const LoadSet& set, std::vector<Check>& checks);

}  // namespace preflight
