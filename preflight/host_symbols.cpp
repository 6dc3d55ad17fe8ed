#include "host_symbols.h"

#include <elf.h>

#include <algorithm>
#include <map>
#include <set>

#include "cxx_names.h"
#include "flavours.h"

namespace preflight {

namespace {

// Unversioned imports: the host's classes, get_ttime and JsonCpp, defined
// by the host executable or a library loaded with it.
// What to do when the host does not define what the plug-in imports: a
// host of the other string ABI (only when it defines those very names in
// the other ABI), a host that exports none of its own members (a MIPS
// executable without -rdynamic still exports the constructors and
// destructors its GOT holds, so those do not count), a host without
// JsonCpp, or another host altogether.
// Which build to use for a host of the other string ABI, when one is built.
std::string string_abi_advice(bool library_cxx11, const std::string& flavour)
{
    const std::string other = library_cxx11 ? old_abi_name(flavour) : cxx11_name(flavour);
    const char* host_abi = library_cxx11 ? "the old string ABI" : "the C++11 string ABI";
    if (!is_built(other)) {
        return std::string("the host uses ") + host_abi + ", and no " + other +
               " is built: rebuild the host with the other string ABI, or build the plug-in "
               "with -DVX40_CXX11_ABI=" +
               (library_cxx11 ? "OFF" : "ON");
    }
    return std::string("the host uses ") + host_abi + ": use vx40-" + other;
}

std::string host_advice(const std::vector<std::string>& missing, const ElfFile& lib,
                        const std::string& flavour, const LoadSet& set, const ElfFile& host)
{
    std::map<std::string, std::set<bool>> defined_abis;  // name without ABI -> ABIs defined
    for (const auto& f : set.files()) {
        if (f.get() == &lib) continue;
        for (const auto& s : f->symbols()) {
            if (s.defined) defined_abis[without_string_abi(s.name)].insert(uses_cxx11_abi(s.name));
        }
    }
    std::size_t other_abi = 0;
    bool own = false;
    for (const auto& m : missing) {
        const auto it = defined_abis.find(without_string_abi(m));
        if (it != defined_abis.end() && it->second.count(!uses_cxx11_abi(m)) != 0) ++other_abi;
        own = own || without_string_abi(m).rfind("Json::", 0) != 0;
    }
    if (other_abi > 0)
        return string_abi_advice(std::any_of(missing.begin(), missing.end(), uses_cxx11_abi),
                                 flavour);
    // A member of a class the plug-in calls, other than a constructor or a destructor.
    std::set<std::string> classes;
    for (const auto& m : missing) classes.insert(split_member(without_string_abi(m)).first);
    const bool exports_members =
        std::any_of(host.symbols().begin(), host.symbols().end(), [&](const DynamicSymbol& s) {
            const auto [scope, member] = split_member(without_string_abi(s.name));
            const auto last = scope.rfind("::");
            const std::string type = last == std::string::npos ? scope : scope.substr(last + 2);
            return s.defined && !scope.empty() && classes.count(scope) != 0 && member != type &&
                   member.rfind('~', 0) != 0;
        });
    if (own && !exports_members) {
        return std::string("the host exports none of its own symbols to plug-ins") +
               (host.kind().machine == EM_MIPS
                    ? " (a MIPS executable exports only what its GOT holds)"
                    : "") +
               ": it must be linked with -rdynamic (--export-dynamic)";
    }
    if (!own) {
        return "JsonCpp's are missing: the host must load libjsoncpp (none of its libraries is "
               "JsonCpp), as the host framework does";
    }
    return "the host does not define what this plug-in needs: check that it is the host "
           "framework this plug-in is built for";
}

}  // namespace

void check_host_symbols(const ElfFile& lib, const std::string& flavour, const LoadSet& set,
                        const std::shared_ptr<const ElfFile>& host, std::vector<Check>& checks)
{
    std::vector<std::string> missing;
    std::size_t imports = 0;
    for (const auto& s : lib.symbols()) {
        if (s.defined || !s.version.empty() || s.weak) continue;
        ++imports;
        const bool found = std::any_of(set.files().begin(), set.files().end(), [&](const auto& f) {
            return f.get() != &lib && f->defines(s.name, "");
        });
        if (!found) missing.push_back(s.name);
    }
    if (!host) {
        if (!missing.empty()) {
            checks.push_back({"host symbols", std::to_string(missing.size()) + " imports",
                              Status::not_checked,
                              "no --host: the host's classes, get_ttime and JsonCpp (" +
                                  list_some(missing, 2) + ") are not checked",
                              ""});
        }
        return;
    }
    const std::string host_name = set.display(host->path());
    if (missing.empty()) {
        checks.push_back(
            {"host symbols", host_name, Status::ok,
             std::to_string(imports) + " imports defined by the host and its libraries", ""});
        return;
    }
    Check c{"host symbols", host_name, Status::fail,
            std::to_string(missing.size()) + " of " + std::to_string(imports) +
                " imports not defined by the host or its libraries: " + list_some(missing, 3),
            host_advice(missing, lib, flavour, set, *host)};
    checks.push_back(c);
}

}  // namespace preflight
