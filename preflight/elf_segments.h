// An ELF file's dynamic part read as the loader reads it: through the
// program headers and the dynamic segment alone, for files whose section
// headers were stripped (as firmware builds often do).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "elf_file.h"

namespace preflight {

struct DynamicView {
    bool found = false;  // the file has a dynamic segment
    std::vector<std::string> needed;
    std::string soname, rpath, runpath;
    std::set<std::string> version_definitions;
    std::map<std::string, std::set<std::string>> version_needs;
    std::vector<DynamicSymbol> symbols;
    int mips_fp_abi = -1;  // fp_abi of the MIPS ABI flags segment, when there is one
};

// Version indexes of a file: index -> (version, the library it is needed
// from; empty for one the file defines), and those of the file's own name.
struct VersionIndex {
    std::map<unsigned, std::pair<std::string, std::string>> names;
    std::set<unsigned> base;
    // A symbol's version from its versym entry V (hidden bit included).
    void apply(unsigned v, DynamicSymbol& symbol) const;
};

// RAW: the whole file (SIZE bytes), of the class and byte order given.
DynamicView read_dynamic_segment(const char* raw, std::size_t size, bool is64, bool little);

}  // namespace preflight
