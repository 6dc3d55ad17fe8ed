#include "checks.h"

#include <elf.h>

#include <algorithm>
#include <filesystem>

#include "cpu_verdicts.h"
#include "flavours.h"
#include "host_symbols.h"
#include "load_set.h"
#include "loader_rules.h"
#include "version_checks.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

// The host, when given: its kind against the library's, and the loader it
// names in place of the library's. Returns the loader that will load.
std::string check_host(const RootFs& root, const ElfFile& lib, const ElfFile& host,
                       const std::string& loader, const std::string& use,
                       std::vector<Check>& checks)
{
    const auto shown = root.inside(host.path()).value_or(host.path());
    if (!host.kind().loads_with(lib.kind())) {
        checks.push_back({"host", shown, Status::fail,
                          host.kind().describe() + "; the library is " + lib.kind().describe(),
                          use});
    } else {
        checks.push_back({"host", shown, Status::ok,
                          host.kind().describe() + ", loader " + host.interpreter(), ""});
    }
    if (host.interpreter().empty() || host.interpreter() == loader) return loader;
    // musl's loader takes a library built for glibc (it answers to glibc's
    // library names and binds by name); glibc's cannot take one built for musl.
    const LoaderRow* row = row_of(lib);
    const bool musl_takes_it =
        is_musl_loader(host.interpreter()) && row != nullptr && row->libc == Libc::glibc;
    checks.push_back({"loader", host.interpreter(), musl_takes_it ? Status::ok : Status::fail,
                      musl_takes_it ? "the host's: musl's loader takes this glibc build as its own"
                                    : "the host names this loader; the library needs " +
                                          (loader.empty() ? std::string("another") : loader),
                      musl_takes_it ? musl_advice(lib) : use});
    return host.interpreter();
}

// The loader's file in the root, of the library's kind; nothing (and a
// failed check) when it is not.
std::optional<std::string> check_loader(const RootFs& root, const ElfFile& lib,
                                        const std::string& loader, const std::string& use,
                                        std::vector<Check>& checks)
{
    const auto file = loader.empty() ? std::nullopt : root.find(loader);
    if (!file) {
        const std::string found = loader.empty() ? "" : loader_elsewhere(root, loader);
        checks.push_back({"loader", loader.empty() ? "?" : loader, Status::fail,
                          found.empty() ? "not in the root"
                                        : "not in the root, which has " + found +
                                              " but not the link to it programs name",
                          found.empty() ? use : link_advice(root, loader, found)});
        return std::nullopt;
    }
    try {
        const ElfFile ld(*file);
        if (!ld.kind().loads_with(lib.kind())) {
            checks.push_back({"loader", loader, Status::fail, lib.kind().mismatch(ld.kind()), use});
            return std::nullopt;
        }
        checks.push_back({"loader", loader, Status::ok, ld.kind().describe(), ""});
    } catch (const ElfError& e) {
        checks.push_back({"loader", loader, Status::fail, e.what(), use});
        return std::nullopt;
    }
    return file;
}

// The run paths not judged: $PLATFORM's, and $ORIGIN's of a file whose place is not known.
void check_run_paths(const LoaderRules& rules, std::vector<Check>& checks)
{
    for (const auto& file : rules.cpu_dependent()) {
        checks.push_back({"run path", fs::path(file).filename().string(), Status::not_checked,
                          "a run path with $PLATFORM, the name of the controller's CPU: not "
                          "judged",
                          ""});
    }
    for (const auto& file : rules.unknown_origins()) {
        checks.push_back({"run path", fs::path(file).filename().string(), Status::not_checked,
                          "a run path with $ORIGIN: where this file is in the root is not known",
                          "give --as PATH (where it is installed in the root), or name it in "
                          "the root folder"});
    }
}

// What the loader is given and what it brings in for them.
struct Closure {
    std::shared_ptr<const ElfFile> lib;
    std::shared_ptr<const ElfFile> host;
    std::string loader;  // its path in the root
    std::shared_ptr<const ElfFile> loader_elf;
    std::string flavour;
};

