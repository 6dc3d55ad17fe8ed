#include "checks.h"

#include "loader_rules.h"

#include <cxxabi.h>
#include <gelf.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

namespace preflight {

namespace {

namespace fs = std::filesystem;

// The flavours built and released.
constexpr std::array<std::string_view, 7> kFlavours{
    "x86_64-glibc",         "x86_64-glibc-oldabi",    "mipsel-glibc",
    "mipsel-glibc-oldabi",  "mipsel-softfloat-glibc", "mipsel-softfloat-glibc-oldabi",
    "mipsel-softfloat-musl"};

// The loaders of the flavours: where a host of that kind finds it, the C
// library it belongs to, and the flavour it takes (its CPU and float ABI).
struct LoaderRow {
    int machine;
    FloatAbi float_abi;  // of the flavour; hard or none match any hardware float
    Libc libc;
    const char* loader;
    const char* flavour;
};
constexpr std::array kLoaders{
    LoaderRow{EM_X86_64, FloatAbi::none, Libc::glibc, "/lib64/ld-linux-x86-64.so.2",
              "x86_64-glibc"},
    LoaderRow{EM_MIPS, FloatAbi::hard, Libc::glibc, "/lib/ld.so.1", "mipsel-glibc"},
    LoaderRow{EM_MIPS, FloatAbi::soft, Libc::glibc, "/lib/ld.so.1", "mipsel-softfloat-glibc"},
    LoaderRow{EM_MIPS, FloatAbi::soft, Libc::musl, "/lib/ld-musl-mipsel-sf.so.1",
              "mipsel-softfloat-musl"},
    LoaderRow{EM_MIPS, FloatAbi::hard, Libc::musl, "/lib/ld-musl-mipsel.so.1", "mipsel-musl"},
};

bool same_float(FloatAbi row, FloatAbi file)
{
    if (row == FloatAbi::none) return true;
    return file == FloatAbi::any || file == row;
}

Libc libc_of(const ElfFile& f)
{
    const auto& n = f.needed();
    return std::find(n.begin(), n.end(), "libc.so") != n.end() ? Libc::musl : Libc::glibc;
}

const LoaderRow* row_of(const ElfFile& library)
{
    for (const auto& row : kLoaders) {
        if (row.machine == library.kind().machine && row.libc == libc_of(library) &&
            same_float(row.float_abi, library.kind().float_abi)) {
            return &row;
        }
    }
    return nullptr;
}

// musl's loader is its C library, and takes these names as itself
// (libc.so.6, libm.so.6 ...): a library built for glibc names them so.
bool musl_takes_as_itself(const std::string& needed)
{
    static constexpr std::array kReserved{"c.", "pthread.", "rt.", "m.", "dl.", "util.", "xnet."};
    return needed.rfind("lib", 0) == 0 &&
           std::any_of(kReserved.begin(), kReserved.end(), [&](const char* r) {
               return needed.compare(3, std::char_traits<char>::length(r), r) == 0;
           });
}

bool is_musl_loader(const std::string& loader)
{
    return loader.find("ld-musl-") != std::string::npos;
}

std::string demangle(const std::string& name)
{
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> out(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    for (std::size_t at = s.find(from); at != std::string::npos;
         at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
}

// A demangled name with the string ABI taken out: the C++11 string and the
// old one read the same, the C++11 ABI's tag is dropped.
std::string without_string_abi(const std::string& mangled)
{
    std::string s = demangle(mangled);
    replace_all(s, "[abi:cxx11]", "");
    replace_all(s,
                "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                "std::string");
    replace_all(s, "std::basic_string<char, std::char_traits<char>, std::allocator<char> >",
                "std::string");
    replace_all(s, "std::__cxx11::", "std::");
    return s;
}

bool uses_cxx11_abi(const std::string& mangled)
{
    return mangled.find("__cxx11") != std::string::npos ||
           mangled.find("B5cxx11") != std::string::npos;
}

// The flavour whose loader the root has: of the library's CPU first.
std::string flavour_for_root(const RootFs& root, const ElfFile& library)
{
    std::vector<const LoaderRow*> rows;
    for (const auto& row : kLoaders) {
        if (row.machine == library.kind().machine) rows.push_back(&row);
    }
    for (const auto& row : kLoaders) {
        if (row.machine != library.kind().machine) rows.push_back(&row);
    }
    for (const LoaderRow* r : rows) {
        const LoaderRow& row = *r;
        const auto path = root.find(row.loader);
        if (!path) continue;
        try {
            const ElfFile loader(*path);
            if (loader.kind().machine == row.machine &&
                same_float(row.float_abi, loader.kind().float_abi)) {
                return row.flavour;
            }
        } catch (const ElfError&) {
        }
    }
    return "";
}

std::string old_abi_name(const std::string& flavour)
{
    return flavour.size() > 7 && flavour.substr(flavour.size() - 7) == "-oldabi"
               ? flavour
               : flavour + "-oldabi";
}

std::string cxx11_name(const std::string& flavour)
{
    return flavour.size() > 7 && flavour.substr(flavour.size() - 7) == "-oldabi"
               ? flavour.substr(0, flavour.size() - 7)
               : flavour;
}

std::string list_some(const std::vector<std::string>& names, std::size_t most)
{
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < most; ++i) {
        out += (i == 0 ? "" : ", ") + without_string_abi(names[i]);
    }
    if (names.size() > most) out += " and " + std::to_string(names.size() - most) + " more";
    return out;
}

// Each ELF file read once, however many CPUs and flavours are judged; a
// file that cannot be read fails the same way each time.
class ElfFiles {
public:
    std::shared_ptr<const ElfFile> get(const std::string& path)
    {
        if (const auto it = errors_.find(path); it != errors_.end()) {
            std::rethrow_exception(it->second);
        }
        if (const auto it = files_.find(path); it != files_.end()) return it->second;
        try {
            auto file = std::make_shared<const ElfFile>(path);
            files_.emplace(path, file);
            return file;
        } catch (const ElfError&) {
            errors_.emplace(path, std::current_exception());
            throw;
        }
    }

private:
    std::map<std::string, std::shared_ptr<const ElfFile>> files_;
    std::map<std::string, std::exception_ptr> errors_;
};

// What the loader makes of one path: nothing there (it goes on), a
// library of another kind (skipped, it goes on), the library, a file it
// stops at (a folder, a FIFO it would wait on, a file that is no ELF or is
// cut short: the load fails there), or, for glibc, a path it cannot open
// for another reason than its absence (a loop of links, a file where a
// folder should be): that list of folders ends there.
struct Probe {
    std::shared_ptr<const ElfFile> file;
    std::string stop;
    std::string ended;
    // The search ends here: the library, or a file the loader stops at.
    bool ends() const { return file != nullptr || !stop.empty(); }
};

// The files the loader brings in, each found once, in the order it loads
// them (breadth first, as the loader does), each found by the root
// loader's own rules; a library not found, anywhere in the closure, is a
// failed check naming what needs it.
class LoadSet {
public:
    // MUSL: the loader file when it is musl's, which is also the C library.
    LoadSet(const RootFs& root, const LoaderRules& rules, const ElfKind& kind,
            std::shared_ptr<const ElfFile> musl, ElfFiles& elf_files)
        : root_(root), rules_(rules), kind_(kind), musl_(std::move(musl)), elf_files_(elf_files)
    {
    }

    // Adds FILE, loaded by CHAIN (nearest first), and everything it needs.
    // The NEEDED of FILE itself are listed as checks when LIST is set.
    void add(const std::shared_ptr<const ElfFile>& file, const std::vector<const ElfFile*>& chain,
             bool list, std::vector<Check>& checks)
    {
        if (std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(file);
        add_closure(file, chain, list, checks);
    }

    // The loader is in every process before anything is loaded: a NEEDED
    // of its name (libc's of ld-linux-x86-64.so.2) is the loader itself.
    void add_loader(const std::shared_ptr<const ElfFile>& loader, const std::string& path)
    {
        by_name_.emplace(fs::path(path).filename().string(), loader);
        if (!loader->soname().empty()) by_name_.emplace(loader->soname(), loader);
    }

    // glibc: the libraries /etc/ld.so.preload names, found as a NEEDED of
    // the main program (MAIN) is and loaded before any NEEDED (what they
    // need is added later); one that cannot be loaded is left out, with a
    // warning. Returns those loaded.
    std::vector<std::shared_ptr<const ElfFile>> add_preloaded(const ElfFile& main,
                                                              std::vector<Check>& checks)
    {
        std::vector<std::shared_ptr<const ElfFile>> loaded;
        for (const auto& name : rules_.preload()) {
            std::string where;
            const Probe probe = find(name, main, {}, where);
            if (!probe.file) {
                checks.push_back({"preload", name, Status::ok,
                                  (probe.stop.empty() ? "not found in " + where : probe.stop) +
                                      ": the loader says it cannot be preloaded, and goes on "
                                      "without it",
                                  ""});
                continue;
            }
            checks.push_back({"preload", name, Status::ok,
                              display(probe.file->path()) + " (/etc/ld.so.preload)", ""});
            by_name_.emplace(name, probe.file);
            if (!probe.file->soname().empty()) by_name_.emplace(probe.file->soname(), probe.file);
            preloaded_.insert(probe.file);
            if (std::find(files_.begin(), files_.end(), probe.file) == files_.end()) {
                files_.push_back(probe.file);
                loaded.push_back(probe.file);
            }
        }
        return loaded;
    }

    std::shared_ptr<const ElfFile> by_name(const std::string& name) const
    {
        const auto it = by_name_.find(name);
        return it == by_name_.end() ? nullptr : it->second;
    }
    const std::vector<std::shared_ptr<const ElfFile>>& files() const { return files_; }
    // Each library found, by the name it was needed under.
    const std::map<std::string, std::shared_ptr<const ElfFile>>& names() const { return by_name_; }
    std::string display(const std::string& path) const
    {
        const auto in = root_.inside(path);
        return in ? *in : path;
    }

private:
    void add_closure(const std::shared_ptr<const ElfFile>& file,
                     const std::vector<const ElfFile*>& chain, bool list,
                     std::vector<Check>& checks)
    {
        struct Item {
            std::shared_ptr<const ElfFile> file;
            std::vector<const ElfFile*> chain;
        };
        std::vector<Item> queue{{file, chain}};
        for (std::size_t i = 0; i < queue.size(); ++i) {
            const Item item = queue[i];
            const bool direct = list && i == 0;
            for (const std::string& name : item.file->needed()) {
                const auto found = needed(name, *item.file, item.chain, direct, checks);
                if (!found) continue;
                if (direct) checks.push_back({"NEEDED", name, Status::ok, describe(found), ""});
                by_name_.emplace(name, found);
                // The loader knows a loaded library by its SONAME too.
                if (!found->soname().empty()) by_name_.emplace(found->soname(), found);
                if (std::find(files_.begin(), files_.end(), found) != files_.end()) continue;
                files_.push_back(found);
                if (found == musl_) continue;
                std::vector<const ElfFile*> below{item.file.get()};
                below.insert(below.end(), item.chain.begin(), item.chain.end());
                queue.push_back({found, below});
            }
        }
    }

    // The library loaded for NAME, a NEEDED of BY; nothing, and a failed
    // check, when the loader does not find it or stops.
    std::shared_ptr<const ElfFile> needed(const std::string& name, const ElfFile& by,
                                          const std::vector<const ElfFile*>& chain, bool direct,
                                          std::vector<Check>& checks) const
    {
        if (auto f = known(name)) return f;
        std::string where;
        const Probe probe = find(name, by, chain, where);
        if (!probe.stop.empty()) {
            checks.push_back(stopped(name, by, direct, probe.stop));
        } else if (!probe.file) {
            checks.push_back(not_found(name, by, chain, direct, where));
        }
        return probe.file;
    }

    std::string describe(const std::shared_ptr<const ElfFile>& f) const
    {
        if (f == musl_) return "musl's loader itself (its C library)";
        return display(f->path()) + (preloaded_.count(f) != 0 ? " (from /etc/ld.so.preload)" : "");
    }
    std::string shown_name(const ElfFile& f) const
    {
        return fs::path(display(f.path())).filename().string();
    }

    // A library already loaded under that name (or musl's C library).
    std::shared_ptr<const ElfFile> known(const std::string& name) const
    {
        if (const auto f = by_name(name)) return f;
        if (musl_ && musl_takes_as_itself(name)) return musl_;
        return nullptr;
    }

    Check stopped(const std::string& name, const ElfFile& by, bool direct,
                  const std::string& stop) const
    {
        return {direct ? "NEEDED" : "NEEDED by " + shown_name(by), name, Status::fail,
                "the loader stops at " + stop, "remove it, or put " + name + " in its place"};
    }

    Check not_found(const std::string& name, const ElfFile& by,
                    const std::vector<const ElfFile*>& chain, bool direct,
                    const std::string& where) const
    {
        Check c{direct ? "NEEDED" : "NEEDED by " + shown_name(by), name, Status::fail,
                "not found in " + where, elsewhere_hint(name, by)};
        // A run path that could not be judged may hold it.
        std::vector<const ElfFile*> all{&by};
        all.insert(all.end(), chain.begin(), chain.end());
        for (const ElfFile* f : all) {
            if (rules_.ignored_run_paths().count(f->path()) != 0) {
                c.detail += "; musl ignores the run path of " + shown_name(*f) +
                            " (it holds a token other than $ORIGIN)";
            }
            const bool origin = rules_.unknown_origins().count(f->path()) != 0;
            if (!origin && rules_.cpu_dependent().count(f->path()) == 0) continue;
            c.status = Status::not_checked;
            c.detail += "; the run path of " + shown_name(*f) + " may hold it, and is not judged";
            c.fix = origin
                        ? "give --as PATH (where " + shown_name(*f) + " is installed in the root)"
                        : "its run path names the CPU ($PLATFORM): judge it on the controller";
        }
        return c;
    }

    // What to do for a library the loader does not find: the cache to
    // remake, or the folder where the root has it to make known.
    std::string elsewhere_hint(const std::string& name, const ElfFile& by) const
    {
        if (auto hint = rules_.conf_hint(name); !hint.empty()) return hint;
        for (const auto& d : rules_.system_dirs()) {
            if (!rules_.glibc() && d.dir.find(' ') != std::string::npos) {
                return rules_.path_file() + " names \"" + d.dir +
                       "\", one folder to musl (a blank is part of a name): split its folders "
                       "with colons or new lines";
            }
        }
        const auto found = root_.locate(name);
        if (found.empty()) return "install " + name + " of this CPU and float ABI in the root";
        if (auto cpu = capability_hint(name, found.front()); !cpu.empty()) return cpu;
        const std::string dir = fs::path(found.front()).parent_path().string();
        const bool by_runpath = std::any_of(files_.begin(), files_.end(), [&](const auto& f) {
            return std::find(f->runpath().begin(), f->runpath().end(), dir) != f->runpath().end();
        });
        std::string out = name + " is in the root at " + found.front() +
                          ", where the loader does not look for " + shown_name(by) + "'s needs";
        if (by_runpath && rules_.glibc())
            out +=
                " (a RUNPATH serves only its own object's NEEDED; an RPATH serves those it loads "
                "too)";
        return out + (rules_.glibc()
                          ? ": add " + dir + " to /etc/ld.so.conf and " + rules_.ldconfig_advice() +
                                ", or move " + name + " to a folder the loader searches"
                          : ": add " + dir + " to " + rules_.path_file() + ", or move " + name +
                                " to a folder it searches");
    }

    // A library only in a capability subfolder this CPU does not search
    // (glibc-hwcaps/x86-64-v3, haswell, ...), with what does.
    std::string capability_hint(const std::string& name, const std::string& path) const
    {
        const std::string sub = capability_subfolder(path);
        if (sub.empty() || !rules_.glibc()) return "";
        const bool hwcaps = sub.find('/') != std::string::npos;
        const LoaderKind& kind = rules_.loader_kind();
        const std::string never =
            hwcaps && !kind.hwcaps()    ? " (never with this root's glibc, older than 2.33)"
            : !hwcaps && !kind.legacy() ? " (never with this root's glibc, 2.37 or later)"
                                        : "";
        return name + " is in the root at " + path +
               ", a subfolder the loader takes libraries from only on a CPU with " +
               sub.substr(sub.rfind('/') + 1) + never + ": put a copy that runs on every CPU of " +
               "the kind in " + path.substr(0, path.find("/" + sub + "/"));
    }

    // The file the loader takes for NAME, trying its lists of folders in
    // order (each folder with the capability subfolders this CPU searches
    // first); a list ends early where glibc's loader cannot open a path
    // for another reason than its absence.
    Probe find(const std::string& name, const ElfFile& object,
               const std::vector<const ElfFile*>& chain, std::string& where) const
    {
        std::vector<std::string> tried;
        std::string skipped;
        if (name.find('/') != std::string::npos) {
            where = name + " (a NEEDED that names its path)";
            auto probe = open(name, skipped);
            if (!skipped.empty()) where += "; " + skipped;
            return probe;
        }
        int ended = 0;  // the list that ended
        for (const auto& d : rules_.path_dirs(object, chain)) {
            if (d.list == ended) continue;
            tried.push_back(d.dir + " (" + d.why + ")");
            auto probe = in_dir(d.dir, name, skipped);
            if (probe.ends()) return probe;
            if (!probe.ended.empty()) ended = d.list;
        }
        if (rules_.glibc()) {
            if (!rules_.cache_stop().empty()) return {nullptr, rules_.cache_stop(), ""};
            const auto cached = rules_.cached(name);
            tried.push_back(!rules_.has_cache() ? "/etc/ld.so.cache (the root has none)"
                            : cached            ? "/etc/ld.so.cache (" + *cached + ")"
                                                : "/etc/ld.so.cache");
            if (cached) {
                if (auto probe = open(*cached, skipped); probe.ends()) return probe;
            }
        }
        std::string system;
        for (const auto& d : rules_.system_dirs()) {
            system += (system.empty() ? "" : ":") + d.dir;
            auto probe = in_dir(d.dir, name, skipped);
            if (probe.ends()) return probe;
            if (!probe.ended.empty()) break;
        }
        tried.push_back(!system.empty()  ? system
                        : rules_.glibc() ? std::string("no system folder")
                                         : rules_.path_file() + ", which names no folder");
        where = list_some(tried, 6) + (skipped.empty() ? "" : "; " + skipped);
        return {};
    }

    // NAME in DIR, each subfolder this CPU searches first: glibc passes by
    // one it cannot open, but a failure at DIR itself ends the list.
    Probe in_dir(const std::string& dir, const std::string& name, std::string& skipped) const
    {
        Probe last;
        for (const auto& sub : rules_.subfolders()) {
            last = open(dir + sub + "/" + name, skipped);
            if (last.ends()) return last;
        }
        if (!last.ended.empty()) {
            skipped += std::string(skipped.empty() ? "" : ", ") + last.ended +
                       ": the loader searches no further folder of that list";
        }
        return last;
    }

    Probe open(const std::string& path, std::string& skipped) const
    {
        RootFs::Missing missing;
        const auto file = root_.find(path, &missing);
        if (!file && missing.error != 0 && missing.error != ENOENT) {
            const std::string why =
                path + (missing.loop ? ", a loop of symbolic links"
                                     : ": " + std::string(std::strerror(missing.error)));
            // musl's loader searches no further; glibc's ends this list.
            if (!rules_.glibc()) return {nullptr, why, ""};
            return {nullptr, "", why};
        }
        if (!file) {
            if (const auto to = root_.dangling(path); !to.empty()) {
                skipped += std::string(skipped.empty() ? "" : ", ") + path + " is a link to " + to +
                           ", which the root does not have";
            }
            return {};
        }
        std::error_code ec;
        const auto type = fs::status(*file, ec).type();
        if (type == fs::file_type::directory) return {nullptr, path + ", a folder", ""};
        if (type == fs::file_type::fifo) {
            return {nullptr, path + ", a FIFO: the loader would wait on it for ever", ""};
        }
        if (type != fs::file_type::regular) return {nullptr, path + ", not a regular file", ""};
        try {
            auto f = elf_files_.get(*file);
            if (f->kind().loads_with(kind_)) return {f, "", ""};
            return other_kind(path, f->kind(), skipped);
        } catch (const ElfDamaged& e) {
            // The header is read first: one of another kind is passed by.
            if (!e.kind.loads_with(kind_)) return other_kind(path, e.kind, skipped);
            return {nullptr, path + std::string(e.what()).substr(file->size()), ""};
        } catch (const ElfError& e) {
            const std::string why = e.what();
            const auto colon = why.find(": ", why.rfind(fs::path(*file).filename().string()));
            return {nullptr,
                    path + (colon == std::string::npos ? ": not a library" : why.substr(colon)),
                    ""};
        }
    }

    // A file of another CPU or class: glibc's loader passes it by, musl's
    // takes the first file of the name it can open.
    Probe other_kind(const std::string& path, const ElfKind& kind, std::string& skipped) const
    {
        if (!rules_.glibc()) {
            return {
                nullptr,
                path + ", " + kind.describe() + ": musl's loader takes the first file of the name",
                ""};
        }
        skipped += std::string(skipped.empty() ? "" : ", ") + "skipped " + path + " (" +
                   kind.describe() + ")";
        return {};
    }

    const RootFs& root_;
    const LoaderRules& rules_;
    ElfKind kind_;
    std::shared_ptr<const ElfFile> musl_;
    ElfFiles& elf_files_;
    std::vector<std::shared_ptr<const ElfFile>> files_;
    std::map<std::string, std::shared_ptr<const ElfFile>> by_name_;
    std::set<std::shared_ptr<const ElfFile>> preloaded_;
};

// A file found under a library's name that says it is another library.
std::string another_library(const std::string& name, const ElfFile& provider)
{
    if (provider.soname().empty() || provider.soname() == name) return "";
    return " (its SONAME is " + provider.soname() + ": another library under " + name + "'s name)";
}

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

// Unversioned imports: the host's classes, get_ttime and JsonCpp, defined
// by the host executable or a library loaded with it.
// What to do when the host does not define what the plug-in imports: a
// host of the other string ABI (only when it defines those very names in
// the other ABI), a host that exports none of its own members (a MIPS
// executable without -rdynamic still exports the constructors and
// destructors its GOT holds, so those do not count), a host without
// JsonCpp, or another host altogether.
// "A::B::f(int) const" as {"A::B", "f"}; a name without a scope as {"", name}.
std::pair<std::string, std::string> split_member(const std::string& name)
{
    const std::string head = name.substr(0, name.find('('));
    const auto scope = head.rfind("::");
    if (scope == std::string::npos) return {"", head};
    return {head.substr(0, scope), head.substr(scope + 2)};
}

// Which build to use for a host of the other string ABI, when one is built.
std::string string_abi_advice(bool library_cxx11, const std::string& flavour)
{
    const std::string other = library_cxx11 ? old_abi_name(flavour) : cxx11_name(flavour);
    const char* host_abi = library_cxx11 ? "the old string ABI" : "the C++11 string ABI";
    if (std::find(kFlavours.begin(), kFlavours.end(), other) == kFlavours.end()) {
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

std::string flavour_of(const ElfFile& library)
{
    std::string out = library.kind().machine == EM_X86_64 ? "x86_64"
                      : library.kind().machine == EM_MIPS
                          ? (library.kind().data == ELFDATA2LSB ? "mipsel" : "mips")
                          : "machine" + std::to_string(library.kind().machine);
    if (library.kind().float_abi == FloatAbi::soft) out += "-softfloat";
    out += libc_of(library) == Libc::musl ? "-musl" : "-glibc";
    const bool cxx11 = std::any_of(library.symbols().begin(), library.symbols().end(),
                                   [](const DynamicSymbol& s) { return uses_cxx11_abi(s.name); });
    if (!cxx11) out += "-oldabi";
    return out;
}

LoaderPlan loader_plan(const RootFs& root, const std::string& library)
{
    const ElfFile lib(library);
    const LoaderRow* row = row_of(lib);
    LoaderPlan plan;
    if (row == nullptr || !root.find(row->loader)) return plan;
    plan.loader = row->loader;
    // The folders the root's loader searches of its own.
    const LoaderRules rules(root, row->libc, row->loader, lib.kind());
    for (const auto& d : rules.system_dirs()) plan.library_dirs.push_back(d.dir);
    plan.qemu = row->machine != EM_X86_64;
    plan.soft_float = lib.kind().float_abi == FloatAbi::soft;
    return plan;
}

// Where the root has a file of the loader's name, when not where programs
// name it (a root copied without its /lib64/ld-linux-x86-64.so.2 link);
// "" when it has none.
std::string loader_elsewhere(const RootFs& root, const std::string& loader)
{
    for (const auto& path : root.locate(fs::path(loader).filename().string())) {
        if (path != loader) return path;
    }
    return "";
}

std::string link_advice(const RootFs& root, const std::string& loader, const std::string& found)
{
    const std::string at = root.extracted() ? "ROOT" : root.given();
    return "make the link programs name: mkdir -p " + at + fs::path(loader).parent_path().string() +
           " && ln -s " + found + " " + at + loader +
           (root.extracted() ? " (ROOT being " + root.named() + ")" : "");
}

// Why no flavour fits: the loaders the root has (none: it may be no root at
// all, a root without the link to its loader, or a tar whose files sit
// under one folder).
std::string no_flavour(const RootFs& root)
{
    std::vector<std::string> loaders;
    for (const char* dir : {"/lib", "/lib64"}) {
        const auto in = root.find(dir);
        std::error_code ec;
        for (fs::directory_iterator e(in.value_or(""), ec), end; !ec && e != end; e.increment(ec)) {
            const std::string name = e->path().filename().string();
            if (name.rfind("ld-", 0) == 0 || name == "ld.so.1") {
                loaders.push_back(std::string(dir) + "/" + name);
            }
        }
    }
    if (loaders.empty()) {
        // A copy or a tar of the root's folder rather than of its contents:
        // one folder at the top that holds lib/.
        std::vector<std::string> top;
        std::error_code ec;
        for (fs::directory_iterator e(root.folder(), ec), end; !ec && e != end; e.increment(ec)) {
            top.push_back(e->path().filename().string());
        }
        if (top.size() == 1 && root.find("/" + top.front() + "/lib")) {
            return "no loader at the top of this root, but one folder, " + top.front() +
                   "/, that holds lib/: give " +
                   (root.named().rfind("the unpacked ", 0) == 0
                        ? "a tar of that folder's contents"
                        : root.named() + "/" + top.front()) +
                   " as the root";
        }
        for (const auto& row : kLoaders) {
            if (const auto found = loader_elsewhere(root, row.loader); !found.empty()) {
                return std::string("no loader where programs name it: ") + row.loader +
                       " is missing, though the root has " + found + ": " +
                       link_advice(root, row.loader, found);
            }
        }
        return "no loader in this root (no ld*.so* in /lib or /lib64): is it a controller's "
               "root filesystem, with lib/ and usr/ at its top?";
    }
    std::sort(loaders.begin(), loaders.end());
    return "no flavour is built for this root's loader (" + list_some(loaders, 3) +
           "): build the plug-in with a toolchain of the root's CPU and C library, as "
           "docs/controller.md (\"Building for the controller\") shows";
}

namespace {

// A glibc build under musl's loader: the musl flavour of the library's
// CPU and float ABI to prefer, or what to do when none is built.
std::string musl_advice(const ElfFile& lib)
{
    for (const auto& row : kLoaders) {
        if (row.machine == lib.kind().machine && row.libc == Libc::musl &&
            same_float(row.float_abi, lib.kind().float_abi) &&
            std::find(kFlavours.begin(), kFlavours.end(), row.flavour) != kFlavours.end()) {
            return std::string(
                       "glibc's and musl's C libraries differ in more than names: "
                       "prefer vx40-") +
                   row.flavour;
        }
    }
    const std::string flavour = flavour_of(lib);
    return "glibc's and musl's C libraries differ in more than names, and no flavour is built "
           "for musl on " +
           flavour.substr(0, flavour.find("-glibc")) +
           ": build the plug-in with a musl toolchain of this CPU, as docs/controller.md "
           "(\"Building for the controller\") shows for MIPS";
}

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

// One CPU's judgement: the checks of the closure and the files it takes.
struct Judged {
    std::string cpu;
    std::vector<Check> checks;
    std::map<std::string, std::string> loaded;
    bool loads() const
    {
        return std::none_of(checks.begin(), checks.end(), [](const Check& c) {
            return c.status == Status::fail ||
                   (c.status == Status::not_checked && c.name.find("NEEDED") != std::string::npos);
        });
    }
    std::string first_failure() const
    {
        for (const auto& c : checks) {
            if (c.status == Status::fail) return c.name + " " + c.subject + ": " + c.detail;
        }
        return "";
    }
};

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

// Whether two files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b)
{
    std::error_code ec;
    if (fs::equivalent(a, b, ec)) return true;
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

// The files one CPU takes other than those of the reference, each said
// as a copy of the reference's when it holds the same bytes.
std::string files_taken(const RootFs& root, const Judged& j, const Judged& reference)
{
    std::string out;
    for (const auto& [name, path] : j.loaded) {
        const auto ref = reference.loaded.find(name);
        if (ref != reference.loaded.end() && ref->second == path) continue;
        const auto shown = [&root](const std::string& p) { return root.inside(p).value_or(p); };
        out += (out.empty() ? "" : "; ") + name + " from " + shown(path);
        if (ref != reference.loaded.end() && same_bytes(path, ref->second)) {
            out += " (the same bytes as " + shown(ref->second) + ")";
        }
    }
    return out.empty() ? "the same files" : out;
}

// One group of CPUs alike as a "CPU" row; REF the CPU whose checks are shown.
Check cpu_row(const RootFs& root, const Judged& j, const Judged& ref, const std::string& cpus,
              bool mixed)
{
    if (j.loads()) {
        return {"CPU", cpus, Status::ok,
                "will load: " +
                    (&j == &ref ? std::string("the files above") : files_taken(root, j, ref)),
                ""};
    }
    if (&j == &ref) return {"CPU", cpus, Status::fail, "will not load: the checks above", ""};
    const auto failed = std::find_if(j.checks.begin(), j.checks.end(),
                                     [](const Check& c) { return c.status == Status::fail; });
    const std::string why =
        failed == j.checks.end() ? "a library is \"not checked\"" : j.first_failure();
    return {"CPU", cpus, mixed ? Status::not_checked : Status::fail,
            (mixed ? "will not load on such a CPU: " : "will not load either: ") + why,
            failed == j.checks.end() ? "" : failed->fix};
}

// The CPUs judged as the verdict's checks: those of one CPU (the first
// that loads), and where CPUs differ in what they take, a "CPU" row for
// each group of CPUs alike: a load where some load and others do not is
// not known until the controller's CPU is.
void merge_cpus(const RootFs& root, const std::vector<Judged>& judged, bool named, Verdict& v)
{
    std::vector<std::vector<const Judged*>> groups;
    for (const auto& j : judged) {
        const auto alike = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
            return g.front()->loaded == j.loaded && g.front()->loads() == j.loads() &&
                   g.front()->first_failure() == j.first_failure();
        });
        if (alike == groups.end()) {
            groups.push_back({&j});
        } else {
            alike->push_back(&j);
        }
    }
    const auto loading = std::find_if(groups.begin(), groups.end(),
                                      [](const auto& g) { return g.front()->loads(); });
    const Judged& ref = *(loading != groups.end() ? *loading : groups.front()).front();
    v.checks.insert(v.checks.end(), ref.checks.begin(), ref.checks.end());
    v.loaded = ref.loaded;
    if (named && judged.size() == 1 && !judged.front().cpu.empty()) {
        v.checks.push_back({"CPU", judged.front().cpu, Status::ok, "as --cpu names it", ""});
    }
    if (groups.size() == 1) return;
    const bool mixed =
        loading != groups.end() && std::any_of(groups.begin(), groups.end(),
                                               [](const auto& g) { return !g.front()->loads(); });
    for (const auto& g : groups) {
        std::string cpus;
        for (const Judged* j : g) {
            cpus += (cpus.empty() ? "" : "; ") + j->cpu;
            v.cpus.push_back({j->cpu, j->loads()});
        }
        v.checks.push_back(cpu_row(root, *g.front(), ref, cpus, mixed));
    }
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
