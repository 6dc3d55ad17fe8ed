/*
 * Reads the dynamic-linking data of an ELF image held in memory, using only the program headers,
 * much as a runtime loader does. An Image wraps the raw bytes with bounds-checked reads in the
 * file's own class and byte order. Reader takes the segment list once and then runs its steps in a
 * fixed order: dynamic tags first, then the string table, then version definitions and needs, then
 * symbols. Version indexes gathered in VersionIndex are later used to label each symbol. The
 * result is a DynamicView, and a missing or damaged table leaves the matching parts empty.
 */
#include "elf_segments.h"

#include <elf.h>

#include <cstdint>
#include <optional>

namespace preflight {

namespace {

// A program header type and a dynamic tag outside elf.h's generic values, used only when a MIPS
// file carries them.
constexpr std::uint32_t kPtMipsAbiflags = 0x70000003;
constexpr std::int64_t kDtMipsSymtabno = 0x70000011;
// Upper bound on symbols, version entries and hash buckets walked, so that counts taken from a
// corrupt file cannot drive a huge loop.
constexpr std::size_t kMaxSymbols = 1U << 20;

// Bounds-checked reads of the file in its own byte order and class.
struct Image {
    const char* raw;
    std::size_t size;
    bool is64;
    bool little;

    // Fails when fewer than BYTES bytes remain at AT. Testing size - at, not at + bytes, keeps the
    // check from overflowing on a huge offset. Example: little-endian bytes 34 12 at AT with BYTES
    // 2 give 0x1234, and big-endian gives 0x3412.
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
    // Out-of-range reads give 0, so callers that use u() treat truncated data as zero fields
    // instead of failing.
    std::uint64_t u(std::uint64_t at, int bytes) const { return uint(at, bytes).value_or(0); }
    std::uint64_t word(std::uint64_t at) const { return u(at, is64 ? 8 : 4); }
    // Gives "" past the end, and stops at the end of the file when no NUL comes first.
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

// Reads the program header table's offset, entry size and count from the ELF header. Any entry
// that lies beyond the file reads as zeros and comes out as an all-zero segment.
std::vector<Segment> segments(const Image& f)
{
    std::vector<Segment> out;
    const std::uint64_t phoff = f.word(f.is64 ? 0x20 : 0x1C);
    const std::uint64_t phentsize = f.u(f.is64 ? 0x36 : 0x2A, 2);
    const std::uint64_t phnum = f.u(f.is64 ? 0x38 : 0x2C, 2);
    // A zero entry size would put every entry at the same offset, so it yields no segments at all.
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
    // Only the file-backed part of each loadable segment counts. Example: offset 0x1000, vaddr
    // 0x11000, filesz 0x200 maps vaddr 0x11010 to 0x1010, while 0x11200 maps to nothing.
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
    // The MIPS tag holds the count directly. DT_HASH keeps its chain count, which equals the
    // symbol count, in the second word.
    if (const auto it = tags.find(kDtMipsSymtabno); it != tags.end()) return it->second;
    if (const auto it = tags.find(DT_HASH); it != tags.end()) {
        if (const auto at = offset_of(segs, it->second)) return f.u(*at + 4, 4);
    }
    const auto it = tags.find(DT_GNU_HASH);
    const auto at = it == tags.end() ? std::nullopt : offset_of(segs, it->second);
    if (!at) return 0;
    // Layout used here: bucket count, first hashed symbol index, bloom word count, then the bloom
    // words (one class-sized word each) before the buckets.
    const std::uint64_t buckets = f.u(*at, 4), first = f.u(*at + 4, 4), bloom = f.u(*at + 8, 4);
    const std::uint64_t bucket_at = *at + 16 + bloom * (f.is64 ? 8 : 4);
    std::uint64_t last = 0;
    // The largest bucket start is the first symbol of the last chain. When every bucket is empty
    // (last stays 0 and is below first), only the unhashed symbols before first exist.
    for (std::uint64_t b = 0; b < buckets && b < kMaxSymbols; ++b)
        last = std::max(last, f.u(bucket_at + 4 * b, 4));
    if (last < first) return first;
    const std::uint64_t chain_at = bucket_at + 4 * buckets;
    // Follows the last chain until an entry with its low bit set ends it. Example: first 5 and
    // last 8 read chain[3]; if that is even, last becomes 9, and if chain[4] is odd the count is
    // 10.
    while (last < kMaxSymbols) {
        const auto value = f.uint(chain_at + 4 * (last - first), 4);
        if (!value || (*value & 1U) != 0) break;
        ++last;
    }
    return last + 1;
}

// The dynamic segment's parts, read one after the other into a view.
class Reader {
public:
    explicit Reader(const Image& f) : f_(f), segs_(segments(f)) {}

