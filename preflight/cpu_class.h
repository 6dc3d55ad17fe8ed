// Which capability subfolders the glibc loader searches first, by the CPU
// it runs on: on x86-64 the glibc-hwcaps level (x86-64-v2 to v4, glibc 2.33
// and later) and, before glibc 2.37, the legacy platform (haswell,
// xeon_phi: Intel CPUs only) and the avx512_1 capability. The same root
// can load a library on one controller's CPU and not on another's.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace preflight {

struct CpuClass {
    int level = 1;                    // x86-64-vN; 1: the baseline
    std::string platform = "x86_64";  // AT_PLATFORM as the loader takes it
    bool avx512_1 = false;
};

// What a loader makes of a CPU: its machine (EM_*) and glibc's minor
// version (-1: not known, every rule kept).
struct LoaderKind {
    int machine = 0;
    int glibc_minor = -1;
    bool hwcaps() const { return glibc_minor < 0 || glibc_minor >= 33; }
    bool legacy() const { return glibc_minor < 0 || glibc_minor < 37; }
};

// The CPU as --cpu names it and as the loader's --help lists what it
// supports ("x86-64-v3,haswell,avx512_1"; "x86-64": the baseline), with
// only what this loader heeds.
std::string cpu_name(const CpuClass& cpu, const LoaderKind& loader);

// --cpu's text: names separated by commas, each one the loader's --help
// lists as supported (x86-64-v2, x86-64-v3, x86-64-v4, haswell, xeon_phi,
// avx512_1; tls and x86_64, which every CPU has). Nothing, and ERROR set,
// for a name it does not know.
std::optional<CpuClass> parse_cpu(const std::string& text, std::string& error);

// The CPUs worth judging for a loader, each searching its own subfolders
// (those searching the same ones merged): one for a CPU without
// capability subfolders (MIPS).
std::vector<CpuClass> cpu_classes(const LoaderKind& loader);

// The subfolders of each folder the loader searches, in its order, each
// with its leading "/", the folder itself ("") last.
std::vector<std::string> cpu_subfolders(const CpuClass& cpu, const LoaderKind& loader);

// Whether a path inside the root lies in a capability subfolder of some
// CPU (glibc-hwcaps/x86-64-v3, haswell, ...): its name, or "".
std::string capability_subfolder(const std::string& path);

}  // namespace preflight
