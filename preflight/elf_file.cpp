/*
 * Reads an ELF file with libelf into an ElfFile: its kind (class, byte order, machine, MIPS float
 * ABI), its interpreter, dynamic entries, symbol versions and dynamic symbols. The constructor
 * opens the file, checks that program headers and loaded segments lie within it, then lets a
 * Reading walk the section headers; version names are gathered from every section before symbols
 * are read, since each symbol's version index refers to them. A file without a dynamic section is
 * read through its dynamic segment instead. ElfKind compares two kinds to tell whether one loads
 * with the other and why not.
 */
#include "elf_file.h"

#include "elf_segments.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

namespace preflight {

namespace {

#ifndef SHT_MIPS_ABIFLAGS
// The section type of .MIPS.abiflags, where the included headers do not define it.
constexpr GElf_Word SHT_MIPS_ABIFLAGS = 0x7000002a;
#endif
// The float ABI values of .MIPS.abiflags and of the GNU attribute
// Tag_GNU_MIPS_ABI_FP: 0 any, 3 soft, the others hardware of some width.
constexpr unsigned kMipsFpAny = 0;
constexpr unsigned kMipsFpSoft = 3;
// The attribute number of Tag_GNU_MIPS_ABI_FP within a Tag_File list.
constexpr unsigned kTagGnuMipsAbiFp = 4;
// Offset of fp_abi in Elf_MIPS_ABIFlags_v0 (version 2 bytes, then isa_level,
// isa_rev, gpr_size, cpr1_size, cpr2_size).
constexpr std::size_t kAbiFlagsFpAbi = 7;

struct Names {
    int value;
    const char* name;
};
// Names for describe; a machine not listed shows as its number.
constexpr std::array kMachines{Names{EM_X86_64, "x86-64"},   Names{EM_386, "i386"},
                               Names{EM_MIPS, "MIPS"},       Names{EM_ARM, "ARM"},
                               Names{EM_AARCH64, "AArch64"}, Names{EM_PPC, "PowerPC"}};

// Any value other than 0 and 3 counts as hard float, whatever its width.
FloatAbi mips_float(unsigned fp)
{
    if (fp == kMipsFpAny) return FloatAbi::any;
    return fp == kMipsFpSoft ? FloatAbi::soft : FloatAbi::hard;
}

const char* float_name(FloatAbi f)
{
    switch (f) {
        case FloatAbi::soft:
            return "soft-float";
        case FloatAbi::hard:
            return "hard-float";
        case FloatAbi::any:
            return "any float ABI";
        case FloatAbi::none:
            break;
    }
    // FloatAbi::none has no name; describe leaves it out.
    return "";
}

// An unsigned LEB128 number at p (bounded by end), or false.
bool uleb(const unsigned char*& p, const unsigned char* end, unsigned& out)
{
    out = 0;
    // Seven bits per byte, low first, until a byte without the top bit: 0xE5 0x8E 0x26 reads 0x65
    // + (0x0E << 7) + (0x26 << 14) = 624485. More than five bytes, or reaching end first, fails.
    for (unsigned shift = 0; p < end && shift < 32; shift += 7) {
        const unsigned char b = *p++;
        out |= static_cast<unsigned>(b & 0x7fU) << shift;
        if ((b & 0x80U) == 0) return true;
    }
    return false;
}

// Tag_GNU_MIPS_ABI_FP from a .gnu.attributes section: 'A', then
// subsections (length, "gnu", then tagged attributes of the whole file).
bool gnu_attribute_fp(const unsigned char* p, std::size_t size, unsigned& fp)
{
    const unsigned char* const end = p + size;
    // Without the leading format byte 'A' nothing is read.
    if (size < 1 || *p++ != 'A') return false;
    while (end - p >= 4) {
        std::uint32_t length = 0;
        std::memcpy(&length, p, 4);  // the file's byte order: little-endian targets only here
        // A subsection's length counts its own four bytes; one shorter than that or past the
        // section's end stops the reading.
        if (length < 4 || length > static_cast<std::size_t>(end - p)) return false;
        const unsigned char* const sub_end = p + length;
        const unsigned char* q = p + 4;
        // The vendor name must be "gnu" with its NUL, four bytes compared; other vendors'
        // subsections are skipped whole.
        const bool gnu = sub_end - q >= 4 && std::memcmp(q, "gnu", 4) == 0;
        q += 4;
        while (gnu && sub_end - q >= 5) {
            const unsigned char tag = *q++;
            std::uint32_t sub_length = 0;
            std::memcpy(&sub_length, q, 4);
            // sub_length counts from the tag byte, which q has already passed, hence the + 1 here
            // and q - 1 below.
            if (sub_length < 5 || sub_length > static_cast<std::size_t>(sub_end - q + 1)) break;
            const unsigned char* const tags_end = q - 1 + sub_length;
            q += 4;
            // Only Tag_File lists are read; section and symbol lists are jumped over by their
            // length.
            while (tag == 1 && q < tags_end) {  // Tag_File: the attributes of the whole file
                unsigned attribute = 0;
                unsigned value = 0;
                if (!uleb(q, tags_end, attribute)) break;
                // Even attributes carry a number, odd ones a NUL-terminated string; the first
                // Tag_GNU_MIPS_ABI_FP found is the answer.
                if (attribute == 4 || attribute % 2 == 0) {  // integer-valued
                    if (!uleb(q, tags_end, value)) break;
                    if (attribute == kTagGnuMipsAbiFp) {
                        fp = value;
                        return true;
                    }
                } else {  // a string
                    while (q < tags_end && *q != 0) ++q;
                    ++q;
                }
            }
            // Resumes at the next list, whatever was left unread in this one.
            q = tags_end;
        }
        p = sub_end;
    }
    return false;
}

struct ElfCloser {
    void operator()(Elf* e) const { elf_end(e); }
};

// Owns a descriptor and closes it once, on destruction; copying is deleted so it cannot be closed
// twice.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Splits a colon-separated search path, dropping empty entries: "/a::/b" gives {/a, /b}.
std::vector<std::string> split_path(const char* list)
{
    std::vector<std::string> out;
    std::stringstream in(list);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (!dir.empty()) out.push_back(dir);
    }
    return out;
}

}  // namespace

