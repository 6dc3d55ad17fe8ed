/*
 * Models an x86-64 CPU as a level, a platform name and an avx512_1 flag, and turns it into what a
 * glibc loader sees: a name for --cpu and the loader's help, and the ordered subfolders it
 * searches. parse_cpu reads that name back. cpu_classes runs the fixed candidates through cpu_name
 * and keeps the first CPU for each distinct name, so CPUs a loader cannot tell apart are judged
 * once.
 */
#include "cpu_class.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <sstream>

namespace preflight {

namespace {

constexpr int kTopLevel = 4;  // x86-64-v4
constexpr const char* kLevelPrefix = "x86-64-v";

// The CPUs judged when none is named: each x86-64 level, and the Intel
// CPUs glibc before 2.37 gives a legacy platform (Haswell and later,
// Skylake-SP and later, Xeon Phi); other vendors get none.
const std::array kCandidates{
    CpuClass{1, "x86_64", false},   CpuClass{2, "x86_64", false}, CpuClass{3, "x86_64", false},
    CpuClass{3, "haswell", false},  CpuClass{4, "x86_64", false}, CpuClass{4, "haswell", true},
    CpuClass{3, "xeon_phi", false},
};

// Pieces between separators, empty ones dropped: "a,,b," gives {a, b}.
std::vector<std::string> split(const std::string& text, char at)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, at);) {
        if (!part.empty()) out.push_back(part);
    }
    return out;
}

// glibc's legacy subfolders: every combination of its components, the
// most significant (tls) first, from all of them down to one.
std::vector<std::string> legacy_subfolders(const std::vector<std::string>& components)
{
    std::vector<std::string> out;
    const unsigned n = static_cast<unsigned>(components.size());
    // Counts a bitmask down from all components set; component 0 maps to the top bit so it leads.
    // For {tls, x86_64}: mask 3 gives /tls/x86_64, 2 gives /tls, 1 gives /x86_64. With no
    // components the loop never runs.
    for (unsigned mask = (1U << n) - 1; mask > 0; --mask) {
        std::string path;
        for (unsigned i = 0; i < n; ++i) {
            if ((mask & (1U << (n - 1 - i))) != 0) path += "/" + components[i];
        }
        out.push_back(path);
    }
    return out;
}

}  // namespace

std::string cpu_name(const CpuClass& cpu, const LoaderKind& loader)
{
    // Other machines have no capability subfolders here, so all their CPUs share one name.
    if (loader.machine != EM_X86_64) return "any";
    std::vector<std::string> parts;
    if (loader.hwcaps() && cpu.level >= 2)
        parts.push_back(kLevelPrefix + std::to_string(cpu.level));
    if (loader.legacy() && cpu.platform != "x86_64") parts.push_back(cpu.platform);
    if (loader.legacy() && cpu.avx512_1) parts.emplace_back("avx512_1");
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
    // Nothing heeded gives the baseline: level 1 under glibc 2.37 reads "x86-64"; level 3 on
    // haswell under glibc 2.35 reads "x86-64-v3,haswell".
    return out.empty() ? "x86-64" : out;
}

std::optional<CpuClass> parse_cpu(const std::string& text, std::string& error)
{
    CpuClass cpu;
    for (const auto& name : split(text, ',')) {
        const std::string level = name.substr(0, std::char_traits<char>::length(kLevelPrefix));
        // These names change nothing; an empty text, split to no names, gives the baseline.
        if (name == "x86-64" || name == "tls" || name == "x86_64") continue;
        if (level == kLevelPrefix && name.size() == level.size() + 1 && name.back() >= '2' &&
            name.back() <= '0' + kTopLevel) {
            // Several levels keep the highest: "x86-64-v4,x86-64-v2" gives 4; of several platforms
            // the last wins.
            cpu.level = std::max(cpu.level, name.back() - '0');
        } else if (name == "haswell" || name == "xeon_phi") {
            cpu.platform = name;
        } else if (name == "avx512_1") {
            cpu.avx512_1 = true;
        } else {
            error = "--cpu: " + name +
                    " is none of x86-64, x86-64-v2, x86-64-v3, x86-64-v4, haswell, xeon_phi, "
                    "avx512_1 (what the controller's loader lists as supported in its --help)";
            return std::nullopt;
        }
    }
    return cpu;
}

std::vector<CpuClass> cpu_classes(const LoaderKind& loader)
{
    // A single default CPU, since every CPU searches the same folders.
    if (loader.machine != EM_X86_64) return {CpuClass{}};
    std::vector<CpuClass> out;
    std::vector<std::string> names;
    for (const auto& cpu : kCandidates) {
        const std::string name = cpu_name(cpu, loader);
        // Keeps the first candidate of each name: under glibc 2.38 the haswell and xeon_phi
        // entries read as plain levels and drop out, leaving four CPUs.
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        out.push_back(cpu);
    }
    return out;
}

std::vector<std::string> cpu_subfolders(const CpuClass& cpu, const LoaderKind& loader)
{
    std::vector<std::string> out;
    const bool x86 = loader.machine == EM_X86_64;
    if (x86 && loader.hwcaps()) {
        // Highest level first, down to v2; level 1 has no hwcaps folder.
        for (int level = cpu.level; level >= 2; --level) {
            out.push_back(std::string("/glibc-hwcaps/") + kLevelPrefix + std::to_string(level));
        }
    }
    if (loader.legacy()) {
        // The loader's components: "tls", the platform (AT_PLATFORM), then
        // the capabilities it heeds; x86-64's platform is x86_64 unless
        // glibc named another.
        std::vector<std::string> components{"tls"};
        if (x86) {
            components.push_back(cpu.platform);
            if (cpu.avx512_1) components.emplace_back("avx512_1");
            components.emplace_back("x86_64");
        }
        // For tls, haswell, x86_64: /tls/haswell/x86_64, /tls/haswell, /tls/x86_64, /tls,
        // /haswell/x86_64, /haswell, /x86_64.
        for (auto& sub : legacy_subfolders(components)) out.push_back(std::move(sub));
    }
    out.emplace_back("");
    return out;
}

std::string capability_subfolder(const std::string& path)
{
    const auto parts = split(path, '/');
    // The first capability name from the left decides: "/lib/glibc-hwcaps/x86-64-v3/libz.so.1"
    // gives "glibc-hwcaps/x86-64-v3"; tls and x86_64 folders are not reported.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "glibc-hwcaps" && i + 1 < parts.size())
            return "glibc-hwcaps/" + parts[i + 1];
        if (parts[i] == "haswell" || parts[i] == "xeon_phi" || parts[i] == "avx512_1") {
            return parts[i];
        }
    }
    return "";
}

}  // namespace preflight