    DynamicView read()
    {
        read_tags();
        strtab_ = at_tag(DT_STRTAB);
        // Without a dynamic segment or a mapped string table, the view holds only found and
        // mips_fp_abi.
        if (!view_.found || !strtab_) return view_;
        for (const auto n : needed_) view_.needed.push_back(str(n));
        if (tags_.count(DT_SONAME) != 0) view_.soname = str(tags_[DT_SONAME]);
        if (tags_.count(DT_RPATH) != 0) view_.rpath = str(tags_[DT_RPATH]);
        if (tags_.count(DT_RUNPATH) != 0) view_.runpath = str(tags_[DT_RUNPATH]);
        // Definitions and needs must be read before symbols, because read_symbols resolves each
        // symbol's version through versions_.
        read_definitions();
        read_needs();
        read_symbols();
        return view_;
    }

private:
    std::string str(std::uint64_t at) const { return f_.text(*strtab_ + at); }
    std::optional<std::uint64_t> at_tag(std::int64_t tag)
    {
        return tags_.count(tag) != 0 ? offset_of(segs_, tags_[tag]) : std::nullopt;
    }

    void read_tags()
    {
        const std::uint64_t entry = f_.is64 ? 16 : 8;
        for (const auto& s : segs_) {
            // Records the byte at offset 7 of the ABI flags segment as the float ABI.
            if (s.type == kPtMipsAbiflags)
                view_.mips_fp_abi = static_cast<int>(f_.u(s.offset + 7, 1));
            if (s.type != PT_DYNAMIC) continue;
            view_.found = true;
            // Each entry is a tag and a value, each one class word wide. Example: in a 64-bit file
            // the value sits 8 bytes after the tag.
            for (std::uint64_t at = s.offset; at + entry <= s.offset + s.filesz; at += entry) {
                // A 32-bit tag is sign-extended so that it compares equal to the negative-free
                // int64 constants and the high processor tags alike.
                const auto tag =
                    f_.is64 ? static_cast<std::int64_t>(f_.u(at, 8))
                            : static_cast<std::int64_t>(static_cast<std::int32_t>(f_.u(at, 4)));
                const std::uint64_t value = f_.word(at + entry / 2);
                if (tag == DT_NULL) break;
                if (tag == DT_NEEDED) needed_.push_back(value);
                // emplace keeps the first value of a repeated tag. DT_NEEDED is kept separately,
                // in order and with duplicates.
                tags_.emplace(tag, value);
            }
        }
    }

    void read_definitions()
    {
        const auto at = at_tag(DT_VERDEF);
        std::uint64_t p = at.value_or(0);
        // tags_[DT_VERDEFNUM] is 0 when the tag is absent, which ends the loop at once. The walk
        // also stops at a zero next offset.
        for (std::uint64_t n = 0; at && n < tags_[DT_VERDEFNUM] && n < kMaxSymbols; ++n) {
            const auto index = static_cast<unsigned>(f_.u(p + 4, 2));
            // The name is the first auxiliary entry's string, reached through the auxiliary offset
            // at +12.
            const std::string name = str(f_.u(p + f_.u(p + 12, 4), 4));
            versions_.names[index] = {name, ""};
            // The base entry names the file itself. Its index is kept in base so that symbols at
            // that index stay unversioned, and it is not listed among the definitions.
            if ((f_.u(p + 2, 2) & VER_FLG_BASE) != 0) {
                versions_.base.insert(index);
            } else {
                view_.version_definitions.insert(name);
            }
            const std::uint64_t next = f_.u(p + 16, 4);
            if (next == 0) break;
            p += next;
        }
    }