std::string ElfKind::describe() const
{
    // An unlisted machine reads "machine N"; a 32-bit little-endian MIPS file with hard float
    // reads "ELF32 LSB MIPS, hard-float".
    std::string machine_name = "machine " + std::to_string(machine);
    for (const auto& m : kMachines) {
        if (m.value == machine) machine_name = m.name;
    }
    std::string out = std::string(elf_class == ELFCLASS64 ? "ELF64" : "ELF32") +
                      (data == ELFDATA2MSB ? " MSB " : " LSB ") + machine_name;
    if (float_abi != FloatAbi::none) out += std::string(", ") + float_name(float_abi);
    return out;
}

bool ElfKind::loads_with(const ElfKind& other) const
{
    if (elf_class != other.elf_class || data != other.data || machine != other.machine)
        return false;
    // Only two fixed float ABIs that differ conflict; any or none goes with either.
    const auto fixed = [](FloatAbi f) { return f == FloatAbi::hard || f == FloatAbi::soft; };
    return !(fixed(float_abi) && fixed(other.float_abi) && float_abi != other.float_abi);
}

std::string ElfKind::mismatch(const ElfKind& other) const
{
    // Class, byte order or machine differ: both kinds whole; otherwise only the float ABIs.
    if (elf_class != other.elf_class || data != other.data || machine != other.machine) {
        return describe() + ", the root's is " + other.describe();
    }
    return std::string(float_name(float_abi)) + ", the root's is " + float_name(other.float_abi);
}

namespace {

// A file cut short (a copy that stopped) is said so, not judged by what is
// left of it: its program headers, and every segment the loader maps,
// must be in the file (the loader "cannot read file data" otherwise).
void check_whole(Elf* elf, std::size_t phnum, std::size_t raw_size, const std::string& path,
                 const ElfKind& kind)
{
    GElf_Ehdr eh{};
    if (gelf_getehdr(elf, &eh) != nullptr) {
        // With PN_XNUM the header cannot hold the count; phnum from elf_getphdrnum has the real
        // one.
        const std::uint64_t count = eh.e_phnum == PN_XNUM ? phnum : eh.e_phnum;
        const std::uint64_t headers = eh.e_phoff + count * eh.e_phentsize;
        if (eh.e_phoff > raw_size || headers > raw_size) {
            throw ElfDamaged(path + ": damaged: a truncated ELF file: " + std::to_string(raw_size) +
                                 " bytes, its program headers need " + std::to_string(headers),
                             kind);
        }
    }
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph{};
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) != nullptr && ph.p_type == PT_LOAD &&
            (ph.p_offset > raw_size || ph.p_filesz > raw_size - ph.p_offset)) {
            throw ElfDamaged(path + ": damaged: a truncated ELF file: " + std::to_string(raw_size) +
                                 " bytes, its segments need " +
                                 std::to_string(ph.p_offset + ph.p_filesz),
                             kind);
        }
    }
}

}  // namespace

