#include "loader_rules.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>

namespace preflight {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxCache = std::size_t{64} << 20;
constexpr std::size_t kMaxLoader = std::size_t{16} << 20;
constexpr std::size_t kMaxPreload = std::size_t{1} << 20;
constexpr int kSystemList = -1;  // the list of the loader's own folders
constexpr char kOldMagic[] = "ld.so-1.7.0";
constexpr char kNewMagic[] = "glibc-ld.so.cache1.1";
constexpr std::size_t kOldHeader = 16;  // magic, padding, nlibs
constexpr std::size_t kOldEntry = 12;   // flags, key, value
constexpr std::size_t kNewHeader = 48;  // magic and version, nlibs, len_strings, the rest
constexpr std::size_t kNewEntry = 24;   // flags, key, value, osversion, hwcap

// A cache is read in the byte order of the CPU it was made for.
struct Reader {
    const std::string& image;
    bool little;
    bool u32(std::size_t at, std::uint32_t& out) const
    {
        if (at > image.size() || image.size() - at < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const auto byte = static_cast<unsigned char>(image[at + static_cast<std::size_t>(i)]);
            out |= static_cast<std::uint32_t>(byte) << (8 * (little ? i : 3 - i));
        }
        return true;
    }
    // The NUL-terminated string at BASE + OFFSET, when it is inside the image.
    std::optional<std::string> text(std::size_t base, std::uint32_t offset) const
    {
        const std::size_t at = base + offset;
        if (at >= image.size()) return std::nullopt;
        const std::size_t end = image.find('\0', at);
        if (end == std::string::npos) return std::nullopt;
        return image.substr(at, end - at);
    }
};

// Whether IMAGE holds TEXT at AT (nothing past its end).
bool starts_at(const std::string& image, std::size_t at, const char* text)
{
    const std::size_t n = std::strlen(text);
    return at <= image.size() && image.size() - at >= n && image.compare(at, n, text) == 0;
}

bool flags_fit(std::uint32_t flags, unsigned arch_flags)
{
    const std::uint32_t type = flags & 0xffU;
    return (type == 1 || type == 3) && (flags & 0xff00U) == arch_flags;
}

// Entries from FIRST, each of SIZE bytes; strings relative to BASE.
void read_entries(const Reader& r, std::size_t first, std::uint32_t count, std::size_t size,
                  std::size_t base, unsigned arch_flags, std::map<std::string, std::string>& out)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = first + std::size_t{i} * size;
        std::uint32_t flags = 0, key = 0, value = 0, hwcap_low = 0, hwcap_high = 0;
        if (!r.u32(at, flags) || !r.u32(at + 4, key) || !r.u32(at + 8, value)) return;
        if (size == kNewEntry && (!r.u32(at + 16, hwcap_low) || !r.u32(at + 20, hwcap_high)))
            return;
        // The "tls" capability (bit 63) is every CPU's; others depend on the CPU.
        if (!flags_fit(flags, arch_flags) || hwcap_low != 0 || (hwcap_high & 0x7fffffffU) != 0)
            continue;
        const auto name = r.text(base, key);
        const auto path = r.text(base, value);
        if (name && path) out.emplace(*name, *path);  // the first entry of a name wins
    }
}

// The loader's system folders: the first run of two or more NUL-terminated
// absolute paths ending in "/" in its file (glibc keeps them so).
std::vector<std::string> built_in_dirs(const std::string& image)
{
    for (std::size_t at = image.find('/'); at != std::string::npos; at = image.find('/', at + 1)) {
        if (at > 0 && image[at - 1] != '\0') continue;
        std::vector<std::string> dirs;
        std::size_t p = at;
        while (p < image.size() && image[p] == '/') {
            const std::size_t end = image.find('\0', p);
            if (end == std::string::npos || end - p < 2 || image[end - 1] != '/') break;
            const std::string dir = image.substr(p, end - p);
            if (dir.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-./") !=
                std::string::npos)
                break;
            dirs.push_back(dir.substr(0, dir.size() - 1));
            p = end + 1;
        }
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
        for (std::size_t i = at + mark.size();
             i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0 &&
             minor < 1000;
             ++i) {
            minor = std::max(minor, 0) * 10 + (text[i] - '0');
        }
        return minor;
    };
    const int banner = after(image, "release version 2.");
    return banner >= 0 ? banner : after(fs::path(file).filename().string(), "ld-2.");
}

