// --run: the verdict proven on the root, the root's own loader running the
// flavour's stand-in host, which loads the library and runs rounds.
#pragma once

#include <map>
#include <string>

#include "checks.h"
#include "root_fs.h"

namespace preflight {

// The "run" check of LIBRARY on ROOT: ok when the rounds ran with nothing
// but the root's files (and the host's own JsonCpp), each named to the
// loader as the verdict found it (links resolved within the root); a failure with the
// host's status or the file the loader took from this machine instead;
// not checked when the run cannot be made (no stand-in host, no qemu-user).
// LOADED: the files the verdict found for each library (name -> file).
Check run_check(const RootFs& root, const std::string& library,
                const std::map<std::string, std::string>& loaded);

}  // namespace preflight