// The sections of one open file read into its ElfFile: the dynamic section,
// the version definitions and needs, the MIPS float ABI, then the dynamic
// symbols with their versions by index.
struct ElfFile::Reading {
    Reading(ElfFile& file, Elf* e) : f(file), elf(e) {}

    ElfFile& f;
    Elf* elf;
    // Remembered during the scan and read only after it, once every version name is known.
    Elf_Scn* dynsym = nullptr;
    Elf_Scn* versym = nullptr;
    // Section index of the string table holding the symbol names.
    std::size_t dynsym_strings = 0;
    // Version index to name and file, from definitions and needs; apply gives a symbol its version
    // from its versym entry.
    VersionIndex versions;
    // Set once .MIPS.abiflags is read, so the GNU attribute cannot override it.
    bool float_from_abiflags = false;
    // Stays false without an SHT_DYNAMIC section, which sends the constructor to the dynamic
    // segment.
    bool dynamic_section = false;

    std::string text(const GElf_Shdr& sh, std::size_t offset) const
    {
        // Strings lie in the section sh_link names; an unreadable one gives "".
        const char* s = elf_strptr(elf, sh.sh_link, offset);
        return s != nullptr ? s : "";
    }

    void sections()
    {
        for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr;
             scn = elf_nextscn(elf, scn)) {
            GElf_Shdr sh{};
            if (gelf_getshdr(scn, &sh) == nullptr) continue;
            Elf_Data* data = elf_getdata(scn, nullptr);
            if (data == nullptr) continue;
            if (sh.sh_type == SHT_DYNSYM) {
                dynsym = scn;
                dynsym_strings = sh.sh_link;
            }
            if (sh.sh_type == SHT_GNU_versym) versym = scn;
            if (sh.sh_type == SHT_DYNAMIC) dynamic(sh, data);
            if (sh.sh_type == SHT_GNU_verdef) definitions(sh, data);
            if (sh.sh_type == SHT_GNU_verneed) needs(sh, data);
            // On MIPS every section is offered to mips_float, which reads only two types.
            if (f.kind_.machine == EM_MIPS) mips_float(sh, data);
        }
    }

    void dynamic(const GElf_Shdr& sh, Elf_Data* data)
    {
        dynamic_section = true;
        // Count from size over entry size, none when the entry size is 0; the first unreadable
        // entry ends the walk.
        for (std::size_t i = 0; sh.sh_entsize != 0 && i < sh.sh_size / sh.sh_entsize; ++i) {
            GElf_Dyn dyn{};
            if (gelf_getdyn(data, static_cast<int>(i), &dyn) == nullptr) break;
            const auto value = [&] { return text(sh, dyn.d_un.d_val); };
            // NEEDED keeps the file's order; of several SONAME entries the last wins.
            if (dyn.d_tag == DT_NEEDED) f.needed_.push_back(value());
            if (dyn.d_tag == DT_SONAME) f.soname_ = value();
            if (dyn.d_tag == DT_RPATH) f.rpath_ = split_path(value().c_str());
            if (dyn.d_tag == DT_RUNPATH) f.runpath_ = split_path(value().c_str());
        }
    }

    void definitions(const GElf_Shdr& sh, Elf_Data* data)
    {
        std::size_t offset = 0;
        // sh_info holds the number of definitions; each reaches the next by the relative offset
        // vd_next, and 0 ends the chain.
        for (std::size_t n = 0; n < sh.sh_info; ++n) {
            GElf_Verdef vd{};
            GElf_Verdaux aux{};
            if (gelf_getverdef(data, static_cast<int>(offset), &vd) == nullptr ||
                gelf_getverdaux(data, static_cast<int>(offset + vd.vd_aux), &aux) == nullptr) {
                break;
            }
            const std::string name = text(sh, aux.vda_name);
            versions.names[vd.vd_ndx] = {name, ""};
            // The base definition describes the file itself, so it is not counted among the
            // versions the file offers.
            if ((vd.vd_flags & VER_FLG_BASE) != 0) {
                versions.base.insert(vd.vd_ndx);
            } else {
                f.version_definitions_.insert(name);
            }
            if (vd.vd_next == 0) break;
            offset += vd.vd_next;
        }
    }

    void needs(const GElf_Shdr& sh, Elf_Data* data)
    {
        std::size_t offset = 0;
        // sh_info holds the number of needed files; each lists vn_cnt versions through its own
        // chain of relative offsets.
        for (std::size_t n = 0; n < sh.sh_info; ++n) {
            GElf_Verneed vn{};
            if (gelf_getverneed(data, static_cast<int>(offset), &vn) == nullptr) break;
            const std::string file_name = text(sh, vn.vn_file);
            std::size_t aux_at = offset + vn.vn_aux;
            for (std::size_t k = 0; k < vn.vn_cnt; ++k) {
                GElf_Vernaux aux{};
                if (gelf_getvernaux(data, static_cast<int>(aux_at), &aux) == nullptr) break;
                const std::string name = text(sh, aux.vna_name);
                // vna_other is the index symbols' versym entries use for this needed version.
                versions.names[aux.vna_other] = {name, file_name};
                f.version_needs_[file_name].insert(name);
                if (aux.vna_next == 0) break;
                aux_at += aux.vna_next;
            }
            if (vn.vn_next == 0) break;
            offset += vn.vn_next;
        }
    }

    // .MIPS.abiflags, or else the GNU attribute.
    void mips_float(const GElf_Shdr& sh, Elf_Data* data)
    {
        const auto* bytes = static_cast<const unsigned char*>(data->d_buf);
        // fp_abi is the byte at offset 7, so the data must reach past it.
        if (sh.sh_type == SHT_MIPS_ABIFLAGS && data->d_size > kAbiFlagsFpAbi) {
            f.kind_.float_abi = preflight::mips_float(bytes[kAbiFlagsFpAbi]);
            float_from_abiflags = true;
        }
        unsigned fp = 0;
        // Used only while no .MIPS.abiflags was read; if the attribute comes first, a later
        // .MIPS.abiflags overwrites it, so .MIPS.abiflags wins either way.
        if (sh.sh_type == SHT_GNU_ATTRIBUTES && !float_from_abiflags &&
            gnu_attribute_fp(bytes, data->d_size, fp)) {
            f.kind_.float_abi = preflight::mips_float(fp);
        }
    }

    void symbols()
    {
        GElf_Shdr sh{};
        // If the header cannot be read, sh stays zero and no symbol is read.
        gelf_getshdr(dynsym, &sh);
        Elf_Data* syms = elf_getdata(dynsym, nullptr);
        Elf_Data* vers = versym != nullptr ? elf_getdata(versym, nullptr) : nullptr;
        const std::size_t count = sh.sh_entsize != 0 ? sh.sh_size / sh.sh_entsize : 0;
        // Index 0 is the reserved null symbol; versym entries share each symbol's index.
        for (std::size_t i = 1; syms != nullptr && i < count; ++i) {
            GElf_Sym sym{};
            if (gelf_getsym(syms, static_cast<int>(i), &sym) == nullptr) break;
            const unsigned bind = GELF_ST_BIND(sym.st_info);
            // Local symbols take no part in binding between files.
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            DynamicSymbol out;
            const char* name = elf_strptr(elf, dynsym_strings, sym.st_name);
            out.name = name != nullptr ? name : "";
            out.defined = sym.st_shndx != SHN_UNDEF;
            out.weak = bind == STB_WEAK;
            GElf_Versym v = 0;
            if (vers != nullptr && gelf_getversym(vers, static_cast<int>(i), &v) != nullptr) {
                versions.apply(v, out);
            }
            // Indexes the position the symbol is about to take in symbols_, for defines.
            if (out.defined) f.defined_.emplace(out.name, f.symbols_.size());
            f.symbols_.push_back(std::move(out));
        }
    }
};

