/*
 * Carries out OutputFile's plan of readying an output away from its target and only then giving it
 * the target's name. The constructor sorts the path into a standard stream, a FIFO or character
 * device opened later, an existing file appended to in place, or a new or replaced file prepared
 * as an unnamed O_TMPFILE file (or a named mkstemp file where that is refused) in the target's
 * folder. start() or replace() then links or renames it into place and syncs the folder. write()
 * advances whole_ only after a complete write, and fail() truncates back to it before throwing.
 * check_distinct and path_apart serve the tools' option checks.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace io {

namespace {

// The folder part of a path, in a form open and realpath accept: "a/b" gives "a", "/b" gives "/",
// and a bare "b" gives ".".
std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename or link just done in the folder survive a crash; a folder that cannot be opened
// is skipped, and fsync's result is not checked.
void sync_folder(const std::string& path)
{
    const int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    fsync(dir);  // the new name on disk; best effort, the data already is
    ::close(dir);
}

}  // namespace

// realpath succeeds only for a path that exists; otherwise the folder is resolved and the last
// component added, so "./out.json" run from /home/u gives "/home/u/out.json". If the folder cannot
// be resolved either, the path comes back as given.
std::string resolved(const std::string& path)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) != nullptr) return buf;
    // Not there yet: its folder resolved, so that "./F" and an absolute path agree.
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (realpath(folder_of(path).c_str(), buf) != nullptr) {
        // Keeps a root folder from doubling its slash: "/" and "f" give "/f", not "//f".
        return std::string(buf) + (std::strcmp(buf, "/") == 0 ? "" : "/") + name;
    }
    return path;
}

OutputFile::OutputFile(std::string path, Kind kind, int standard_fd)
    : path_(std::move(path)), kind_(kind)
{
    // A "-" with no standard_fd falls through and is treated as a file named "-".
    if (path_ == "-" && standard_fd >= 0) {
        fd_ = standard_fd;
        own_ = false;
        return;
    }
    struct stat st {};
    const bool exists = stat(path_.c_str(), &st) == 0;
    // ENOENT only means the file is new; any other stat failure, such as a folder that cannot be
    // searched, is reported at once.
    if (!exists && errno != ENOENT) fail("cannot open for writing", errno);
    if (exists && S_ISDIR(st.st_mode)) fail("cannot open for writing", EISDIR);
    // A whole output would be renamed over the special file, so it is refused; a stream or append
    // output takes a FIFO or character device but opens it only at start(), since opening a FIFO
    // for writing can block until a reader appears.
    if (exists && !S_ISREG(st.st_mode)) {
        if (kind_ == Kind::Whole) {
            throw OutputError(path_ + ": not a regular file; it is replaced whole, so it is " +
                              "left as it is");
        }
        if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
            throw OutputError(path_ + ": not a regular file, a FIFO or a character device; " +
                              "left as it is");
        }
        special_ = true;  // opened when the run starts, written in place
        return;
    }
    // target_ follows symbolic links, so the later rename replaces the link's target and leaves
    // the link itself.
    target_ = resolved(path_);
    regular_ = true;
    // An existing append file is written where it is; whole_ starting at its size keeps a cut back
    // from reaching older records, and in_place_ stops start() from linking it again.
    if (exists && kind_ == Kind::Append) {
        fd_ = open(target_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd_ < 0) fail("cannot open for writing", errno);
        whole_ = st.st_size;
        in_place_ = true;
        return;
    }
    // An unnamed file in the target's folder: it proves the folder writable,
    // and vanishes if the run dies before it is put in place.
    fd_ = open(folder_of(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    // O_TMPFILE is refused with EOPNOTSUPP by filesystems without it and with EISDIR by kernels
    // without it; the named "TARGET.XXXXXX" used instead is remembered so release() can delete it
    // if it never gets put in place.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        std::string templ = target_ + ".XXXXXX";
        fd_ = mkstemp(templ.data());
        if (fd_ >= 0) temp_name_ = templ;
    }
    if (fd_ < 0) fail("cannot open for writing", errno);
    // A file replaced keeps its permissions; a new one gets the umask's.
    if (exists) fchmod(fd_, st.st_mode & 07777);
}

// An unnamed temporary disappears with its descriptor; a named one is unlinked by release().
OutputFile::~OutputFile()
{
    release();
}

// The members start at their defaults, so the assignment's release() on this object does nothing.
OutputFile::OutputFile(OutputFile&& other) noexcept
{
    *this = std::move(other);
}

// The source gives up fd_, special_ and temp_name_, the things its own release() would act on, so
// only this object closes or unlinks them.
OutputFile& OutputFile::operator=(OutputFile&& other) noexcept
{
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        target_ = std::move(other.target_);
        kind_ = other.kind_;
        fd_ = std::exchange(other.fd_, -1);
        own_ = other.own_;
        special_ = std::exchange(other.special_, false);
        regular_ = other.regular_;
        in_place_ = other.in_place_;
        whole_ = other.whole_;
        writes_ = other.writes_;
        temp_name_ = std::exchange(other.temp_name_, std::string());
    }
    return *this;
}

void OutputFile::release() noexcept
{
    if (fd_ >= 0 && own_) ::close(fd_);
    fd_ = -1;
    // Once put_in_place() has renamed a named temporary, temp_name_ is already cleared and
    // in_place_ set, so the file at the target is never unlinked.
    if (!temp_name_.empty() && !in_place_) unlink(temp_name_.c_str());
    temp_name_.clear();
}

std::string OutputFile::name() const
{
    if (own_) return path_;
    return fd_ == STDOUT_FILENO ? "standard output" : "standard error";
}

// Only regular files are cut back: ftruncate to whole_ drops a torn line, and lseek moves the
// offset there so the next write leaves no hole. The error is thrown whether or not the cut
// succeeded.
void OutputFile::fail(const char* what, int error)
{
    // What was written whole stays; a torn line or record does not.
    if (regular_ && fd_ >= 0) {
        if (ftruncate(fd_, whole_) == 0) lseek(fd_, whole_, SEEK_SET);
    }
    throw OutputError(name() + ": " + what + ": " + std::strerror(error));
}

// linkat cannot replace an existing name, so an unnamed stream or whole file is linked to a free
// side name and renamed over the target; an appended file is linked straight to the target so that
// an existing file is never overwritten.
void OutputFile::put_in_place()
{
    if (!temp_name_.empty()) {
        if (rename(temp_name_.c_str(), target_.c_str()) != 0) fail("cannot put in place", errno);
        temp_name_.clear();
    } else {
        // Linking /proc/self/fd/N with AT_SYMLINK_FOLLOW is how an O_TMPFILE file gets a name.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (kind_ == Kind::Append) {
            // A new history: made only if still absent, never over another's file.
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) != 0)
                fail("cannot put in place", errno);
        } else {
            // A name beside the target, then renamed over it in one step.
            std::string temp;
            // Side names count up from ".tmp-PID-0"; only EEXIST moves on, and after 101 tries (i
            // from 0 to 100) the last error is reported.
            for (int i = 0;; ++i) {
                temp = target_ + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(i);
                if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    break;
                if (errno != EEXIST || i == 100) fail("cannot put in place", errno);
            }
            if (rename(temp.c_str(), target_.c_str()) != 0) {
                // errno is saved before unlink, which may change it; the side name is removed so
                // that no stray file is left.
                const int error = errno;
                unlink(temp.c_str());
                fail("cannot put in place", error);
            }
        }
    }
    // From here release() unlinks nothing and start() does not place the file again.
    in_place_ = true;
    sync_folder(target_);
}

void OutputFile::start()
{
    // special_ is cleared before the open is checked, so a failed open leaves on() false.
    if (special_) {
        fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC | (kind_ == Kind::Append ? O_APPEND : 0));
        special_ = false;
        if (fd_ < 0) fail("cannot open for writing", errno);
        return;
    }
    // Whole files are not placed here; they wait for replace().
    if (fd_ >= 0 && own_ && kind_ != Kind::Whole && !in_place_) put_in_place();
}

void OutputFile::write(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write that returns 0 is reported as ENOSPC, and EINTR retries; whole_ moves only after
        // the whole string is written, so a failure partway through cuts back to the previous end.
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write failed", n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    whole_ += static_cast<off_t>(bytes.size());
    ++writes_;
}

void OutputFile::sync()
{
    // Standard streams, FIFOs and devices are skipped.
    if (regular_ && fdatasync(fd_) != 0) fail("sync failed", errno);
}

void OutputFile::replace(const std::string& bytes)
{
    write(bytes);
    // The data is on disk before the rename, so the target's name never points to contents that a
    // crash could lose.
    if (fsync(fd_) != 0) fail("sync failed", errno);
    put_in_place();
}

void OutputFile::close()
{
    if (fd_ < 0 || !own_) return;
    // fd_ is cleared first, so a second close() or the destructor does not close the number again.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        const int error = errno;
        // After a failed close the data may not have reached the disk, and there is no descriptor
        // left for fail() to truncate through.
        regular_ = false;  // nothing left to cut back through
        fail("close failed", error);
    }
}

namespace {

// What a file is: its device and inode, or its resolved path before it
// exists; "" for a character device, which any number of outputs may share.
std::string identity(const std::string& path)
{
    struct stat st {};
    // For "-", standard output's own descriptor is examined; a "-" that cannot be examined gives
    // "" and is left out of the comparison.
    const bool found = path == "-" ? fstat(STDOUT_FILENO, &st) == 0 : stat(path.c_str(), &st) == 0;
    if (found) {
        if (S_ISCHR(st.st_mode)) return "";
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    // A path not yet there is keyed by its resolved path, so "./f" and its absolute form match.
    return path == "-" ? "" : "path:" + resolved(path);
}

std::string shown(const NamedFile& f)
{
    // As messages show it: "--json standard output" or "--trace out.txt".
    return f.option + " " + (f.path == "-" ? "standard output" : f.path);
}

}  // namespace

// Each file is compared with every one before it; two files that are only read may be the same,
// and the allowed pair passes only with allowed.first earlier in the list than allowed.second.
void check_distinct(const std::vector<NamedFile>& files,
                    const std::pair<std::string, std::string>& allowed)
{
    std::vector<std::pair<const NamedFile*, std::string>> seen;
    for (const NamedFile& f : files) {
        // An empty path (no file) and an identity of "" (a character device) are neither compared
        // nor recorded.
        if (f.path.empty()) continue;
        const std::string id = identity(f.path);
        if (id.empty()) continue;
        for (const auto& [other, other_id] : seen) {
            if (other_id != id || (!other->output && !f.output)) continue;
            if (other->option == allowed.first && f.option == allowed.second) continue;
            throw std::invalid_argument(shown(*other) + " and " + shown(f) + ": the same file");
        }
        seen.emplace_back(&f, id);
    }
}

// A dot counts only inside the last component and not at its start: "rounds.jsonl" with "02" gives
// "rounds-02.jsonl", ".hidden" gives ".hidden-02", and "a.b/c" gives "a.b/c-02".
std::string path_apart(const std::string& path, const std::string& tag)
{
    if (path.empty()) return path;
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    const bool has_extension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    return has_extension ? path.substr(0, dot) + "-" + tag + path.substr(dot) : path + "-" + tag;
}

}  // namespace io
