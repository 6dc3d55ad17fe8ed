// /etc/ld.so.cache as glibc's loader reads it: the old format, the new one,
// or the old followed by the new; each entry with the capabilities a CPU
// needs to take it (tls, x86_64, avx512_1, a platform such as haswell, or
// a glibc-hwcaps subfolder such as x86-64-v3, which glibc 2.33 and later
// prefer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cpu_class.h"

namespace preflight {

struct CacheEntry {
    std::string name;
    std::string path;
    std::uint64_t hwcap = 0;
    std::string hwcaps_subdir;  // a glibc-hwcaps entry's subfolder ("x86-64-v3"), else ""
};

struct LdCache {
    std::vector<CacheEntry> entries;  // this CPU's, in the cache's order
    std::size_t all = 0;              // the entries of every CPU
    // The file the loader takes for NAME on CPU: the best glibc-hwcaps
    // entry the CPU supports (glibc 2.33 and later), else the first other
    // entry whose capabilities the CPU has; nothing when none fits.
    std::optional<std::string> lookup(const std::string& name, const CpuClass& cpu,
                                      const LoaderKind& loader) const;
};

// IMAGE in the byte order of its CPU; ARCH_FLAGS the flags of that CPU's
// entries (besides the type, 1 or 3, in the low byte). Nothing when it is
// not a cache, or says it holds more than it does.
std::optional<LdCache> parse_ld_cache(const std::string& image, bool little_endian,
                                      unsigned arch_flags);

}  // namespace preflight