ElfFile::ElfFile(const std::string& path) : path_(path)
{
    // libelf needs its version set before any other call.
    if (elf_version(EV_CURRENT) == EV_NONE)
        throw ElfError("libelf: " + std::string(elf_errmsg(-1)));
    // Without waiting: a FIFO in a root's library folder is no library.
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) throw ElfError(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw ElfError(path + ": not a regular file");
    }
    // Declared after file, so elf_end runs before the descriptor is closed.
    const std::unique_ptr<Elf, ElfCloser> elf(elf_begin(file.fd, ELF_C_READ, nullptr));
    if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw ElfError(path + ": not an ELF file");
    GElf_Ehdr eh{};
    if (gelf_getehdr(elf.get(), &eh) == nullptr) {
        throw ElfError(path + ": " + elf_errmsg(-1));
    }
    kind_.elf_class = eh.e_ident[EI_CLASS];
    kind_.data = eh.e_ident[EI_DATA];
    kind_.machine = eh.e_machine;
    // A MIPS file counts as any float ABI until a section or the dynamic segment names one.
    if (kind_.machine == EM_MIPS) kind_.float_abi = FloatAbi::any;

    std::size_t raw_size = 0;
    const char* raw = elf_rawfile(elf.get(), &raw_size);
    // Throws ElfDamaged on a cut-short file before any section is read.
    read_interpreter(elf.get(), raw, raw_size);
    Reading reading(*this, elf.get());
    reading.sections();
    // No SHT_DYNAMIC section: dynamic entries and symbols come from the dynamic segment in the raw
    // image, replacing what the section walk found.
    if (!reading.dynamic_section && raw != nullptr) {
        use_segments(read_dynamic_segment(raw, raw_size, kind_.elf_class == ELFCLASS64,
                                          kind_.data == ELFDATA2LSB));
        return;
    }
    if (reading.dynsym != nullptr) reading.symbols();  // none: a static file
}

