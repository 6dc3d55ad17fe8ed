#include "elf_segments.h"

#include <elf.h>

#include <cstdint>
#include <optional>

namespace preflight {

namespace {

constexpr std::uint32_t kPtMipsAbiflags = 0x70000003;
constexpr std::int64_t kDtMipsSymtabno = 0x70000011;
constexpr std::size_t kMaxSymbols = 1U << 20;

// Bounds-checked reads of the file in its own byte order and class.
struct Image {
    const char* raw;
    std::size_t size;
    bool is64;
    bool little;

    std::optional<std::uint64_t> uint(std::uint64_t at, int bytes) const
    {
        if (at > size || size - at < static_cast<std::uint64_t>(bytes)) return std::nullopt;
        std::uint64_t out = 0;
        for (int i = 0; i < bytes; ++i) {
            const auto byte = static_cast<unsigned char>(raw[at + static_cast<std::uint64_t>(i)]);
            out |= static_cast<std::uint64_t>(byte) << (8 * (little ? i : bytes - 1 - i));
        }
        return out;
    }
    std::uint64_t u(std::uint64_t at, int bytes) const { return uint(at, bytes).value_or(0); }
    std::uint64_t word(std::uint64_t at) const { return u(at, is64 ? 8 : 4); }
    std::string text(std::uint64_t at) const
    {
        if (at >= size) return "";
        std::size_t end = static_cast<std::size_t>(at);
        while (end < size && raw[end] != '\0') ++end;
        return std::string(raw + at, end - static_cast<std::size_t>(at));
    }
};

struct Segment {
    std::uint32_t type;
    std::uint64_t offset, vaddr, filesz;
};

std::vector<Segment> segments(const Image& f)
{
    std::vector<Segment> out;
    const std::uint64_t phoff = f.word(f.is64 ? 0x20 : 0x1C);
    const std::uint64_t phentsize = f.u(f.is64 ? 0x36 : 0x2A, 2);
    const std::uint64_t phnum = f.u(f.is64 ? 0x38 : 0x2C, 2);
    for (std::uint64_t i = 0; phentsize != 0 && i < phnum; ++i) {
        const std::uint64_t at = phoff + i * phentsize;
        if (f.is64) {
            out.push_back({static_cast<std::uint32_t>(f.u(at, 4)), f.u(at + 8, 8), f.u(at + 16, 8),
                           f.u(at + 32, 8)});
        } else {
            out.push_back({static_cast<std::uint32_t>(f.u(at, 4)), f.u(at + 4, 4), f.u(at + 8, 4),
                           f.u(at + 16, 4)});
        }
    }
    return out;
}

// The file offset of a virtual address, through the loadable segments.
std::optional<std::uint64_t> offset_of(const std::vector<Segment>& segs, std::uint64_t vaddr)
{
    for (const auto& s : segs) {
        if (s.type == PT_LOAD && vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz)
            return s.offset + (vaddr - s.vaddr);
    }
    return std::nullopt;
}

// How many dynamic symbols: MIPS says, DT_HASH's chain count, or DT_GNU_HASH walked.
std::uint64_t symbol_count(const Image& f, const std::map<std::int64_t, std::uint64_t>& tags,
                           const std::vector<Segment>& segs)
{
    if (const auto it = tags.find(kDtMipsSymtabno); it != tags.end()) return it->second;
    if (const auto it = tags.find(DT_HASH); it != tags.end()) {
        if (const auto at = offset_of(segs, it->second)) return f.u(*at + 4, 4);
    }
    const auto it = tags.find(DT_GNU_HASH);
    const auto at = it == tags.end() ? std::nullopt : offset_of(segs, it->second);
    if (!at) return 0;
    const std::uint64_t buckets = f.u(*at, 4), first = f.u(*at + 4, 4), bloom = f.u(*at + 8, 4);
    const std::uint64_t bucket_at = *at + 16 + bloom * (f.is64 ? 8 : 4);
    std::uint64_t last = 0;
    for (std::uint64_t b = 0; b < buckets && b < kMaxSymbols; ++b)
        last = std::max(last, f.u(bucket_at + 4 * b, 4));
    if (last < first) return first;
    const std::uint64_t chain_at = bucket_at + 4 * buckets;
    while (last < kMaxSymbols) {
        const auto value = f.uint(chain_at + 4 * (last - first), 4);
        if (!value || (*value & 1U) != 0) break;
        ++last;
    }
    return last + 1;
}

}  // namespace

DynamicView read_dynamic_segment(const char* raw, std::size_t size, bool is64, bool little)
{
    const Image f{raw, size, is64, little};
    DynamicView view;
    const auto segs = segments(f);
    std::map<std::int64_t, std::uint64_t> tags;
    std::vector<std::uint64_t> needed;
    for (const auto& s : segs) {
        if (s.type == kPtMipsAbiflags) view.mips_fp_abi = static_cast<int>(f.u(s.offset + 7, 1));
        if (s.type != PT_DYNAMIC) continue;
        view.found = true;
        const int entry = is64 ? 16 : 8;
        for (std::uint64_t at = s.offset;
             at + static_cast<std::uint64_t>(entry) <= s.offset + s.filesz;
             at += static_cast<std::uint64_t>(entry)) {
            const auto tag = static_cast<std::int64_t>(
                is64 ? f.u(at, 8)
                     : static_cast<std::uint64_t>(static_cast<std::int32_t>(f.u(at, 4))));
            const std::uint64_t value = f.word(at + static_cast<std::uint64_t>(entry / 2));
            if (tag == DT_NULL) break;
            if (tag == DT_NEEDED) needed.push_back(value);
            tags.emplace(tag, value);
        }
    }
    const auto strtab =
        tags.count(DT_STRTAB) != 0 ? offset_of(segs, tags[DT_STRTAB]) : std::nullopt;
    if (!view.found || !strtab) return view;
    const auto str = [&](std::uint64_t at) { return f.text(*strtab + at); };
    for (const auto n : needed) view.needed.push_back(str(n));
    if (tags.count(DT_SONAME) != 0) view.soname = str(tags[DT_SONAME]);
    if (tags.count(DT_RPATH) != 0) view.rpath = str(tags[DT_RPATH]);
    if (tags.count(DT_RUNPATH) != 0) view.runpath = str(tags[DT_RUNPATH]);

    std::map<unsigned, std::pair<std::string, std::string>> versions;  // index -> name, file
    std::set<unsigned> base;
    if (const auto at =
            tags.count(DT_VERDEF) != 0 ? offset_of(segs, tags[DT_VERDEF]) : std::nullopt) {
        std::uint64_t p = *at;
        for (std::uint64_t n = 0; n < tags[DT_VERDEFNUM] && n < kMaxSymbols; ++n) {
            const auto index = static_cast<unsigned>(f.u(p + 4, 2));
            const std::string name = str(f.u(p + f.u(p + 12, 4), 4));
            versions[index] = {name, ""};
            if ((f.u(p + 2, 2) & VER_FLG_BASE) != 0)
                base.insert(index);
            else
                view.version_definitions.insert(name);
            const std::uint64_t next = f.u(p + 16, 4);
            if (next == 0) break;
            p += next;
        }
    }
    if (const auto at =
            tags.count(DT_VERNEED) != 0 ? offset_of(segs, tags[DT_VERNEED]) : std::nullopt) {
        std::uint64_t p = *at;
        for (std::uint64_t n = 0; n < tags[DT_VERNEEDNUM] && n < kMaxSymbols; ++n) {
            const std::string file = str(f.u(p + 4, 4));
            std::uint64_t aux = p + f.u(p + 8, 4);
            for (std::uint64_t k = 0; k < f.u(p + 2, 2); ++k) {
                const std::string name = str(f.u(aux + 8, 4));
                versions[static_cast<unsigned>(f.u(aux + 6, 2))] = {name, file};
                view.version_needs[file].insert(name);
                const std::uint64_t next = f.u(aux + 12, 4);
                if (next == 0) break;
                aux += next;
            }
            const std::uint64_t next = f.u(p + 12, 4);
            if (next == 0) break;
            p += next;
        }
    }

    const auto symtab =
        tags.count(DT_SYMTAB) != 0 ? offset_of(segs, tags[DT_SYMTAB]) : std::nullopt;
    const auto versym =
        tags.count(DT_VERSYM) != 0 ? offset_of(segs, tags[DT_VERSYM]) : std::nullopt;
    const std::uint64_t count = std::min<std::uint64_t>(symbol_count(f, tags, segs), kMaxSymbols);
    const std::uint64_t entry = is64 ? 24 : 16;
    for (std::uint64_t i = 1; symtab && i < count; ++i) {
        const std::uint64_t at = *symtab + i * entry;
        if (!f.uint(at, static_cast<int>(entry))) break;
        const auto info = static_cast<unsigned>(f.u(at + (is64 ? 4 : 12), 1));
        const std::uint64_t shndx = f.u(at + (is64 ? 6 : 14), 2);
        const unsigned bind = info >> 4;
        if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
        DynamicSymbol out;
        out.name = str(f.u(at, 4));
        out.defined = shndx != SHN_UNDEF;
        out.weak = bind == STB_WEAK;
        if (versym) {
            const auto v = static_cast<unsigned>(f.u(*versym + 2 * i, 2));
            const unsigned index = v & 0x7fffU;
            out.default_version = (v & 0x8000U) == 0;
            if (const auto it = versions.find(index);
                index > 1 && it != versions.end() && base.count(index) == 0) {
                out.version = it->second.first;
                out.file = it->second.second;
            }
        }
        view.symbols.push_back(std::move(out));
    }
    return view;
}

}  // namespace preflight
