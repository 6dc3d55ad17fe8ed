// Where the root's loader finds one library: its lists of folders in
// order, each folder with the capability subfolders the CPU searches
// first, and what it makes of each path it tries: the library, a file of
// another CPU it passes by, a file it stops at, a path that ends a list.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "elf_file.h"
#include "loader_rules.h"
#include "root_fs.h"

namespace preflight {

// Each ELF file read once, however many CPUs and flavours are judged; a
// file that cannot be read fails the same way each time.
class ElfFiles {
public:
    std::shared_ptr<const ElfFile> get(const std::string& path);

private:
    std::map<std::string, std::shared_ptr<const ElfFile>> files_;
    std::map<std::string, std::exception_ptr> errors_;
};

// What the loader makes of one path: nothing there (it goes on), a
// library of another kind (skipped, it goes on), the library, a file it
// stops at (a folder, a FIFO it would wait on, a file that is no ELF or is
// cut short: the load fails there), or, for glibc, a path it cannot open
// for another reason than its absence (a loop of links, a file where a
// folder should be): that list of folders ends there.
struct Probe {
    std::shared_ptr<const ElfFile> file;
    std::string stop;
    std::string ended;
    // The search ends here: the library, or a file the loader stops at.
    bool ends() const { return file != nullptr || !stop.empty(); }
};

class LibrarySearch {
public:
    // KIND: the objects' kind (what another CPU's file is not).
    LibrarySearch(const RootFs& root, const LoaderRules& rules, const ElfKind& kind,
                  ElfFiles& files)
        : root_(root), rules_(rules), kind_(kind), files_(files)
    {
    }

    // The file the loader takes for NAME, a NEEDED of OBJECT loaded by
    // CHAIN (nearest first), trying its lists of folders in order (each
    // folder with the capability subfolders the CPU searches first); a
    // list ends early where glibc's loader cannot open a path for another
    // reason than its absence. WHERE: what was tried, for one not found.
    Probe find(const std::string& name, const ElfFile& object,
               const std::vector<const ElfFile*>& chain, std::string& where) const;

private:
    Probe in_dir(const std::string& dir, const std::string& name, std::string& skipped) const;
    Probe open(const std::string& path, std::string& skipped) const;
    Probe other_kind(const std::string& path, const ElfKind& kind, std::string& skipped) const;

    const RootFs& root_;
    const LoaderRules& rules_;
    ElfKind kind_;
    ElfFiles& files_;
};

}  // namespace preflight
