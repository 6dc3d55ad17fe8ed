/*
 * Maps a library's CPU, C library and float ABI to the loader rows and flavours built, and builds
 * the advice shown when a root's loader fits none of them. row_of and flavour_of classify a
 * library. flavour_for_root tries the loader files in the root, library's CPU first. no_flavour,
 * loader_elsewhere, link_advice and musl_advice turn a failed match into a message. loader_plan
 * gathers what running under the root's loader needs.
 */
#include "flavours.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string_view>

#include "cxx_names.h"
#include "loader_rules.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

// The flavours built and released.
constexpr std::array<std::string_view, 7> kFlavours{
    "x86_64-glibc",         "x86_64-glibc-oldabi",    "mipsel-glibc",
    "mipsel-glibc-oldabi",  "mipsel-softfloat-glibc", "mipsel-softfloat-glibc-oldabi",
    "mipsel-softfloat-musl"};

// Order matters: the first matching row wins. Both glibc MIPS rows share /lib/ld.so.1, so only the
// float ABI read from the loader file tells them apart. The mipsel-musl flavour is not in
// kFlavours, so is_built is false for it.
constexpr std::array kLoaders{
    LoaderRow{EM_X86_64, FloatAbi::none, Libc::glibc, "/lib64/ld-linux-x86-64.so.2",
              "x86_64-glibc"},
    LoaderRow{EM_MIPS, FloatAbi::hard, Libc::glibc, "/lib/ld.so.1", "mipsel-glibc"},
    LoaderRow{EM_MIPS, FloatAbi::soft, Libc::glibc, "/lib/ld.so.1", "mipsel-softfloat-glibc"},
    LoaderRow{EM_MIPS, FloatAbi::soft, Libc::musl, "/lib/ld-musl-mipsel-sf.so.1",
              "mipsel-softfloat-musl"},
    LoaderRow{EM_MIPS, FloatAbi::hard, Libc::musl, "/lib/ld-musl-mipsel.so.1", "mipsel-musl"},
};

// A row with none matches every file, and a file with any matches every row. Example: a soft row
// and a hard file do not match.
bool same_float(FloatAbi row, FloatAbi file)
{
    if (row == FloatAbi::none) return true;
    return file == FloatAbi::any || file == row;
}

Libc libc_of(const ElfFile& f)
{
    const auto& n = f.needed();
    // Only a NEEDED entry spelled exactly "libc.so" counts as musl. Example: "libc.so.6" gives
    // glibc.
    return std::find(n.begin(), n.end(), "libc.so") != n.end() ? Libc::musl : Libc::glibc;
}

}  // namespace

const LoaderRow* row_of(const ElfFile& library)
{
    for (const auto& row : kLoaders) {
        if (row.machine == library.kind().machine && row.libc == libc_of(library) &&
            same_float(row.float_abi, library.kind().float_abi)) {
            return &row;
        }
    }
    return nullptr;
}

bool is_built(const std::string& flavour)
{
    return std::find(kFlavours.begin(), kFlavours.end(), flavour) != kFlavours.end();
}

bool is_musl_loader(const std::string& loader)
{
    return loader.find("ld-musl-") != std::string::npos;
}

std::string flavour_of(const ElfFile& library)
{
    // Example: an LSB MIPS soft-float file needing libc.so with no C++11 names gives
    // "mipsel-softfloat-musl-oldabi". Any other CPU appears as "machine" and its number.
    std::string out = library.kind().machine == EM_X86_64 ? "x86_64"
                      : library.kind().machine == EM_MIPS
                          ? (library.kind().data == ELFDATA2LSB ? "mipsel" : "mips")
                          : "machine" + std::to_string(library.kind().machine);
    if (library.kind().float_abi == FloatAbi::soft) out += "-softfloat";
    out += libc_of(library) == Libc::musl ? "-musl" : "-glibc";
    const bool cxx11 = std::any_of(library.symbols().begin(), library.symbols().end(),
                                   [](const DynamicSymbol& s) { return uses_cxx11_abi(s.name); });
    // A library with no C++11-ABI symbol at all, including one with no C++ symbols, is named as
    // the old ABI.
    if (!cxx11) out += "-oldabi";
    return out;
}

// The flavour whose loader the root has: of the library's CPU first.
std::string flavour_for_root(const RootFs& root, const ElfFile& library)
{
    // The library's own CPU rows come first, and table order is kept within each group.
    std::vector<const LoaderRow*> rows;
    for (const auto& row : kLoaders) {
        if (row.machine == library.kind().machine) rows.push_back(&row);
    }
    for (const auto& row : kLoaders) {
        if (row.machine != library.kind().machine) rows.push_back(&row);
    }
    for (const LoaderRow* r : rows) {
        const LoaderRow& row = *r;
        const auto path = root.find(row.loader);
        if (!path) continue;
        // A loader file that cannot be read as ELF is skipped, and the next row is tried.
        try {
            const ElfFile loader(*path);
            if (loader.kind().machine == row.machine &&
                same_float(row.float_abi, loader.kind().float_abi)) {
                return row.flavour;
            }
        } catch (const ElfError&) {
        }
    }
    return "";
}

std::string old_abi_name(const std::string& flavour)
{
    // The size test needs at least one character before the suffix. Example: "mipsel-glibc"
    // becomes "mipsel-glibc-oldabi", and a name that already has the suffix is returned unchanged.
    return flavour.size() > 7 && flavour.substr(flavour.size() - 7) == "-oldabi"
               ? flavour
               : flavour + "-oldabi";
}

