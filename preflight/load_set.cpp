/*
 * Builds the set of files a process loads, in load order, together with the name table the loader
 * uses to reuse a library it has already loaded. add and add_preloaded append to files_ and
 * register names. add_closure walks the NEEDED entries breadth first with a queue, resolving each
 * name through known (loaded names, or musl's reserved ones) before falling back to a
 * LibrarySearch. A failure becomes a check from stopped or not_found, whose hints come from
 * elsewhere_hint and capability_hint. by_name_ only emplaces, so the first file registered under a
 * name wins: registering the loader and the preloads before add makes their files answer later
 * NEEDED of those names.
 */
#include "load_set.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "cpu_class.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

// musl's loader is its C library, and takes these names as itself
// (libc.so.6, libm.so.6 ...): a library built for glibc names them so.
bool musl_takes_as_itself(const std::string& needed)
{
    // Prefixes that follow "lib": "libm.so.6" matches "m.", while "libmagic.so" does not, because
    // the dot must come right after the letter.
    static constexpr std::array kReserved{"c.", "pthread.", "rt.", "m.", "dl.", "util.", "xnet."};
    // The rfind test guarantees at least three characters, so comparing from position 3 stays in
    // range.
    return needed.rfind("lib", 0) == 0 &&
           std::any_of(kReserved.begin(), kReserved.end(), [&](const char* r) {
               return needed.compare(3, std::char_traits<char>::length(r), r) == 0;
           });
}

}  // namespace

void LoadSet::add(const std::shared_ptr<const ElfFile>& file,
                  const std::vector<const ElfFile*>& chain, bool list, std::vector<Check>& checks)
{
    // FILE is appended only once, but its NEEDED are resolved again on every call.
    if (std::find(files_.begin(), files_.end(), file) == files_.end()) files_.push_back(file);
    add_closure(file, chain, list, checks);
}

void LoadSet::add_loader(const std::shared_ptr<const ElfFile>& loader, const std::string& path)
{
    // Registered under its file name and its SONAME; emplace leaves any earlier entry for either
    // name in place.
    by_name_.emplace(fs::path(path).filename().string(), loader);
    if (!loader->soname().empty()) by_name_.emplace(loader->soname(), loader);
}

std::vector<std::shared_ptr<const ElfFile>> LoadSet::add_preloaded(const ElfFile& main,
                                                                   std::vector<Check>& checks)
{
    std::vector<std::shared_ptr<const ElfFile>> loaded;
    for (const auto& name : rules_.preload()) {
        std::string where;
        const Probe probe = search_.find(name, main, {}, where);
        if (!probe.file) {
            // A preload that is not found is recorded with ok status, since the loader goes on
            // without it; nothing is registered for it.
            checks.push_back({"preload", name, Status::ok,
                              (probe.stop.empty() ? "not found in " + where : probe.stop) +
                                  ": the loader says it cannot be preloaded, and goes on "
                                  "without it",
                              ""});
            continue;
        }
        checks.push_back({"preload", name, Status::ok,
                          display(probe.file->path()) + " (/etc/ld.so.preload)", ""});
        // Registered under the preload name and its SONAME, so a later NEEDED of either reuses it
        // instead of searching.
        by_name_.emplace(name, probe.file);
        if (!probe.file->soname().empty()) by_name_.emplace(probe.file->soname(), probe.file);
        preloaded_.insert(probe.file);
        // Only files not already in the set are returned, and their NEEDED are not walked here.
        if (std::find(files_.begin(), files_.end(), probe.file) == files_.end()) {
            files_.push_back(probe.file);
            loaded.push_back(probe.file);
        }
    }
    return loaded;
}