// The loader a program names (PT_INTERP), once the file is known whole.
void ElfFile::read_interpreter(Elf* elf, const char* raw, std::size_t raw_size)
{
    std::size_t phnum = 0;
    // Headers that cannot be counted are taken as none, leaving check_whole only the ELF header's
    // own figures.
    if (elf_getphdrnum(elf, &phnum) != 0) phnum = 0;
    check_whole(elf, phnum, raw_size, path_, kind_);
    for (std::size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph{};
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_INTERP) {
            continue;
        }
        // Only an interpreter wholly inside the image is taken; strnlen stops at its NUL or at
        // p_filesz, and a later PT_INTERP replaces an earlier one.
        if (raw != nullptr && ph.p_offset < raw_size && ph.p_filesz <= raw_size - ph.p_offset) {
            interpreter_.assign(raw + ph.p_offset, strnlen(raw + ph.p_offset, ph.p_filesz));
        }
    }
}

// No section headers: what the loader reads, through the dynamic segment.
void ElfFile::use_segments(DynamicView view)
{
    // A negative mips_fp_abi means the segment named none, leaving any.
    if (kind_.machine == EM_MIPS && view.mips_fp_abi >= 0)
        kind_.float_abi = mips_float(static_cast<unsigned>(view.mips_fp_abi));
    needed_ = std::move(view.needed);
    soname_ = std::move(view.soname);
    rpath_ = split_path(view.rpath.c_str());
    runpath_ = split_path(view.runpath.c_str());
    version_definitions_ = std::move(view.version_definitions);
    version_needs_ = std::move(view.version_needs);
    symbols_ = std::move(view.symbols);
    // The name index is rebuilt over the symbols taken from the segment.
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        if (symbols_[i].defined) defined_.emplace(symbols_[i].name, i);
    }
}

bool ElfFile::defines(const std::string& name, const std::string& version) const
{
    const auto [first, last] = defined_.equal_range(name);
    for (auto it = first; it != last; ++it) {
        const DynamicSymbol& s = symbols_[it->second];
        // An unversioned reference binds to the default version only; a
        // versioned one to that version, default or kept for old callers, or
        // to an unversioned definition, as the loader lets it.
        if (version.empty() ? s.default_version : s.version == version || s.version.empty()) {
            return true;
        }
    }
    return false;
}

}  // namespace preflight