    void read_needs()
    {
        const auto at = at_tag(DT_VERNEED);
        std::uint64_t p = at.value_or(0);
        for (std::uint64_t n = 0; at && n < tags_[DT_VERNEEDNUM] && n < kMaxSymbols; ++n) {
            const std::string file = str(f_.u(p + 4, 4));
            std::uint64_t aux = p + f_.u(p + 8, 4);
            // Each needed file has a count of auxiliary entries. Each entry's index is tied to its
            // version name and to the file it is needed from.
            for (std::uint64_t k = 0; k < f_.u(p + 2, 2); ++k) {
                const std::string name = str(f_.u(aux + 8, 4));
                versions_.names[static_cast<unsigned>(f_.u(aux + 6, 2))] = {name, file};
                view_.version_needs[file].insert(name);
                const std::uint64_t next = f_.u(aux + 12, 4);
                if (next == 0) break;
                aux += next;
            }
            const std::uint64_t next = f_.u(p + 12, 4);
            if (next == 0) break;
            p += next;
        }
    }

    void read_symbols()
    {
        const auto symtab = at_tag(DT_SYMTAB);
        const auto versym = at_tag(DT_VERSYM);
        const std::uint64_t count =
            std::min<std::uint64_t>(symbol_count(f_, tags_, segs_), kMaxSymbols);
        const std::uint64_t entry = f_.is64 ? 24 : 16;
        // Index 0 is the reserved null symbol. The walk ends at the first entry that would run
        // past the file.
        for (std::uint64_t i = 1; symtab && i < count; ++i) {
            const std::uint64_t at = *symtab + i * entry;
            if (!f_.uint(at, static_cast<int>(entry))) break;
            // The binding is the high nibble of the info byte. Local symbols are skipped, because
            // they never bind across files.
            const auto bind = static_cast<unsigned>(f_.u(at + (f_.is64 ? 4 : 12), 1)) >> 4;
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            DynamicSymbol out;
            out.name = str(f_.u(at, 4));
            out.defined = f_.u(at + (f_.is64 ? 6 : 14), 2) != SHN_UNDEF;
            out.weak = bind == STB_WEAK;
            // The versym table holds one 2-byte entry for each symbol index.
            if (versym) versions_.apply(static_cast<unsigned>(f_.u(*versym + 2 * i, 2)), out);
            view_.symbols.push_back(std::move(out));
        }
    }

    const Image& f_;
    std::vector<Segment> segs_;
    std::map<std::int64_t, std::uint64_t> tags_;
    std::vector<std::uint64_t> needed_;
    std::optional<std::uint64_t> strtab_;
    VersionIndex versions_;
    DynamicView view_;
};

}  // namespace

void VersionIndex::apply(unsigned v, DynamicSymbol& symbol) const
{
    // The top bit marks a non-default (hidden) version. Example: 0x8003 means index 3 with
    // default_version false.
    const unsigned index = v & 0x7fffU;
    symbol.default_version = (v & 0x8000U) == 0;
    // Indexes 0 and 1 and the file's base version leave version and file empty, so the symbol
    // counts as unversioned.
    if (const auto it = names.find(index);
        index > 1 && it != names.end() && base.count(index) == 0) {
        symbol.version = it->second.first;
        symbol.file = it->second.second;
    }
}

// The Image refers to RAW without copying it, so RAW must stay alive until read() returns.
DynamicView read_dynamic_segment(const char* raw, std::size_t size, bool is64, bool little)
{
    const Image f{raw, size, is64, little};
    return Reader(f).read();
}

}  // namespace preflight
