// The host's symbols: every unversioned import of the library (the host's
// classes, get_ttime, JsonCpp) defined by the host or a library it loads,
// with what to do when one is not: a host of the other string ABI, one
// that exports none of its own symbols, one without JsonCpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "checks.h"
#include "load_set.h"

namespace preflight {

// HOST: nothing when not given (its symbols are then "not checked").
void check_host_symbols(const ElfFile& lib, const std::string& flavour, const LoadSet& set,
                        const std::shared_ptr<const ElfFile>& host, std::vector<Check>& checks);

}  // namespace preflight