std::optional<std::int64_t> mtime(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

}  // namespace

std::optional<std::map<std::string, std::string>> parse_ld_cache(const std::string& image,
                                                                 bool little_endian,
                                                                 unsigned arch_flags)
{
    const Reader r{image, little_endian};
    std::map<std::string, std::string> out;
    std::size_t fresh = 0;  // where the new format begins
    if (starts_at(image, 0, kOldMagic)) {
        std::uint32_t count = 0;
        if (!r.u32(12, count) || count > image.size() / kOldEntry) return std::nullopt;
        const std::size_t strings = kOldHeader + std::size_t{count} * kOldEntry;
        fresh = (strings + 7) & ~std::size_t{7};
        if (strings > image.size()) return std::nullopt;  // its entries run past its end
        if (!starts_at(image, fresh, kNewMagic)) {
            read_entries(r, kOldHeader, count, kOldEntry, strings, arch_flags, out);
            return out;
        }
    }
    if (!starts_at(image, fresh, kNewMagic)) return std::nullopt;
    std::uint32_t count = 0;
    if (!r.u32(fresh + 20, count) || count > image.size() / kNewEntry) return std::nullopt;
    read_entries(r, fresh + kNewHeader, count, kNewEntry, fresh, arch_flags, out);
    return out;
}

LoaderRules::LoaderRules(const RootFs& root, Libc libc, const std::string& loader,
                         const ElfKind& kind)
    : root_(root), libc_(libc), kind_(kind)
{
    if (libc == Libc::musl) {
        const std::string arch = fs::path(loader).filename().string();
        path_file_ = "/etc/" + arch.substr(0, arch.find(".so")) + ".path";
        for (const auto& dir : root.musl_dirs(path_file_))
            system_.push_back({dir, "musl's path file or its default", kSystemList});
        return;
    }
    const auto file = root.find(loader);
    const auto image = file ? RootFs::read_regular(*file, kMaxLoader) : std::nullopt;
    for (const auto& dir : built_in_dirs(image.value_or("")))
        system_.push_back({dir, "the loader's own folders", kSystemList});
    if (!system_.empty()) lib_ = system_.front().dir.substr(1);
    set_subfolders(kind, glibc_minor(image.value_or(""), file.value_or("")));
    std::set<std::string> conf_files;
    conf_dirs_ = root.ld_so_conf(conf_files);
    const auto cache_file = root.find("/etc/ld.so.cache");
    std::error_code ec;
    if (cache_file && fs::status(*cache_file, ec).type() == fs::file_type::fifo)
        cache_stop_ = "/etc/ld.so.cache, a FIFO: the loader would wait on it for ever";
    const auto cache_image =
        cache_file ? RootFs::read_regular(*cache_file, kMaxCache) : std::nullopt;
    const auto cache =
        cache_image ? parse_ld_cache(*cache_image, kind.data == ELFDATA2LSB, arch_flags_of(kind))
                    : std::nullopt;
    has_cache_ = cache.has_value();
    if (cache) cache_ = *cache;
    const auto made = cache_file ? mtime(*cache_file) : std::nullopt;
    for (const auto& conf : conf_files) {
        const auto changed = mtime(conf);
        cache_older_ = cache_older_ || (made && changed && *changed > *made);
    }
    read_preload(root);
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
    for (const char c : text.value_or("") + "\n") {
        if (c != ' ' && c != '\t' && c != '\n' && c != ':') {
            word += c;
        } else if (!word.empty()) {
            preload_.push_back(word);
            word.clear();
        }
    }
}

// glibc before 2.37 searches the "tls" and platform subfolders of every
// folder first (x86-64's platform is always "x86_64"); some CPUs also search
// haswell, avx512_1, xeon_phi, and from 2.33 glibc-hwcaps/x86-64-v2..v4:
// those depend on the CPU. MINOR -1: not known, all kept.
void LoaderRules::set_subfolders(const ElfKind& kind, int minor)
{
    const bool legacy = minor < 0 || minor < 37;
    const bool hwcaps = minor < 0 || minor >= 33;
    const bool x86 = kind.machine == EM_X86_64;
    subfolders_ = !legacy ? std::vector<std::string>{""}
                  : x86   ? std::vector<std::string>{"/tls/x86_64", "/tls", "/x86_64", ""}
                          : std::vector<std::string>{"/tls", ""};
    if (!x86) return;
    if (legacy) {
        cpu_subfolders_ = {"tls/haswell/x86_64",
                           "tls/haswell",
                           "tls/avx512_1/x86_64",
                           "tls/avx512_1",
                           "tls/xeon_phi",
                           "haswell/x86_64",
                           "haswell",
                           "avx512_1/x86_64",
                           "avx512_1",
                           "xeon_phi/x86_64",
                           "xeon_phi"};
    }
    if (hwcaps) {
        for (const char* level :
             {"glibc-hwcaps/x86-64-v4", "glibc-hwcaps/x86-64-v3", "glibc-hwcaps/x86-64-v2"}) {
            cpu_subfolders_.emplace_back(level);
        }
    }
}