std::shared_ptr<const ElfFile> LoadSet::by_name(const std::string& name) const
{
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

std::string LoadSet::display(const std::string& path) const
{
    const auto in = root_.inside(path);
    return in ? *in : path;
}

void LoadSet::add_closure(const std::shared_ptr<const ElfFile>& file,
                          const std::vector<const ElfFile*>& chain, bool list,
                          std::vector<Check>& checks)
{
    struct Item {
        std::shared_ptr<const ElfFile> file;
        std::vector<const ElfFile*> chain;
    };
    // Each item carries the chain that loaded it, nearest first; the queue grows while it is read,
    // so it is indexed rather than iterated.
    std::vector<Item> queue{{file, chain}};
    for (std::size_t i = 0; i < queue.size(); ++i) {
        // Copied, not referenced: push_back below may reallocate the queue and leave a reference
        // dangling.
        const Item item = queue[i];
        // Only the first item's NEEDED are listed, and only when LIST is set; failures deeper down
        // are still reported through needed.
        const bool direct = list && i == 0;
        for (const std::string& name : item.file->needed()) {
            const auto found = needed(name, *item.file, item.chain, direct, checks);
            if (!found) continue;
            if (direct) checks.push_back({"NEEDED", name, Status::ok, describe(found), ""});
            // Registering the name makes a later NEEDED of it resolve through known, without a
            // search.
            by_name_.emplace(name, found);
            // The loader knows a loaded library by its SONAME too.
            if (!found->soname().empty()) by_name_.emplace(found->soname(), found);
            // A file already in the set is not walked again, which also ends cycles of NEEDED.
            if (std::find(files_.begin(), files_.end(), found) != files_.end()) continue;
            files_.push_back(found);
            // musl's loader is its C library, so its own NEEDED are not followed.
            if (found == musl_) continue;
            // The child's chain is the current file followed by the current chain: for add(host,
            // {}) with host needing A and A needing B, B's chain is A, host.
            std::vector<const ElfFile*> below{item.file.get()};
            below.insert(below.end(), item.chain.begin(), item.chain.end());
            queue.push_back({found, below});
        }
    }
}

std::shared_ptr<const ElfFile> LoadSet::needed(const std::string& name, const ElfFile& by,
                                               const std::vector<const ElfFile*>& chain,
                                               bool direct, std::vector<Check>& checks) const
{
    // A failed name is never registered, so each object that needs it searches again and adds its
    // own failed check.
    if (auto f = known(name)) return f;
    std::string where;
    const Probe probe = search_.find(name, by, chain, where);
    if (!probe.stop.empty()) {
        checks.push_back(stopped(name, by, direct, probe.stop));
    } else if (!probe.file) {
        checks.push_back(not_found(name, by, chain, direct, where));
    }
    return probe.file;
}

std::string LoadSet::describe(const std::shared_ptr<const ElfFile>& f) const
{
    if (f == musl_) return "musl's loader itself (its C library)";
    return display(f->path()) + (preloaded_.count(f) != 0 ? " (from /etc/ld.so.preload)" : "");
}

std::string LoadSet::shown_name(const ElfFile& f) const
{
    return fs::path(display(f.path())).filename().string();
}

std::shared_ptr<const ElfFile> LoadSet::known(const std::string& name) const
{
    if (const auto f = by_name(name)) return f;
    // The table is consulted first, so a file registered under libm.so.6 wins over musl's taking
    // that name as itself.
    if (musl_ && musl_takes_as_itself(name)) return musl_;
    return nullptr;
}

Check LoadSet::stopped(const std::string& name, const ElfFile& by, bool direct,
                       const std::string& stop) const
{
    // Labelled NEEDED for the listed file's own needs and "NEEDED by" the needing file deeper in,
    // so the row shows which file needs the library.
    return {direct ? "NEEDED" : "NEEDED by " + shown_name(by), name, Status::fail,
            "the loader stops at " + stop, "remove it, or put " + name + " in its place"};
}

Check LoadSet::not_found(const std::string& name, const ElfFile& by,
                         const std::vector<const ElfFile*>& chain, bool direct,
                         const std::string& where) const
{
    Check c{direct ? "NEEDED" : "NEEDED by " + shown_name(by), name, Status::fail,
            "not found in " + where, elsewhere_hint(name, by)};
    // A run path that could not be judged may hold it.
    std::vector<const ElfFile*> all{&by};
    all.insert(all.end(), chain.begin(), chain.end());
    // BY and every object above it are examined, since a run path anywhere up the chain could
    // serve this search. Each matching object adds its note, a judged-unknown run path turns the
    // status to not_checked, and the fix is that of the last such object.
    for (const ElfFile* f : all) {
        if (rules_.ignored_run_paths().count(f->path()) != 0) {
            c.detail += "; musl ignores the run path of " + shown_name(*f) +
                        " (it holds a token other than $ORIGIN)";
        }
        const bool origin = rules_.unknown_origins().count(f->path()) != 0;
        if (!origin && rules_.cpu_dependent().count(f->path()) == 0) continue;
        c.status = Status::not_checked;
        c.detail += "; the run path of " + shown_name(*f) + " may hold it, and is not judged";
        c.fix = origin ? "give --as PATH (where " + shown_name(*f) + " is installed in the root)"
                       : "its run path names the CPU ($PLATFORM): judge it on the controller";
    }
    return c;
}

std::string LoadSet::elsewhere_hint(const std::string& name, const ElfFile& by) const
{
    // The first hint that applies wins, in this order: the rules' configuration hint, a musl
    // folder name holding a blank, absence from the root, a capability subfolder, then where the
    // root keeps the library.
    if (auto hint = rules_.conf_hint(name); !hint.empty()) return hint;
    for (const auto& d : rules_.system_dirs()) {
        if (!rules_.glibc() && d.dir.find(' ') != std::string::npos) {
            return rules_.path_file() + " names \"" + d.dir +
                   "\", one folder to musl (a blank is part of a name): split its folders "
                   "with colons or new lines";
        }
    }
    const auto found = root_.locate(name);
    // Only the first location locate returns is used for the rest of the hint.
    if (found.empty()) return "install " + name + " of this CPU and float ABI in the root";
    if (auto cpu = capability_hint(name, found.front()); !cpu.empty()) return cpu;
    const std::string dir = fs::path(found.front()).parent_path().string();
    // Tests whether any loaded file's run path names that exact folder; for glibc this adds the
    // RUNPATH note.
    const bool by_runpath = std::any_of(files_.begin(), files_.end(), [&](const auto& f) {
        return std::find(f->runpath().begin(), f->runpath().end(), dir) != f->runpath().end();
    });
    const auto& searched = rules_.system_dirs();
    if (rules_.glibc() && std::any_of(searched.begin(), searched.end(),
                                      [&](const auto& d) { return d.dir == dir; })) {
        // Its folder is searched: something before it ended that search.
        return name + " is in the root at " + found.front() +
               ", a folder the loader searches, but a path before it ends that search (a loop of "
               "links, or a path it cannot open: named in this row): remove what ends it, or make "
               "it lead to " +
               found.front();
    }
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

std::string LoadSet::capability_hint(const std::string& name, const std::string& path) const
{
    // A slash in the subfolder marks the glibc-hwcaps kind (glibc-hwcaps/x86-64-v3), and no slash
    // a legacy one (haswell); musl gets no capability hint.
    const std::string sub = capability_subfolder(path);
    if (sub.empty() || !rules_.glibc()) return "";
    const bool hwcaps = sub.find('/') != std::string::npos;
    const LoaderKind& kind = rules_.loader_kind();
    // Added when the root's loader never searches that kind: glibc-hwcaps folders need hwcaps
    // support, legacy folders need legacy support.
    const std::string never =
        hwcaps && !kind.hwcaps()    ? " (never with this root's glibc, older than 2.33)"
        : !hwcaps && !kind.legacy() ? " (never with this root's glibc, 2.37 or later)"
                                    : "";
    // The rfind step gives "x86-64-v3" from "glibc-hwcaps/x86-64-v3", and all of "haswell" because
    // npos plus one is 0; the folder to use is PATH up to "/SUB/", e.g. /usr/lib for
    // /usr/lib/glibc-hwcaps/x86-64-v3/libz.so.1.
    return name + " is in the root at " + path +
           ", a subfolder the loader takes libraries from only on a CPU with " +
           sub.substr(sub.rfind('/') + 1) + never + ": put a copy that runs on every CPU of " +
           "the kind in " + path.substr(0, path.find("/" + sub + "/"));
}

}  // namespace preflight
