// The files the loader brings in for the host and the library, each found
// once, in the order it loads them (breadth first, as the loader does),
// each found by the root loader's own rules; a library not found, anywhere
// in the closure, is a failed check naming what needs it and what to do.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "checks.h"
#include "library_search.h"

namespace preflight {

class LoadSet {
public:
    // MUSL: the loader file when it is musl's, which is also the C library.
    LoadSet(const RootFs& root, const LoaderRules& rules, const ElfKind& kind,
            std::shared_ptr<const ElfFile> musl, ElfFiles& files)
        : root_(root), rules_(rules), musl_(std::move(musl)), search_(root, rules, kind, files)
    {
    }

    // Adds FILE, loaded by CHAIN (nearest first), and everything it needs.
    // The NEEDED of FILE itself are listed as checks when LIST is set.
    void add(const std::shared_ptr<const ElfFile>& file, const std::vector<const ElfFile*>& chain,
             bool list, std::vector<Check>& checks);
    // The loader is in every process before anything is loaded: a NEEDED
    // of its name (libc's of ld-linux-x86-64.so.2) is the loader itself.
    void add_loader(const std::shared_ptr<const ElfFile>& loader, const std::string& path);
    // glibc: the libraries /etc/ld.so.preload names, found as a NEEDED of
    // the main program (MAIN) is and loaded before any NEEDED (what they
    // need is added later); one that cannot be loaded is left out, with a
    // warning. Returns those loaded.
    std::vector<std::shared_ptr<const ElfFile>> add_preloaded(const ElfFile& main,
                                                              std::vector<Check>& checks);

    std::shared_ptr<const ElfFile> by_name(const std::string& name) const;
    const std::vector<std::shared_ptr<const ElfFile>>& files() const { return files_; }
    // Each library found, by the name it was needed under.
    const std::map<std::string, std::shared_ptr<const ElfFile>>& names() const { return by_name_; }
    // A file's path in the root, or as it is when it is outside.
    std::string display(const std::string& path) const;

private:
    void add_closure(const std::shared_ptr<const ElfFile>& file,
                     const std::vector<const ElfFile*>& chain, bool list,
                     std::vector<Check>& checks);
    // The library loaded for NAME, a NEEDED of BY; nothing, and a failed
    // check, when the loader does not find it or stops.
    std::shared_ptr<const ElfFile> needed(const std::string& name, const ElfFile& by,
                                          const std::vector<const ElfFile*>& chain, bool direct,
                                          std::vector<Check>& checks) const;
    // A library already loaded under that name (or musl's C library).
    std::shared_ptr<const ElfFile> known(const std::string& name) const;
    std::string describe(const std::shared_ptr<const ElfFile>& f) const;
    std::string shown_name(const ElfFile& f) const;
    Check stopped(const std::string& name, const ElfFile& by, bool direct,
                  const std::string& stop) const;
    Check not_found(const std::string& name, const ElfFile& by,
                    const std::vector<const ElfFile*>& chain, bool direct,
                    const std::string& where) const;
    // What to do for a library the loader does not find: the cache to
    // remake, or the folder where the root has it to make known.
    std::string elsewhere_hint(const std::string& name, const ElfFile& by) const;
    // A library only in a capability subfolder this CPU does not search
    // (glibc-hwcaps/x86-64-v3, haswell, ...), with what does.
    std::string capability_hint(const std::string& name, const std::string& path) const;

    const RootFs& root_;
    const LoaderRules& rules_;
    std::shared_ptr<const ElfFile> musl_;
    LibrarySearch search_;
    std::vector<std::shared_ptr<const ElfFile>> files_;
    std::map<std::string, std::shared_ptr<const ElfFile>> by_name_;
    std::set<std::shared_ptr<const ElfFile>> preloaded_;
};

}  // namespace preflight