std::vector<std::string> LoaderRules::expanded(const ElfFile& object,
                                               const std::vector<std::string>& list) const
{
    const auto placed = placed_.find(object.path());
    const auto in_root =
        placed != placed_.end() ? std::optional(placed->second) : root_.inside(object.path());
    const std::string origin = fs::path(in_root.value_or("")).parent_path().string();
    // The tokens each loader expands; musl ignores a run path that holds
    // any other, glibc keeps another as it is written.
    std::vector<std::pair<std::string, std::string>> tokens{{"${ORIGIN}", origin},
                                                            {"$ORIGIN", origin}};
    if (libc_ == Libc::glibc) tokens.insert(tokens.end(), {{"${LIB}", lib_}, {"$LIB", lib_}});
    std::vector<std::string> out;
    for (std::string dir : list) {
        std::string rest = dir;
        for (const auto& [token, value] : tokens) {
            for (auto at = rest.find(token); at != std::string::npos; at = rest.find(token)) {
                rest.erase(at, token.size());
            }
        }
        if (libc_ == Libc::musl && rest.find('$') != std::string::npos) {
            ignored_.insert(object.path());
            return {};
        }
        if (libc_ == Libc::glibc && rest.find("PLATFORM") != std::string::npos) {
            cpu_dependent_.insert(object.path());  // $PLATFORM: the CPU's name
            continue;
        }
        if (!in_root && dir.find("ORIGIN") != std::string::npos) {
            unknown_origins_.insert(object.path());  // where it is in the root is not known
            continue;
        }
        for (const auto& [token, value] : tokens) {
            for (auto at = dir.find(token); at != std::string::npos; at = dir.find(token, at)) {
                dir.replace(at, token.size(), value);
                at += value.size();
            }
        }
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
        ++list;
        for (const auto& dir : expanded(f, dirs))
            out.push_back({dir, std::string(tag) + " of " + name(f), list});
    };
    std::vector<const ElfFile*> all{&object};
    all.insert(all.end(), chain.begin(), chain.end());
    if (libc_ == Libc::musl) {
        // Each object's RUNPATH, or its RPATH, from the object up to the executable.
        for (const ElfFile* f : all)
            add(*f, f->runpath().empty() ? f->rpath() : f->runpath(),
                f->runpath().empty() ? "RPATH" : "RUNPATH");
        return out;
    }
    if (object.runpath().empty()) {
        // An object with a RUNPATH has its RPATH ignored, and gives none to those it loads.
        for (const ElfFile* f : all)
            if (f->runpath().empty()) add(*f, f->rpath(), "RPATH");
    }
    add(object, object.runpath(), "RUNPATH");
    return out;
}

std::optional<std::string> LoaderRules::cached(const std::string& name) const
{
    const auto it = cache_.find(name);
    if (libc_ == Libc::musl || it == cache_.end()) return std::nullopt;
    return it->second;
}

std::string LoaderRules::conf_hint(const std::string& name, const std::string& root_name) const
{
    if (libc_ == Libc::musl) return "";
    for (const auto& dir : conf_dirs_) {
        if (!root_.find(dir + "/" + name)) continue;
        return std::string(!has_cache_    ? "the root has no /etc/ld.so.cache"
                           : cache_older_ ? "/etc/ld.so.cache is older than /etc/ld.so.conf"
                                          : "/etc/ld.so.cache does not list " + dir + "/" + name) +
               " (" + name + " is in " + dir +
               ", which only the cache makes known): run ldconfig -r " + root_name +
               ", or the loader will not look in " + dir;
    }
    return "";
}

}  // namespace preflight