// Everything the loader brings in for the host and the library on the CPU
// the rules are set for, and what each needs of the others.
Judged judge_closure(const RootFs& root, const LoaderRules& rules, ElfFiles& files,
                     const Closure& in)
{
    Judged j;
    auto& checks = j.checks;
    const bool musl = !rules.glibc();
    LoadSet set(root, rules, in.lib->kind(), musl ? in.loader_elf : nullptr, files);
    set.add_loader(in.loader_elf, in.loader);
    if (!rules.preload_stop().empty()) {
        checks.push_back({"preload", "/etc/ld.so.preload", Status::fail,
                          "the loader stops at " + rules.preload_stop(),
                          "make /etc/ld.so.preload a file, or remove it"});
        return j;
    }
    // The main program (the host, or the library as the loader lists it)
    // first, then what /etc/ld.so.preload names, then what they need.
    const ElfFile& main = in.host ? *in.host : *in.lib;
    const auto preloaded =
        musl ? std::vector<std::shared_ptr<const ElfFile>>{} : set.add_preloaded(main, checks);
    std::vector<Check> host_needs;
    if (in.host) set.add(in.host, {}, false, host_needs);
    for (auto& c : host_needs) {
        c.name = "host " + c.name;
        checks.push_back(c);
    }
    for (const auto& f : preloaded) set.add(f, {&main}, false, checks);
    // The plug-in is loaded by the host's dlopen: the host's RPATH applies.
    std::vector<const ElfFile*> by_host;
    if (in.host) by_host.push_back(in.host.get());
    set.add(in.lib, by_host, true, checks);
    check_run_paths(rules, checks);
    if (musl) {
        check_versions_by_name(*in.lib, set, checks);
    } else {
        check_versions(*in.lib, set, checks);
        check_closure_versions(*in.lib, set, checks);
    }
    check_host_symbols(*in.lib, in.flavour, set, in.host, checks);
    for (const auto& [name, file] : set.names()) {
        if (file != in.loader_elf) j.loaded[name] = file->path();
    }
    return j;
}

// Everything the loader brings in for the host and the library, judged
// on each CPU the loader tells apart (or on the one named).
void check_closure(const RootFs& root, const Closure& in, const std::string& loader_file,
                   const std::string& installed_as, const std::optional<CpuClass>& cpu, Verdict& v)
{
    const bool musl = is_musl_loader(in.loader);
    LoaderRules rules(root, musl ? Libc::musl : Libc::glibc, in.loader, in.lib->kind());
    if (!installed_as.empty()) rules.place(in.lib->path(), installed_as);
    ElfFiles files;
    Closure with = in;
    with.loader_elf = files.get(loader_file);
    const std::vector<CpuClass> cpus = cpu    ? std::vector<CpuClass>{*cpu}
                                       : musl ? std::vector<CpuClass>{CpuClass{}}
                                              : cpu_classes(rules.loader_kind());
    std::vector<Judged> judged;
    for (const auto& c : cpus) {
        rules.set_cpu(c);
        judged.push_back(judge_closure(root, rules, files, with));
        if (rules.loader_kind().machine == EM_X86_64 && !musl) {
            judged.back().cpu = cpu_name(c, rules.loader_kind());
        }
    }
    merge_cpus(root, judged, cpu.has_value(), v);
}

}  // namespace

const char* status_name(Status s)
{
    switch (s) {
        case Status::ok:
            return "ok";
        case Status::fail:
            return "FAIL";
        case Status::not_checked:
            return "not checked";
    }
    return "";
}

bool Verdict::loads() const
{
    return first_failure() == nullptr && !undecided();
}

bool Verdict::undecided() const
{
    return first_failure() == nullptr &&
           std::any_of(checks.begin(), checks.end(), [](const Check& c) {
               return c.status == Status::not_checked &&
                      (c.name.find("NEEDED") != std::string::npos || c.name == "CPU");
           });
}

bool Verdict::cpu_dependent() const
{
    return undecided() && std::any_of(checks.begin(), checks.end(), [](const Check& c) {
               return c.status == Status::not_checked && c.name == "CPU";
           });
}

const Check* Verdict::first_failure() const
{
    for (const auto& c : checks) {
        if (c.status == Status::fail) return &c;
    }
    return nullptr;
}

Verdict check(const RootFs& root, const std::string& library,
              const std::optional<std::string>& host_path, const std::string& installed_as,
              const std::optional<CpuClass>& cpu)
{
    Verdict v;
    v.library = library;
    auto lib = std::make_shared<const ElfFile>(library);  // an ElfError is bad input
    bool entry = false;
    for (const auto& s : lib->symbols()) entry = entry || (s.defined && s.name == "get_providers");
    if (!entry) throw ElfError(library + ": not a plug-in: it defines no get_providers");
    v.flavour = flavour_of(*lib);
    v.checks.push_back({"library", fs::path(library).filename().string(), Status::ok,
                        lib->kind().describe() + ", " + v.flavour, ""});
    const LoaderRow* row = row_of(*lib);
    const std::string suits = flavour_for_root(root, *lib);
    const std::string use = suits.empty() ? no_flavour(root) : "use vx40-" + suits;

    Closure in{lib, nullptr, row != nullptr ? row->loader : "", nullptr, v.flavour};
    if (host_path) {
        std::string file = *host_path;
        // A path the root has is the root's host; otherwise a file of this machine.
        if (const auto found = root.find(*host_path); found && fs::is_regular_file(*found)) {
            file = *found;
        }
        in.host = std::make_shared<const ElfFile>(file);
        in.loader = check_host(root, *lib, *in.host, in.loader, use, v.checks);
    }
    const auto loader_file = check_loader(root, *lib, in.loader, use, v.checks);
    if (loader_file) check_closure(root, in, *loader_file, installed_as, cpu, v);
    return v;
}

}  // namespace preflight
