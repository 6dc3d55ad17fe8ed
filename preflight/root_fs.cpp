#include "root_fs.h"

#include <archive.h>
#include <archive_entry.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace preflight {

namespace {

namespace fs = std::filesystem;

// Symbolic links followed for one path before it is taken as a loop, as
// the kernel's limit.
constexpr int kMaxLinks = 40;
constexpr int kMaxIncludeDepth = 8;
constexpr std::size_t kMaxIncluded = 100000;

std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/')) {
        if (!part.empty() && part != ".") out.push_back(part);
    }
    return out;
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// A configuration file's text, when it is a regular file: at most its
// first MiB (a link to the root's /dev/zero, or a FIFO, is no file to read).
bool small_text(const std::string& path, std::string& text)
{
    auto read = RootFs::read_regular(path, std::size_t{1} << 20);
    if (read) text = std::move(*read);
    return read.has_value();
}

// The file `path` names, its links followed, when it is a regular file
// inside `dir`; "" when it is not.
std::string inside_root(const std::string& dir, const std::string& path)
{
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    const std::string root = fs::canonical(dir, ec).string() + "/";
    if (ec || real.string().rfind(root, 0) != 0 || !fs::is_regular_file(real, ec)) return "";
    return real.string();
}

// What a file that is no tar is, with how to make a root folder of it:
// an archive of another format (a cpio, as an initramfs is), a squashfs
// image; "" when it is neither.
std::string not_a_tar(const std::string& path)
{
    std::string head(4, '\0');
    std::ifstream(path, std::ios::binary).read(head.data(), 4);
    if (head == "hsqs" || head == "sqsh") {
        return "a squashfs image, not a root: a root is a folder or a tar of one; unpack it "
               "into a folder (unsquashfs -d ROOT " +
               path + ") and give that folder";
    }
    const std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
    archive_read_support_format_all(in.get());
    archive_read_support_filter_all(in.get());
    archive_entry* entry = nullptr;
    if (archive_read_open_filename(in.get(), path.c_str(), std::size_t{64} * 1024) != ARCHIVE_OK ||
        archive_read_next_header(in.get(), &entry) != ARCHIVE_OK) {
        return "";
    }
    const char* name = archive_format_name(in.get());
    const std::string format = name != nullptr ? name : "another format";
    if ((archive_format(in.get()) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_CPIO) {
        return "an archive of another format (" + format +
               "), not a root: a root is a folder or a tar of one; unpack it into a folder and "
               "give that folder";
    }
    // The command that unpacks it: the filter's own reader first.
    const std::string filter = archive_filter_code(in.get(), 0) == ARCHIVE_FILTER_GZIP    ? "zcat "
                               : archive_filter_code(in.get(), 0) == ARCHIVE_FILTER_XZ    ? "xzcat "
                               : archive_filter_code(in.get(), 0) == ARCHIVE_FILTER_BZIP2 ? "bzcat "
                               : archive_filter_code(in.get(), 0) == ARCHIVE_FILTER_ZSTD
                                   ? "zstdcat "
                                   : "cat ";
    return "a cpio archive (" + format +
           "; an initramfs is one), not a root: a root is a folder or a tar of one; unpack it "
           "into a folder (mkdir ROOT && " +
           filter + path +
           " | (cd ROOT && cpio -idm --no-absolute-filenames)) and give that folder";
}

// The tar at PATH, open to read; a file that is none is bad input, said
// as what it is when it is another archive or image.
std::unique_ptr<archive, ArchiveCloser> open_tar(const std::string& path)
{
    std::unique_ptr<archive, ArchiveCloser> in(archive_read_new());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_gnutar(in.get());
    archive_read_support_filter_all(in.get());
    if (archive_read_open_filename(in.get(), path.c_str(), std::size_t{64} * 1024) != ARCHIVE_OK) {
        const std::string other = not_a_tar(path);
        throw InputError(path + ": " +
                         (other.empty() ? std::string("not a folder or a readable tar: ") +
                                              archive_error_string(in.get())
                                        : other));
    }
    return in;
}

// Unpacks the tar at PATH into DIR: regular files, folders, symbolic links
// and hard links to files inside it only, no path leaving DIR, nothing made
// setuid.
void unpack(const std::string& path, const std::string& dir)
{
    const auto in = open_tar(path);
    const std::unique_ptr<archive, WriterCloser> out(archive_write_disk_new());
    // Names are made relative to DIR here; libarchive refuses ".." in them and
    // writing through a link. Links keep their targets: the root resolves them.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    const auto under_dir = [&dir](const char* name) {
        std::string n = name;
        while (!n.empty() && n.front() == '/') n.erase(0, 1);
        return dir + "/" + n;
    };
    archive_entry* entry = nullptr;
    int entries = 0;
    for (;;) {
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            throw InputError(path + ": a damaged tar: " + archive_error_string(in.get()));
        }
        if (g_stop_signal != 0) throw Stopped();
        ++entries;
        const auto type = archive_entry_filetype(entry);
        const char* linked = archive_entry_hardlink(entry);
        if (linked != nullptr) {
            // A hard link (a file's second name): to a file unpacked already,
            // found inside the root, and no data written through it.
            const std::string target = inside_root(dir, under_dir(linked));
            if (target.empty()) continue;
            archive_entry_set_hardlink(entry, target.c_str());
            archive_entry_set_size(entry, 0);
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            continue;
        }
        archive_entry_set_pathname(entry, under_dir(archive_entry_pathname(entry)).c_str());
        archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755U) | 0600U);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            continue;  // an entry refused as unsafe (a path out of the root) is left out
        }
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        while (archive_read_data_block(in.get(), &block, &size, &offset) == ARCHIVE_OK) {
            if (g_stop_signal != 0) throw Stopped();
            if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                throw InputError(path + ": cannot unpack: " + archive_error_string(out.get()));
            }
        }
        archive_write_finish_entry(out.get());
    }
    if (entries == 0) throw InputError(path + ": an empty tar");
}

}  // namespace

