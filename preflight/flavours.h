// The flavours built and the loader each needs: which flavour a library
// is, which one a root's loader takes, and what to do when none does.
#pragma once

#include <string>
#include <vector>

#include "elf_file.h"
#include "root_fs.h"

namespace preflight {

// The loaders of the flavours: where a host of that kind finds it, the C
// library it belongs to, and the flavour it takes (its CPU and float ABI).
struct LoaderRow {
    int machine;
    FloatAbi float_abi;  // of the flavour; hard or none match any hardware float
    Libc libc;
    const char* loader;
    const char* flavour;
};

// The row of a library's kind (CPU, C library, float ABI); nothing for a
// kind no flavour is of.
const LoaderRow* row_of(const ElfFile& library);
// Whether FLAVOUR is built and released.
bool is_built(const std::string& flavour);
bool is_musl_loader(const std::string& loader);
// The flavour an ELF file's kind and imports make: CPU, float ABI, C
// library, string ABI.
std::string flavour_of(const ElfFile& library);
// The flavour whose loader the root has, of the library's CPU first; ""
// when it has none.
std::string flavour_for_root(const RootFs& root, const ElfFile& library);
// The flavour of the old string ABI, and of the C++11 one.
std::string old_abi_name(const std::string& flavour);
std::string cxx11_name(const std::string& flavour);
// Why no flavour fits the root, with what to do.
std::string no_flavour(const RootFs& root);
// Where the root has a file of the loader's name, when not where programs
// name it (a root copied without its /lib64/ld-linux-x86-64.so.2 link);
// "" when it has none; and the link to make.
std::string loader_elsewhere(const RootFs& root, const std::string& loader);
std::string link_advice(const RootFs& root, const std::string& loader, const std::string& found);
// A glibc build under musl's loader: the musl flavour of the library's
// CPU and float ABI to prefer, or what to do when none is built.
std::string musl_advice(const ElfFile& lib);

// Where the loader the library needs lives in the root, with the folders it
// searches; for --run. Empty when the root has none that fits.
struct LoaderPlan {
    std::string loader;                     // inside the root
    std::vector<std::string> library_dirs;  // inside the root
    bool qemu = false;                      // the root's CPU is not this machine's
    bool soft_float = false;
};
LoaderPlan loader_plan(const RootFs& root, const std::string& library);

}  // namespace preflight
