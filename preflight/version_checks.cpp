#include "version_checks.h"

#include <elf.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "cxx_names.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

// A file found under a library's name that says it is another library.
std::string another_library(const std::string& name, const ElfFile& provider)
{
    if (provider.soname().empty() || provider.soname() == name) return "";
    return " (its SONAME is " + provider.soname() + ": another library under " + name + "'s name)";
}

// A version's family ("GLIBCXX_") and numbers ({3, 4, 21}).
std::pair<std::string, std::vector<int>> version_parts(const std::string& version)
{
    const auto at = version.rfind('_');
    std::vector<int> numbers;
    std::stringstream in(at == std::string::npos ? "" : version.substr(at + 1));
    for (std::string n; std::getline(in, n, '.');) {
        numbers.push_back(n.empty() || n.find_first_not_of("0123456789") != std::string::npos
                              ? -1
                              : std::atoi(n.c_str()));
    }
    return {version.substr(0, at + 1), numbers};
}

// The versions every flavour needs, whatever runtime it is built against
// (the plug-in's own needs: newest_imports in each flavour's manifest),
// with what gives them. MACHINE 0: every CPU.
struct FlavourNeed {
    const char* version;
    int machine;
    const char* what;
};
constexpr std::array kEveryFlavourNeeds{
    FlavourNeed{"GLIBCXX_3.4.21", 0, "the libstdc++ of GCC 5 or later"},
    FlavourNeed{"CXXABI_1.3.9", 0, "the libstdc++ of GCC 5 or later"},
    FlavourNeed{"GCC_3.0", 0, "libgcc_s"},
    FlavourNeed{"GLIBC_2.2.5", EM_X86_64, "glibc"},
    FlavourNeed{"GLIBC_2.2", EM_MIPS, "glibc"},
};

// What a flavour's need of VERSION is, when every flavour needs it (or a later one of its family).
const FlavourNeed* every_flavour_needs(const std::string& version, int machine)
{
    const auto [family, numbers] = version_parts(version);
    for (const auto& need : kEveryFlavourNeeds) {
        const auto [need_family, need_numbers] = version_parts(need.version);
        if (need_family == family && (need.machine == 0 || need.machine == machine) &&
            numbers <= need_numbers) {
            return &need;
        }
    }
    return nullptr;
}

// The newest version of FAMILY a library defines.
std::string newest_of(const std::set<std::string>& defined, const std::string& family)
{
    std::string newest;
    for (const auto& v : defined) {
        if (version_parts(v).first == family &&
            (newest.empty() || version_parts(newest).second < version_parts(v).second)) {
            newest = v;
        }
    }
    return newest;
}

// What to do about versions the root's library lacks: a flavour, which
// needs no more than bullseye's, or nothing the flavours can do when each
// of them needs one of them.
std::string version_advice(const std::vector<std::string>& missing, const ElfFile& provider,
                           const std::string& shown, int machine)
{
    for (const auto& v : missing) {
        const FlavourNeed* need = every_flavour_needs(v, machine);
        if (need == nullptr) continue;
        const std::string newest =
            newest_of(provider.version_definitions(), version_parts(v).first);
        return "no flavour will load on this root: every flavour needs " + v + " (" + need->what +
               ")" +
               (newest.empty() ? "" : ", and " + shown + " defines none newer than " + newest) +
               ": the root needs " + need->what;
    }
    return "use a build made against this runtime or an older one (the glibc flavours need no "
           "more than GLIBC_2.31 and GLIBCXX_3.4.28)";
}

}  // namespace

// Versioned imports: each version the library needs of a library is
// defined by the one the root gives; each symbol at its version.
// musl's loader binds versioned imports by name alone.
void check_versions_by_name(const ElfFile& lib, const LoadSet& set, std::vector<Check>& checks)
{
    std::vector<std::string> missing;
    std::size_t count = 0;
    for (const auto& s : lib.symbols()) {
        if (s.defined || s.version.empty() || s.weak) continue;
        ++count;
        const auto provider = set.by_name(s.file);
        if (provider && !provider->defines(s.name, "")) missing.push_back(s.name + "@" + s.version);
    }
    if (missing.empty()) {
        checks.push_back({"versions", "", Status::ok,
                          std::to_string(count) +
                              " versioned imports defined by name (musl's loader does not check "
                              "versions)",
                          ""});
        return;
    }
    checks.push_back({"versioned symbols", "", Status::fail,
                      "not defined by the library that should give them: " + list_some(missing, 4),
                      "use vx40-mipsel-softfloat-musl"});
}

void check_versions(const ElfFile& lib, const LoadSet& set, std::vector<Check>& checks)
{
    for (const auto& [file, versions] : lib.version_needs()) {
        const auto provider = set.by_name(file);
        if (!provider) continue;  // already failed as a NEEDED not found
        std::vector<std::string> missing;
        for (const auto& v : versions) {
            if (provider->version_definitions().count(v) == 0) missing.push_back(v);
        }
        std::string needed;
        for (const auto& v : versions) needed += (needed.empty() ? "" : " ") + v;
        const std::string shown = set.display(provider->path());
        if (missing.empty()) {
            checks.push_back(
                {"versions", file, Status::ok, needed + ": all defined by " + shown, ""});
            continue;
        }
        std::string names;
        for (const auto& v : missing) names += (names.empty() ? "" : ", ") + v;
        checks.push_back({"versions", file, Status::fail,
                          "needs " + names + "; " + shown + " does not define " +
                              (missing.size() == 1 ? "it" : "them") +
                              another_library(file, *provider),
                          version_advice(missing, *provider, shown, lib.kind().machine)});
    }
    std::vector<std::string> missing;
    for (const auto& s : lib.symbols()) {
        if (s.defined || s.version.empty() || s.weak) continue;
        const auto provider = set.by_name(s.file);
        if (!provider || provider->version_definitions().count(s.version) == 0) continue;
        if (!provider->defines(s.name, s.version)) missing.push_back(s.name + "@" + s.version);
    }
    if (!missing.empty()) {
        checks.push_back({"versioned symbols", "", Status::fail,
                          "not defined at their version: " + list_some(missing, 4),
                          "use a build made against this runtime"});
    }
}

// The versions every other object of the closure needs (glibc's loader
// checks them all: libstdc++ needing a newer libc than the root's is as
// fatal as the plug-in needing it).
void check_closure_versions(const ElfFile& lib, const LoadSet& set, std::vector<Check>& checks)
{
    for (const auto& f : set.files()) {
        if (f->path() == lib.path()) continue;
        for (const auto& [file, versions] : f->version_needs()) {
            const auto provider = set.by_name(file);
            if (!provider) continue;  // already failed as a NEEDED not found
            std::vector<std::string> missing;
            for (const auto& v : versions) {
                if (provider->version_definitions().count(v) == 0) missing.push_back(v);
            }
            if (missing.empty()) continue;
            const std::string by = fs::path(set.display(f->path())).filename().string();
            checks.push_back({"versions", file + " for " + by, Status::fail,
                              "needs " + list_some(missing, 4) + "; " +
                                  set.display(provider->path()) + " does not define " +
                                  (missing.size() == 1 ? "it" : "them") +
                                  another_library(file, *provider),
                              "give the root " + by + " and " + file + " from one release"});
        }
    }
}

}  // namespace preflight
