/*
 * Works out where a root's own dynamic loader will search for libraries, reading only files inside
 * the root. The constructor reads the loader's file for its built-in folders and glibc version,
 * then the cache and preload file; for musl it reads only the path file. set_cpu picks the
 * capability subfolders, and cached() and path_dirs() answer lookups against what was read.
 * expanded() records odd run paths in the mutable sets while path_dirs() runs, so those sets fill
 * only as objects are judged. conf_hint() and ldconfig_advice() turn a cache miss into advice.
 */
#include "loader_rules.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <set>

namespace preflight {

namespace {

namespace fs = std::filesystem;

// Size limits passed to RootFs::read_regular for the cache, the loader's file and the preload
// file: 64, 16 and 1 MiB.
constexpr std::size_t kMaxCache = std::size_t{64} << 20;
constexpr std::size_t kMaxLoader = std::size_t{16} << 20;
constexpr std::size_t kMaxPreload = std::size_t{1} << 20;
// Every system folder shares this list number, which differs from the run path lists that
// path_dirs() numbers from 1.
constexpr int kSystemList = -1;  // the list of the loader's own folders

// The loader's system folders: the first run of two or more NUL-terminated
// absolute paths ending in "/" in its file (glibc keeps them so).
std::vector<std::string> built_in_dirs(const std::string& image)
{
    // Each '/' in the image is a possible start of a run of path strings.
    for (std::size_t at = image.find('/'); at != std::string::npos; at = image.find('/', at + 1)) {
        // A run must begin a string, at the image's start or just after a NUL, so a '/' in the
        // middle of other text is skipped.
        if (at > 0 && image[at - 1] != '\0') continue;
        std::vector<std::string> dirs;
        std::size_t p = at;
        while (p < image.size() && image[p] == '/') {
            const std::size_t end = image.find('\0', p);
            // The run ends at a string with no terminating NUL, one shorter than two characters,
            // or one not ending in '/'.
            if (end == std::string::npos || end - p < 2 || image[end - 1] != '/') break;
            const std::string dir = image.substr(p, end - p);
            if (dir.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-./") !=
                std::string::npos)
                break;
            // The trailing slash is dropped, so the strings "/lib64/" and "/usr/lib64/" become
            // {"/lib64", "/usr/lib64"}.
            dirs.push_back(dir.substr(0, dir.size() - 1));
            p = end + 1;
        }
        // A lone path is not accepted; the scan moves on to the next '/' after the start of this
        // run.
        if (dirs.size() >= 2) return dirs;
    }
    return {};
}

// The cache's flags for the loader's CPU: x86-64's libraries are marked as
// such; 32-bit MIPS (legacy NaN) and others carry the type alone.
unsigned arch_flags_of(const ElfKind& kind)
{
    return kind.machine == EM_X86_64 ? 0x0300U : 0U;
}

// glibc's minor version, from the loader's banner ("release version 2.36")
// or its file's name (ld-2.31.so); -1 when neither tells.
int glibc_minor(const std::string& image, const std::string& file)
{
    const auto after = [](const std::string& text, const std::string& mark) {
        const auto at = text.find(mark);
        if (at == std::string::npos) return -1;
        int minor = -1;
        // Stopping once the value reaches 1000 keeps a long run of digits from overflowing int.
        for (std::size_t i = at + mark.size();
             i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0 &&
             minor < 1000;
             ++i) {
            // std::max turns the starting -1 into 0 at the first digit: for "36", '3' gives 3,
            // then '6' gives 36. With no digit after the mark, the result stays -1.
            minor = std::max(minor, 0) * 10 + (text[i] - '0');
        }
        return minor;
    };
    const int banner = after(image, "release version 2.");
    // The banner wins. Only the file's name, not its folders, is tried after it.
    return banner >= 0 ? banner : after(fs::path(file).filename().string(), "ld-2.");
}

// This machine's CPU: a root of another needs its own ldconfig, under qemu-user.
#if defined(__x86_64__)
constexpr int kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kThisMachine = EM_AARCH64;
#else
constexpr int kThisMachine = EM_NONE;
#endif

// The qemu-user program that runs a CPU's programs.
std::string qemu_for(const ElfKind& kind)
{
    switch (kind.machine) {
        case EM_MIPS:
            return kind.data == ELFDATA2LSB ? "qemu-mipsel" : "qemu-mips";
        case EM_ARM:
            return "qemu-arm";
        case EM_AARCH64:
            return "qemu-aarch64";
        case EM_386:
            return "qemu-i386";
        case EM_X86_64:
            return "qemu-x86_64";
        default:
            return "qemu-user";
    }
}

// Whole seconds only, so a configuration changed within the same second as the cache does not
// count as newer. Nothing comes back when stat fails.
std::optional<std::int64_t> mtime(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

LoaderRules::LoaderRules(const RootFs& root, Libc libc, const std::string& loader,
                         const ElfKind& kind)
    : root_(root), libc_(libc), kind_(kind)
{
    loader_kind_.machine = kind.machine;
    // musl returns early: no cache, no preload, no $LIB, and subfolders_ keeps its single "".
    if (libc == Libc::musl) {
        const std::string arch = fs::path(loader).filename().string();
        // The loader's name up to ".so" names the path file, so "ld-musl-x86_64.so.1" gives
        // "/etc/ld-musl-x86_64.path".
        path_file_ = "/etc/" + arch.substr(0, arch.find(".so")) + ".path";
        for (const auto& dir : root.musl_dirs(path_file_))
            system_.push_back({dir, "musl's path file or its default", kSystemList});
        return;
    }
    const auto file = root.find(loader);
    const auto image = file ? RootFs::read_regular(*file, kMaxLoader) : std::nullopt;
    for (const auto& dir : built_in_dirs(image.value_or("")))
        system_.push_back({dir, "the loader's own folders", kSystemList});
    // "/lib64" gives "lib64". lib_ stays empty when no system folder was found.
    if (!system_.empty()) lib_ = system_.front().dir.substr(1);
    // A loader that cannot be found or read gives empty text to both sources, so the minor is -1.
    loader_kind_.glibc_minor = glibc_minor(image.value_or(""), file.value_or(""));
    // This must follow the setting of loader_kind_ above, because cpu_subfolders reads it.
    set_cpu(CpuClass{});
    read_cache(root, kind);
    read_preload(root);
}

void LoaderRules::read_cache(const RootFs& root, const ElfKind& kind)
{
    std::set<std::string> conf_files;
    // ld_so_conf fills conf_files with the configuration files it read; their times are compared
    // with the cache's below.
    conf_dirs_ = root.ld_so_conf(conf_files);
    const auto cache_file = root.find("/etc/ld.so.cache");
    std::error_code ec;
    if (cache_file && fs::status(*cache_file, ec).type() == fs::file_type::fifo)
        cache_stop_ = "/etc/ld.so.cache, a FIFO: the loader would wait on it for ever";
    const auto cache_image =
        cache_file ? RootFs::read_regular(*cache_file, kMaxCache) : std::nullopt;
    cache_ = cache_image
                 ? parse_ld_cache(*cache_image, kind.data == ELFDATA2LSB, arch_flags_of(kind))
                 : std::nullopt;
    const auto made = cache_file ? mtime(*cache_file) : std::nullopt;
    for (const auto& conf : conf_files) {
        const auto changed = mtime(conf);
        // Any configuration file newer than the cache sets the flag for good. An unknown time on
        // either side leaves it as it is.
        cache_older_ = cache_older_ || (made && changed && *changed > *made);
    }
}

// /etc/ld.so.preload: names or paths separated by blanks, tabs, new lines
// or colons, as glibc's loader splits it.
void LoaderRules::read_preload(const RootFs& root)
{
    const auto file = root.find("/etc/ld.so.preload");
    std::error_code ec;
    if (file && fs::status(*file, ec).type() == fs::file_type::fifo)
        preload_stop_ = "/etc/ld.so.preload, a FIFO: the loader would wait on it for ever";
    const auto text = file ? RootFs::read_regular(*file, kMaxPreload) : std::nullopt;
    std::string word;
    // The appended "\n" flushes a last word that has no separator after it. Runs of separators
    // give no empty words, so "a.so::b.so" gives two names.
    for (const char c : text.value_or("") + "\n") {
        if (c != ' ' && c != '\t' && c != '\n' && c != ':') {
            word += c;
        } else if (!word.empty()) {
            preload_.push_back(word);
            word.clear();
        }
    }
}

void LoaderRules::set_cpu(const CpuClass& cpu)
{
    cpu_ = cpu;
    // For musl only "" is searched, the folder itself.
    subfolders_ =
        libc_ == Libc::glibc ? cpu_subfolders(cpu, loader_kind_) : std::vector<std::string>{""};
}

std::vector<std::string> LoaderRules::expanded(const ElfFile& object,
                                               const std::vector<std::string>& list) const
{
    // A place() mapping takes precedence over the object's own position in the root.
    const auto placed = placed_.find(object.path());
    const auto in_root =
        placed != placed_.end() ? std::optional(placed->second) : root_.inside(object.path());
    // $ORIGIN is the folder of the object's path in the root, and is empty when that is unknown.
    const std::string origin = fs::path(in_root.value_or("")).parent_path().string();
    // The tokens each loader expands; musl ignores a run path that holds
    // any other, glibc keeps another as it is written.
    std::vector<std::pair<std::string, std::string>> tokens{{"${ORIGIN}", origin},
                                                            {"$ORIGIN", origin}};
    if (libc_ == Libc::glibc) tokens.insert(tokens.end(), {{"${LIB}", lib_}, {"$LIB", lib_}});
    std::vector<std::string> out;
    for (std::string dir : list) {
        // rest, the entry with the known tokens removed, is used only to test what is left in it.
        std::string rest = dir;
        for (const auto& [token, value] : tokens) {
            for (auto at = rest.find(token); at != std::string::npos; at = rest.find(token)) {
                rest.erase(at, token.size());
            }
        }
        if (libc_ == Libc::musl && rest.find('$') != std::string::npos) {
            ignored_.insert(object.path());
            // One bad entry drops the whole list, including entries already accepted.
            return {};
        }
        if (libc_ == Libc::glibc && rest.find("PLATFORM") != std::string::npos) {
            cpu_dependent_.insert(object.path());  // $PLATFORM: the CPU's name
            continue;
        }
        // This tests the entry as written, so it also catches the braced form.
        if (!in_root && dir.find("ORIGIN") != std::string::npos) {
            unknown_origins_.insert(object.path());  // where it is in the root is not known
            continue;
        }
        for (const auto& [token, value] : tokens) {
            // Skipping past the inserted value keeps a value that itself holds the token from
            // being expanded again. For an object at /usr/bin/app, "$ORIGIN/../lib" gives
            // "/usr/bin/../lib".
            for (auto at = dir.find(token); at != std::string::npos; at = dir.find(token, at)) {
                dir.replace(at, token.size(), value);
                at += value.size();
            }
        }
        // An entry that expands to nothing is dropped.
        if (!dir.empty()) out.push_back(dir);
    }
    return out;
}

std::vector<SearchDir> LoaderRules::path_dirs(const ElfFile& object,
                                              const std::vector<const ElfFile*>& chain) const
{
    std::vector<SearchDir> out;
    const auto name = [this](const ElfFile& f) {
        return fs::path(root_.inside(f.path()).value_or(f.path())).filename().string();
    };
    int list = 0;  // each object's run path is a list of its own
    const auto add = [&](const ElfFile& f, const std::vector<std::string>& dirs, const char* tag) {
        // The number rises even when a list adds no folder, so list numbers may have gaps.
        ++list;
        for (const auto& dir : expanded(f, dirs))
            out.push_back({dir, std::string(tag) + " of " + name(f), list});
    };
    // The object comes first, then its loaders nearest first, which is the order their lists are
    // searched in.
    std::vector<const ElfFile*> all{&object};
    all.insert(all.end(), chain.begin(), chain.end());
    if (libc_ == Libc::musl) {
        // Each object's RUNPATH, or its RPATH, from the object up to the executable.
        for (const ElfFile* f : all)
            add(*f, f->runpath().empty() ? f->rpath() : f->runpath(),
                f->runpath().empty() ? "RPATH" : "RUNPATH");
        return out;
    }
    // The RPATHs count only while the object lacks a RUNPATH, and only of loaders that have none
    // themselves.
    if (object.runpath().empty()) {
        // An object with a RUNPATH has its RPATH ignored, and gives none to those it loads.
        for (const ElfFile* f : all)
            if (f->runpath().empty()) add(*f, f->rpath(), "RPATH");
    }
    // The object's own RUNPATH is always the last list, empty or not.
    add(object, object.runpath(), "RUNPATH");
    return out;
}

std::optional<std::string> LoaderRules::cached(const std::string& name) const
{
    if (libc_ == Libc::musl || !cache_) return std::nullopt;
    return cache_->lookup(name, cpu_, loader_kind_);
}

std::string LoaderRules::ldconfig_advice() const
{
    // For an extracted tar, the command says ROOT and names the root after it.
    const bool tar = root_.extracted();
    const std::string root = tar ? "ROOT" : root_.given();
    const std::string which = tar ? ", ROOT being " + root_.named() : "";
    // Roots of this machine's CPU need only the local ldconfig.
    if (kind_.machine == kThisMachine) return "run ldconfig -r " + root_.named();
    const std::string qemu = qemu_for(kind_);
    // The root's own ldconfig is preferred, /sbin before /usr/sbin, when it is a regular file.
    for (const char* own : {"/sbin/ldconfig", "/usr/sbin/ldconfig"}) {
        const auto file = root_.find(own);
        std::error_code ec;
        if (!file || !fs::is_regular_file(*file, ec)) continue;
        return "run the root's own ldconfig under qemu-user (this machine's writes no entry of "
               "the root's CPU): " +
               qemu + " " + root + own + " -r " + root + which + " (as root: it changes root)";
    }
    // With none in the root, the advice leaves LDCONFIG for the user to supply.
    return "run an ldconfig of the root's CPU and C library (a static program from the "
           "controller's SDK or its glibc build; the root has none, and this machine's writes "
           "no entry of the root's CPU) under qemu-user: " +
           qemu + " LDCONFIG -r " + root + which + " (as root: it changes root)";
}

std::string LoaderRules::conf_hint(const std::string& name) const
{
    if (libc_ == Libc::musl) return "";
    // The first configuration folder, in conf_dirs_ order, that holds NAME decides the hint.
    for (const auto& dir : conf_dirs_) {
        if (!root_.find(dir + "/" + name)) continue;
        // The causes are tried in order: no cache, a cache with no entries, a stale cache, and
        // finally a cache that simply lacks the entry.
        const std::string state =
            !cache_ ? "the root has no /etc/ld.so.cache"
            : cache_->entries.empty()
                ? "/etc/ld.so.cache lists no library for " + kind_.describe() +
                      (kind_.machine != kThisMachine
                           ? ", the root's CPU: another CPU's ldconfig made it"
                           : "")
            : cache_older_ ? "/etc/ld.so.cache is older than /etc/ld.so.conf"
                           : "/etc/ld.so.cache does not list " + dir + "/" + name;
        return state + " (" + name + " is in " + dir +
               ", which only the cache makes known): " + ldconfig_advice() +
               ", or the loader will not look in " + dir;
    }
    // Empty when no configuration folder holds NAME, which is also what musl always gets.
    return "";
}

}  // namespace preflight
