/*
 * Resolves one NEEDED name to a file the way the root's loader would: find walks the run-path
 * lists, then (for glibc) the cache, then the system folders, trying each folder through in_dir
 * and each path through open. open sorts what it finds into a Probe: the library, a stop, or a
 * list that ends. It reads ELF files through the shared ElfFiles cache, and other_kind decides
 * whether a file of the wrong kind is passed by or stops the search. One skipped string collects
 * passed-by and dangling paths across the whole search and is added to WHERE only when nothing is
 * found.
 */
#include "library_search.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cxx_names.h"

namespace preflight {

namespace fs = std::filesystem;

std::shared_ptr<const ElfFile> ElfFiles::get(const std::string& path)
{
    // A path that failed to read before rethrows the same stored exception, so every caller sees
    // the same failure; only ElfError is remembered, and any other exception passes through
    // uncached.
    if (const auto it = errors_.find(path); it != errors_.end()) {
        std::rethrow_exception(it->second);
    }
    if (const auto it = files_.find(path); it != files_.end()) return it->second;
    try {
        auto file = std::make_shared<const ElfFile>(path);
        files_.emplace(path, file);
        return file;
    } catch (const ElfError&) {
        errors_.emplace(path, std::current_exception());
        throw;
    }
}

Probe LibrarySearch::find(const std::string& name, const ElfFile& object,
                          const std::vector<const ElfFile*>& chain, std::string& where) const
{
    std::vector<std::string> tried;
    std::string skipped;
    // A name with a slash is opened as given, with no folder search and no cache; WHERE is filled
    // whatever the outcome.
    if (name.find('/') != std::string::npos) {
        where = name + " (a NEEDED that names its path)";
        auto probe = open(name, skipped);
        if (!skipped.empty()) where += "; " + skipped;
        return probe;
    }
    // Holds the number of the last list a probe ended; the remaining folders of that list are
    // skipped, while the next list starts afresh.
    int ended = 0;  // the list that ended
    for (const auto& d : rules_.path_dirs(object, chain)) {
        if (d.list == ended) continue;
        tried.push_back(d.dir + " (" + d.why + ")");
        auto probe = in_dir(d.dir, name, skipped);
        if (probe.ends()) return probe;
        if (!probe.ended.empty()) ended = d.list;
    }
    if (rules_.glibc()) {
        // A non-empty cache_stop is returned as the stop, ending the search before the cache and
        // the system folders are tried.
        if (!rules_.cache_stop().empty()) return {nullptr, rules_.cache_stop(), ""};
        const auto cached = rules_.cached(name);
        tried.push_back(!rules_.has_cache() ? "/etc/ld.so.cache (the root has none)"
                        : cached            ? "/etc/ld.so.cache (" + *cached + ")"
                                            : "/etc/ld.so.cache");
        // The cached path goes through open like any other, so a cached file of another kind is
        // passed by and the system folders are still searched.
        if (cached) {
            if (auto probe = open(*cached, skipped); probe.ends()) return probe;
        }
    }
    std::string system;
    for (const auto& d : rules_.system_dirs()) {
        system += (system.empty() ? "" : ":") + d.dir;
        auto probe = in_dir(d.dir, name, skipped);
        if (probe.ends()) return probe;
        // An ended probe ends the walk over the system folders, which form one list.
        if (!probe.ended.empty()) break;
    }
    // All system folders are reported as one colon-joined entry; when there are none, glibc and
    // musl get different notes.
    tried.push_back(!system.empty()  ? system
                    : rules_.glibc() ? std::string("no system folder")
                                     : rules_.path_file() + ", which names no folder");
    where = list_some(tried, 6) + (skipped.empty() ? "" : "; " + skipped);
    return {};
}

// NAME in DIR, each subfolder this CPU searches first: glibc passes by
// one it cannot open, but a failure at DIR itself ends the list.
Probe LibrarySearch::in_dir(const std::string& dir, const std::string& name,
                            std::string& skipped) const
{
    Probe last;
    // Each subfolder string is appended to DIR as it is; a probe that ends the search (library or
    // stop) returns at once.
    for (const auto& sub : rules_.subfolders()) {
        last = open(dir + sub + "/" + name, skipped);
        if (last.ends()) return last;
    }
    // Only the last path's ended reason survives, because each open overwrites LAST; it is noted
    // in skipped and returned so find can skip the rest of that list.
    if (!last.ended.empty()) {
        skipped += std::string(skipped.empty() ? "" : ", ") + last.ended +
                   ": the loader searches no further folder of that list";
    }
    return last;
}

Probe LibrarySearch::open(const std::string& path, std::string& skipped) const
{
    RootFs::Missing missing;
    const auto file = root_.find(path, &missing);
    // ENOENT means absent and lets the search go on; any other error either stops the search
    // (musl) or ends the current list (glibc).
    if (!file && missing.error != 0 && missing.error != ENOENT) {
        const std::string why =
            path + (missing.loop ? ", a loop of symbolic links"
                                 : ": " + std::string(std::strerror(missing.error)));
        // musl's loader searches no further; glibc's ends this list.
        if (!rules_.glibc()) return {nullptr, why, ""};
        return {nullptr, "", why};
    }
    if (!file) {
        // A symbolic link whose target the root lacks is noted in skipped, but the search goes on
        // as it would for any missing path.
        if (const auto to = root_.dangling(path); !to.empty()) {
            skipped += std::string(skipped.empty() ? "" : ", ") + path + " is a link to " + to +
                       ", which the root does not have";
        }
        return {};
    }
    std::error_code ec;
    // status follows links; on an error, ec is set and the type is neither folder, FIFO nor
    // regular, so such a path stops as not a regular file.
    const auto type = fs::status(*file, ec).type();
    if (type == fs::file_type::directory) return {nullptr, path + ", a folder", ""};
    if (type == fs::file_type::fifo) {
        return {nullptr, path + ", a FIFO: the loader would wait on it for ever", ""};
    }
    if (type != fs::file_type::regular) return {nullptr, path + ", not a regular file", ""};
    try {
        auto f = files_.get(*file);
        if (f->kind().loads_with(kind_)) return {f, "", ""};
        return other_kind(path, f->kind(), skipped);
    } catch (const ElfDamaged& e) {
        // The header is read first: one of another kind is passed by.
        if (!e.kind.loads_with(kind_)) return other_kind(path, e.kind, skipped);
        // Same kind but damaged: the first file->size() characters of the message are dropped and
        // PATH is put before the rest.
        return {nullptr, path + std::string(e.what()).substr(file->size()), ""};
    } catch (const ElfError& e) {
        const std::string why = e.what();
        // Takes the text from the ": " after the last mention of the file name, e.g.
        // "/r/usr/lib/libx.so: bad magic" gives PATH + ": bad magic"; if the name or colon is
        // absent, find from npos gives npos and the reason is "not a library".
        const auto colon = why.find(": ", why.rfind(fs::path(*file).filename().string()));
        return {nullptr,
                path + (colon == std::string::npos ? ": not a library" : why.substr(colon)), ""};
    }
}

// A file of another CPU or class: glibc's loader passes it by, musl's
// takes the first file of the name it can open.
Probe LibrarySearch::other_kind(const std::string& path, const ElfKind& kind,
                                std::string& skipped) const
{
    if (!rules_.glibc()) {
        return {nullptr,
                path + ", " + kind.describe() + ": musl's loader takes the first file of the name",
                ""};
    }
    // Passed-by files are listed in skipped, which find adds to WHERE only when the search fails.
    skipped +=
        std::string(skipped.empty() ? "" : ", ") + "skipped " + path + " (" + kind.describe() + ")";
    return {};
}

}  // namespace preflight
