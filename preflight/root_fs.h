// A controller's root filesystem, a folder or a tar of one: paths inside it
// resolved as the controller would (symbolic links followed within the
// root), and the folders its loader searches for libraries.
#pragma once

#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace preflight {

// Bad input: a root that is neither a folder nor a readable tar.
// A stop signal (SIGINT, SIGTERM, SIGHUP) once catch_stop_signals() ran:
// a tar's unpacking stops at once, and its temporary folder is removed.
extern volatile std::sig_atomic_t g_stop_signal;
void catch_stop_signals();
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped by a signal") {}
};

struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Libc { glibc, musl };

class RootFs {
public:
    // A folder is used in place; a tar is unpacked into a temporary folder
    // (nothing outside it is written, no link or device made), removed when
    // this object goes.
    explicit RootFs(const std::string& path);
    RootFs(const RootFs&) = delete;
    RootFs& operator=(const RootFs&) = delete;
    ~RootFs();

    // The file that PATH (absolute, inside the root) names, symbolic links
    // followed within the root; nothing when it does not exist.
    std::optional<std::string> find(const std::string& path) const;
    // As find(), and whether the path is a loop of symbolic links (the
    // loader stops there).
    struct Missing {
        bool loop = false;
        int error = 0;  // what open() would fail with: ENOENT, ENOTDIR, ELOOP, ...
    };
    std::optional<std::string> find(const std::string& path, Missing* missing) const;
    // Where files named NAME are in the root (paths inside it, at most
    // three), from a walk of at most a few hundred thousand entries that
    // follows no link.
    std::vector<std::string> locate(const std::string& name) const;
    // Where PATH, a symbolic link to nothing in the root, leads; empty when
    // it is no such link.
    std::string dangling(const std::string& path) const;
    // Where the outside file PATH is inside this root, when it is inside
    // (the host given as a path in the root folder).
    std::optional<std::string> inside(const std::string& outside_path) const;
    // The folders musl's loader searches: those of its path file
    // (/etc/ld-musl-ARCH.path), or its default when the root has none.
    std::vector<std::string> musl_dirs(const std::string& path_file) const;
    // The folders /etc/ld.so.conf names (and what it includes), and the
    // configuration files read (FILES, outside paths).
    std::vector<std::string> ld_so_conf(std::set<std::string>& files) const;
    // A regular file's first LIMIT bytes (PATH outside the root, as find()
    // gives it); nothing for a device, a FIFO or a folder.
    static std::optional<std::string> read_regular(const std::string& path, std::size_t limit);
    const std::string& folder() const { return folder_; }
    // The root as it was named; for a tar, what to unpack before changing it.
    std::string named() const { return extracted_ ? "the unpacked " + given_ : given_; }
    const std::string& given() const { return given_; }
    bool extracted() const { return extracted_; }

private:
    // What read_ld_so_conf() has read: each file once, each include
    // pattern expanded once (at the lowest depth it was met).
    struct ConfRead {
        std::vector<std::string> dirs;
        std::set<std::string> files;
        std::map<std::string, int> patterns;  // a glob, resolved: the depth it was expanded at
        std::size_t names = 0;                // the names all globs gave
    };
    // At most kMaxIncludeDepth includes deep.
    void read_ld_so_conf(const std::string& path, int depth, ConfRead& read) const;
    void include(const std::string& pattern, int depth, ConfRead& read) const;

    mutable std::map<std::string, std::vector<std::string>> located_;  // locate()'s answers
    std::string given_;
    std::string folder_;
    bool extracted_ = false;
};

}  // namespace preflight
