// Where the root's own loader looks for a library an object needs, in its
// order: glibc's RPATH of the object and of the objects that loaded it (when
// the object has no RUNPATH), its RUNPATH, /etc/ld.so.cache, then the
// system folders built into the loader; musl's RUNPATH or RPATH of the
// object and of those that loaded it, then its path file or its default.
// $ORIGIN (and glibc's $LIB) expanded; in each folder, glibc searches the
// capability subfolders of the CPU judged first. glibc's loader also loads
// what /etc/ld.so.preload names before anything else. /etc/ld.so.conf is
// never searched: it only explains a library the cache does not know.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cpu_class.h"
#include "elf_file.h"
#include "ld_cache.h"
#include "root_fs.h"

namespace preflight {

// One folder to search, with the reason it is searched ("RUNPATH of X"),
// and the list it is part of: glibc's loader ends a list at a file it
// cannot open for another reason than its absence (a loop of links) and
// goes on with the next list.
struct SearchDir {
    std::string dir;
    std::string why;
    int list = 0;
};

class LoaderRules {
public:
    // LOADER: the loader's path inside ROOT; KIND: the objects' kind.
    LoaderRules(const RootFs& root, Libc libc, const std::string& loader, const ElfKind& kind);

    // The folders searched for a NEEDED of OBJECT before the cache, CHAIN
    // being the objects that loaded it, nearest first (the executable last).
    std::vector<SearchDir> path_dirs(const ElfFile& object,
                                     const std::vector<const ElfFile*>& chain) const;
    // glibc: the cache's file for NAME on the CPU set_cpu() named;
    // nothing for musl, without a cache, or when the cache does not know NAME.
    std::optional<std::string> cached(const std::string& name) const;
    // glibc: the loader's built-in folders; musl: its path file's or its default.
    const std::vector<SearchDir>& system_dirs() const { return system_; }
    // Why a library that is in a folder of /etc/ld.so.conf was not found
    // there (no cache, one older than the configuration, one of another
    // CPU's ldconfig), with how to make the cache; empty when NAME is in none of them.
    std::string conf_hint(const std::string& name) const;
    // How to make the root's cache: ldconfig -r ROOT, or for a root of
    // another CPU its own ldconfig under qemu-user.
    std::string ldconfig_advice() const;
    bool glibc() const { return libc_ == Libc::glibc; }
    // OUTSIDE (a file of this machine) is installed at INSIDE in the root.
    void place(const std::string& outside, const std::string& inside) { placed_[outside] = inside; }
    // The objects whose $ORIGIN could not be known (outside the root, not placed).
    const std::set<std::string>& unknown_origins() const { return unknown_origins_; }
    // The objects with $PLATFORM in a run path (the CPU's name: not judged).
    const std::set<std::string>& cpu_dependent() const { return cpu_dependent_; }
    // musl: the objects whose whole run path it ignores (a token other
    // than $ORIGIN in it).
    const std::set<std::string>& ignored_run_paths() const { return ignored_; }
    bool has_cache() const { return cache_.has_value(); }
    // musl's path file (/etc/ld-musl-ARCH.path).
    const std::string& path_file() const { return path_file_; }
    // The CPU judged: the subfolders searched and the cache's entries taken.
    void set_cpu(const CpuClass& cpu);
    const LoaderKind& loader_kind() const { return loader_kind_; }
    // The subfolders of each folder searched first on that CPU (glibc:
    // glibc-hwcaps/x86-64-v3, tls, haswell, x86_64, ...), most specific
    // first, "" last.
    const std::vector<std::string>& subfolders() const { return subfolders_; }
    // glibc: the libraries /etc/ld.so.preload names, loaded before any
    // other (musl reads no such file).
    const std::vector<std::string>& preload() const { return preload_; }
    // Where the loader stops: a FIFO for its cache, when it first looks
    // there, or for its preload file, before anything is loaded (it would
    // wait on either for ever); empty when it does not.
    const std::string& cache_stop() const { return cache_stop_; }
    const std::string& preload_stop() const { return preload_stop_; }

private:
    std::vector<std::string> expanded(const ElfFile& object,
                                      const std::vector<std::string>& list) const;
    void read_cache(const RootFs& root, const ElfKind& kind);
    void read_preload(const RootFs& root);

    const RootFs& root_;
    Libc libc_;
    ElfKind kind_;
    LoaderKind loader_kind_;
    std::string lib_;  // glibc's $LIB: the first system folder without its leading "/"
    std::vector<SearchDir> system_;
    std::vector<std::string> subfolders_{""};
    CpuClass cpu_;
    std::optional<LdCache> cache_;
    std::string path_file_;
    std::string cache_stop_;
    std::string preload_stop_;
    bool cache_older_ = false;  // than /etc/ld.so.conf or a file it includes
    std::vector<std::string> conf_dirs_;
    std::vector<std::string> preload_;
    std::map<std::string, std::string> placed_;
    mutable std::set<std::string> unknown_origins_;
    mutable std::set<std::string> cpu_dependent_;
    mutable std::set<std::string> ignored_;
};

}  // namespace preflight