volatile std::sig_atomic_t g_stop_signal = 0;

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = [](int signo) { g_stop_signal = signo; };
    sigemptyset(&action.sa_mask);
    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
}

RootFs::RootFs(const std::string& path) : given_(path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw InputError(path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
        folder_ = fs::canonical(path).string();
        while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
        return;
    }
    if (!S_ISREG(st.st_mode)) throw InputError(path + ": not a folder or a tar");
    std::string temp = (fs::temp_directory_path() / "vx40-preflight-XXXXXX").string();
    if (::mkdtemp(temp.data()) == nullptr) {
        throw InputError(std::string("cannot make a temporary folder: ") + std::strerror(errno));
    }
    folder_ = temp;
    extracted_ = true;
    try {
        unpack(path, folder_);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        throw;
    }
}

RootFs::~RootFs()
{
    if (extracted_) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

std::optional<std::string> RootFs::find(const std::string& path) const
{
    return find(path, nullptr);
}

std::optional<std::string> RootFs::find(const std::string& path, Missing* missing) const
{
    if (missing != nullptr) *missing = {};
    std::vector<std::string> todo = components(path);
    std::reverse(todo.begin(), todo.end());  // a stack: the next component last
    std::vector<std::string> done;           // resolved components, inside the root
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == "..") {
            if (!done.empty()) done.pop_back();  // ".." of the root is the root
            continue;
        }
        std::string here = folder_ == "/" ? "" : folder_;
        for (const auto& d : done) here += "/" + d;
        here += "/" + part;
        struct stat st {};
        if (::lstat(here.c_str(), &st) != 0) {
            if (missing != nullptr) missing->error = errno;
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) {
            done.push_back(part);
            continue;
        }
        if (++links > kMaxLinks) {
            if (missing != nullptr) *missing = {true, ELOOP};
            return std::nullopt;
        }
        std::array<char, PATH_MAX> target{};
        const ssize_t n = ::readlink(here.c_str(), target.data(), target.size() - 1);
        if (n < 0) return std::nullopt;
        const std::string to(target.data(), static_cast<std::size_t>(n));
        if (!to.empty() && to.front() == '/') done.clear();  // absolute: from the root
        const std::vector<std::string> more = components(to);
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    std::string out = folder_ == "/" ? "" : folder_;
    for (const auto& d : done) out += "/" + d;
    return out.empty() ? std::string("/") : out;
}

