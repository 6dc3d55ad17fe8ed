#include "ld_cache.h"

#include <elf.h>

#include <cstring>

namespace preflight {

namespace {

constexpr char kOldMagic[] = "ld.so-1.7.0";
constexpr char kNewMagic[] = "glibc-ld.so.cache1.1";
constexpr std::size_t kOldHeader = 16;    // magic, padding, nlibs
constexpr std::size_t kOldEntry = 12;     // flags, key, value
constexpr std::size_t kNewHeader = 48;    // magic and version, nlibs, len_strings, the rest
constexpr std::size_t kNewEntry = 24;     // flags, key, value, osversion, hwcap
constexpr std::size_t kExtensionAt = 32;  // in the new header: where its extensions are
constexpr std::uint32_t kExtensionMagic = 0xeaa42174U;
constexpr std::uint32_t kTagGlibcHwcaps = 1;
constexpr std::uint32_t kMaxSections = 64;

// An entry's capabilities: "tls" (every CPU's), a glibc-hwcaps subfolder
// (the low half its index), x86-64's platforms (haswell, xeon_phi) and
// capabilities (x86_64, avx512_1).
constexpr std::uint64_t kTls = std::uint64_t{1} << 63;
constexpr std::uint64_t kHwcapsExtension = std::uint64_t{1} << 62;
constexpr std::uint64_t kX86Platforms = std::uint64_t{0xf} << 48;
constexpr std::uint64_t kHaswell = std::uint64_t{1} << 50;
constexpr std::uint64_t kXeonPhi = std::uint64_t{1} << 51;
constexpr std::uint64_t kX8664 = 1U << 1U;
constexpr std::uint64_t kAvx5121 = 1U << 2U;
constexpr unsigned kIsaLevelBits = 0x3ffU;  // of the high half: the x86-64 levels the file needs

// A cache is read in the byte order of the CPU it was made for.
struct CacheReader {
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
    bool u64(std::size_t at, std::uint64_t& out) const
    {
        std::uint32_t first = 0, second = 0;
        if (!u32(at, first) || !u32(at + 4, second)) return false;
        out = little ? (std::uint64_t{second} << 32U) | first
                     : (std::uint64_t{first} << 32U) | second;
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

// The glibc-hwcaps subfolders' names the new format's extension lists, by index.
std::vector<std::string> hwcaps_names(const CacheReader& r, std::size_t fresh)
{
    std::uint32_t offset = 0, magic = 0, count = 0;
    if (!r.u32(fresh + kExtensionAt, offset) || offset == 0 || !r.u32(fresh + offset, magic) ||
        magic != kExtensionMagic || !r.u32(fresh + offset + 4, count)) {
        return {};
    }
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < count && i < kMaxSections; ++i) {
        const std::size_t at = fresh + offset + 8 + std::size_t{i} * 16;
        std::uint32_t tag = 0, data = 0, size = 0;
        if (!r.u32(at, tag) || !r.u32(at + 8, data) || !r.u32(at + 12, size)) break;
        if (tag != kTagGlibcHwcaps || size > r.image.size()) continue;
        for (std::uint32_t k = 0; k + 4 <= size; k += 4) {
            std::uint32_t name = 0;
            if (!r.u32(fresh + data + k, name)) break;
            out.push_back(r.text(fresh, name).value_or(""));
        }
    }
    return out;
}

// Entries from FIRST, each of SIZE bytes; strings relative to BASE.
void read_entries(const CacheReader& r, std::size_t first, std::uint32_t count, std::size_t size,
                  std::size_t base, unsigned arch_flags, LdCache& out)
{
    const auto names = size == kNewEntry ? hwcaps_names(r, base) : std::vector<std::string>{};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = first + std::size_t{i} * size;
        std::uint32_t flags = 0, key = 0, value = 0;
        CacheEntry e;
        if (!r.u32(at, flags) || !r.u32(at + 4, key) || !r.u32(at + 8, value)) return;
        if (size == kNewEntry && !r.u64(at + 16, e.hwcap)) return;
        ++out.all;
        const auto name = r.text(base, key);
        const auto path = r.text(base, value);
        if (!flags_fit(flags, arch_flags) || !name || !path) continue;
        e.name = *name;
        e.path = *path;
        if ((e.hwcap & kHwcapsExtension) != 0) {
            const auto index = static_cast<std::uint32_t>(e.hwcap);
            e.hwcaps_subdir = index < names.size() ? names[index] : "";
        }
        out.entries.push_back(std::move(e));
    }
}

// The x86-64 level a glibc-hwcaps subfolder needs ("x86-64-v3": 3); 0 for
// a name no CPU of the kind supports.
int hwcaps_level(const std::string& subdir, const LoaderKind& loader)
{
    const std::string prefix = "x86-64-v";
    if (loader.machine != EM_X86_64 || subdir.size() != prefix.size() + 1 ||
        subdir.compare(0, prefix.size(), prefix) != 0 || subdir.back() < '2' ||
        subdir.back() > '4') {
        return 0;
    }
    return subdir.back() - '0';
}

// A legacy entry: its capabilities all the CPU's, its platform (if any) the CPU's.
bool legacy_fits(const CacheEntry& e, const CpuClass& cpu, const LoaderKind& loader)
{
    if (!loader.legacy()) return e.hwcap == 0;
    const bool x86 = loader.machine == EM_X86_64;
    const std::uint64_t has = x86 ? kX8664 | (cpu.avx512_1 ? kAvx5121 : 0) : 0;
    const std::uint64_t platforms = x86 ? kX86Platforms : 0;
    if ((e.hwcap & ~(has | platforms | kTls)) != 0) return false;
    const std::uint64_t platform = cpu.platform == "haswell"    ? kHaswell
                                   : cpu.platform == "xeon_phi" ? kXeonPhi
                                                                : 0;
    return (e.hwcap & platforms) == 0 || (e.hwcap & platforms) == platform;
}

}  // namespace

std::optional<std::string> LdCache::lookup(const std::string& name, const CpuClass& cpu,
                                           const LoaderKind& loader) const
{
    const CacheEntry* best = nullptr;
    int best_level = 0;
    for (const auto& e : entries) {
        if (e.name != name || (e.hwcap & kHwcapsExtension) == 0 || !loader.hwcaps()) continue;
        const int level = hwcaps_level(e.hwcaps_subdir, loader);
        const auto needs = static_cast<unsigned>(e.hwcap >> 32U) & kIsaLevelBits;
        const unsigned supported = (1U << static_cast<unsigned>(cpu.level)) - 1;
        if (level == 0 || level > cpu.level || (needs & ~supported) != 0) continue;
        if (level > best_level) {
            best = &e;
            best_level = level;
        }
    }
    if (best != nullptr) return best->path;
    for (const auto& e : entries) {
        if (e.name == name && (e.hwcap & kHwcapsExtension) == 0 && legacy_fits(e, cpu, loader)) {
            return e.path;
        }
    }
    return std::nullopt;
}

std::optional<LdCache> parse_ld_cache(const std::string& image, bool little_endian,
                                      unsigned arch_flags)
{
    const CacheReader r{image, little_endian};
    LdCache out;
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

}  // namespace preflight