std::string cxx11_name(const std::string& flavour)
{
    // Example: "x86_64-glibc-oldabi" becomes "x86_64-glibc".
    return flavour.size() > 7 && flavour.substr(flavour.size() - 7) == "-oldabi"
               ? flavour.substr(0, flavour.size() - 7)
               : flavour;
}

std::string loader_elsewhere(const RootFs& root, const std::string& loader)
{
    // Returns the first located path with the loader's file name that differs from the loader's
    // own path.
    for (const auto& path : root.locate(fs::path(loader).filename().string())) {
        if (path != loader) return path;
    }
    return "";
}

std::string link_advice(const RootFs& root, const std::string& loader, const std::string& found)
{
    // Example: for /lib64/ld-linux-x86-64.so.2 in an extracted root, the advice reads "mkdir -p
    // ROOT/lib64 && ln -s FOUND ROOT/lib64/ld-linux-x86-64.so.2", followed by what ROOT is.
    const std::string at = root.extracted() ? "ROOT" : root.given();
    return "make the link programs name: mkdir -p " + at + fs::path(loader).parent_path().string() +
           " && ln -s " + found + " " + at + loader +
           (root.extracted() ? " (ROOT being " + root.named() + ")" : "");
}

// Why no flavour fits: the loaders the root has (none: it may be no root at
// all, a root without the link to its loader, or a tar whose files sit
// under one folder).
std::string no_flavour(const RootFs& root)
{
    std::vector<std::string> loaders;
    for (const char* dir : {"/lib", "/lib64"}) {
        const auto in = root.find(dir);
        std::error_code ec;
        // When the folder is not found, the empty path sets ec and nothing is listed. An error
        // during the walk ends it quietly.
        for (fs::directory_iterator e(in.value_or(""), ec), end; !ec && e != end; e.increment(ec)) {
            const std::string name = e->path().filename().string();
            if (name.rfind("ld-", 0) == 0 || name == "ld.so.1") {
                loaders.push_back(std::string(dir) + "/" + name);
            }
        }
    }
    if (loaders.empty()) {
        // A copy or a tar of the root's folder rather than of its contents:
        // one folder at the top that holds lib/.
        std::vector<std::string> top;
        std::error_code ec;
        for (fs::directory_iterator e(root.folder(), ec), end; !ec && e != end; e.increment(ec)) {
            top.push_back(e->path().filename().string());
        }
        // Applies only when the top holds exactly one entry and lib/ sits under it.
        if (top.size() == 1 && root.find("/" + top.front() + "/lib")) {
            return "no loader at the top of this root, but one folder, " + top.front() +
                   "/, that holds lib/: give " +
                   (root.named().rfind("the unpacked ", 0) == 0
                        ? "a tar of that folder's contents"
                        : root.named() + "/" + top.front()) +
                   " as the root";
        }
        // The first row whose loader name exists elsewhere in the root decides the advice.
        for (const auto& row : kLoaders) {
            if (const auto found = loader_elsewhere(root, row.loader); !found.empty()) {
                return std::string("no loader where programs name it: ") + row.loader +
                       " is missing, though the root has " + found + ": " +
                       link_advice(root, row.loader, found);
            }
        }
        return "no loader in this root (no ld*.so* in /lib or /lib64): is it a controller's "
               "root filesystem, with lib/ and usr/ at its top?";
    }
    // Sorted so that the listed loaders come out in the same order on every run.
    std::sort(loaders.begin(), loaders.end());
    return "no flavour is built for this root's loader (" + list_some(loaders, 3) +
           "): build the plug-in with a toolchain of the root's CPU and C library, as "
           "docs/controller.md (\"Building for the controller\") shows";
}

std::string musl_advice(const ElfFile& lib)
{
    // Picks the first built musl flavour of the library's CPU and float ABI.
    for (const auto& row : kLoaders) {
        if (row.machine == lib.kind().machine && row.libc == Libc::musl &&
            same_float(row.float_abi, lib.kind().float_abi) && is_built(row.flavour)) {
            return std::string(
                       "glibc's and musl's C libraries differ in more than names: "
                       "prefer vx40-") +
                   row.flavour;
        }
    }
    const std::string flavour = flavour_of(lib);
    return "glibc's and musl's C libraries differ in more than names, and no flavour is built "
           "for musl on " +
           flavour.substr(0, flavour.find("-glibc")) +
           ": build the plug-in with a musl toolchain of this CPU, as docs/controller.md "
           "(\"Building for the controller\") shows for MIPS";
}

LoaderPlan loader_plan(const RootFs& root, const std::string& library)
{
    // An unreadable library throws ElfError out of this function.
    const ElfFile lib(library);
    const LoaderRow* row = row_of(lib);
    LoaderPlan plan;
    // Returns an empty plan when no row fits the library or the root lacks that row's loader.
    if (row == nullptr || !root.find(row->loader)) return plan;
    plan.loader = row->loader;
    // The folders the root's loader searches of its own.
    const LoaderRules rules(root, row->libc, row->loader, lib.kind());
    for (const auto& d : rules.system_dirs()) plan.library_dirs.push_back(d.dir);
    // Every row other than x86-64 needs emulation.
    plan.qemu = row->machine != EM_X86_64;
    plan.soft_float = lib.kind().float_abi == FloatAbi::soft;
    return plan;
}

}  // namespace preflight