std::vector<std::string> RootFs::locate(const std::string& name) const
{
    // Each name walked for once: every flavour judged asks again.
    if (const auto it = located_.find(name); it != located_.end()) return it->second;
    constexpr std::size_t kMaxEntries = 300000;
    constexpr std::size_t kMaxFound = 3;
    std::vector<std::string> found;
    std::error_code ec;
    std::size_t seen = 0;
    for (fs::recursive_directory_iterator
             it(folder_, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end && seen < kMaxEntries && found.size() < kMaxFound;
         it.increment(ec), ++seen) {
        if (it->path().filename() != name) continue;
        // Its path in the root, and only a file the root's own links lead to.
        const std::string in = "/" + it->path().lexically_relative(folder_).string();
        std::error_code type_error;
        if (const auto file = find(in); file && fs::is_regular_file(*file, type_error)) {
            found.push_back(in);
        }
    }
    located_[name] = found;
    return found;
}

std::string RootFs::dangling(const std::string& path) const
{
    const auto slash = path.rfind('/');
    const auto dir = find(slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash));
    if (!dir) return "";
    const std::string here = *dir + "/" + path.substr(slash + 1);
    struct stat st {};
    std::array<char, PATH_MAX> target{};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
    const ssize_t n = ::readlink(here.c_str(), target.data(), target.size() - 1);
    return n < 0 ? "" : std::string(target.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> RootFs::inside(const std::string& outside_path) const
{
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(outside_path), ec);
    if (ec) return std::nullopt;
    const std::string s = p.string();
    if (folder_ == "/") return s;
    if (s.size() > folder_.size() && s.compare(0, folder_.size(), folder_) == 0 &&
        s[folder_.size()] == '/') {
        return s.substr(folder_.size());
    }
    return std::nullopt;
}

// Includes nest at most kMaxIncludeDepth deep; a file included again is
// read once (six files that include each other made a 43 MB line), and a
// pattern included again is not expanded again (4,000 files that each
// include their folder took 71 s): the time grows with the files, not with
// their square.
// NOLINTNEXTLINE(misc-no-recursion)
void RootFs::read_ld_so_conf(const std::string& path, int depth, ConfRead& read) const
{
    if (depth > kMaxIncludeDepth) return;
    const auto file = find(path);
    if (!file || !read.files.insert(*file).second) return;
    std::string text;
    if (!small_text(*file, text)) return;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::stringstream words(line);
        std::string word;
        words >> word;
        if (word == "include") {
            for (std::string pattern; words >> pattern;) {
                if (pattern.front() != '/') {
                    pattern = fs::path(path).parent_path().string() + "/" + pattern;
                }
                include(pattern, depth + 1, read);
            }
            continue;
        }
        if (word == "hwcap") continue;
        // Folders, separated by blanks, colons or commas.
        std::replace_if(
            line.begin(), line.end(), [](char c) { return c == ':' || c == ','; }, ' ');
        std::stringstream dirs(line);
        for (std::string dir; dirs >> dir;) {
            if (dir.front() == '/') read.dirs.push_back(dir);
        }
    }
}

// The files an include's glob names, each read; the folder part is
// resolved in the root, the name part is a glob. The same glob is
// expanded once, and all globs together look at no more than
// kMaxIncluded names: the folders read only explain a library the cache
// does not know, and the loader itself never reads them.
// NOLINTNEXTLINE(misc-no-recursion)
void RootFs::include(const std::string& pattern, int depth, ConfRead& read) const
{
    const fs::path pp(pattern);
    const auto dir = find(pp.parent_path().string());
    if (!dir) return;
    const std::string glob_text = *dir + "/" + pp.filename().string();
    const auto [at, fresh] = read.patterns.emplace(glob_text, depth);
    if (!fresh && at->second <= depth) return;
    at->second = depth;
    glob_t g{};
    if (::glob(glob_text.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc && read.names < kMaxIncluded; ++i, ++read.names) {
            if (read.files.count(g.gl_pathv[i]) != 0) continue;  // read already
            read_ld_so_conf(
                pp.parent_path().string() + "/" + fs::path(g.gl_pathv[i]).filename().string(),
                depth, read);
        }
    }
    globfree(&g);
}

std::optional<std::string> RootFs::read_regular(const std::string& path, std::size_t limit)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string text(std::min(limit, static_cast<std::size_t>(st.st_size)), '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::vector<std::string> RootFs::ld_so_conf(std::set<std::string>& files) const
{
    ConfRead read;
    read_ld_so_conf("/etc/ld.so.conf", 0, read);
    files = std::move(read.files);
    // Each folder once, where it was first named.
    std::vector<std::string> out;
    std::set<std::string> named;
    for (auto& dir : read.dirs) {
        if (named.insert(dir).second) out.push_back(std::move(dir));
    }
    return out;
}

std::vector<std::string> RootFs::musl_dirs(const std::string& path_file) const
{
    std::string text;
    const auto file = find(path_file);
    if (!file || !small_text(*file, text)) return {"/lib", "/usr/local/lib", "/usr/lib"};
    // Folders separated by colons or new lines only, as musl reads them: a
    // blank is part of a folder's name.
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find_first_of(":\n", at);
        const std::string dir = text.substr(at, end == std::string::npos ? end : end - at);
        if (!dir.empty()) out.push_back(dir);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

}  // namespace preflight
