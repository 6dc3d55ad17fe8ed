/*
 * Folds the judgements of several CPUs into one verdict. merge_cpus groups CPUs that take the same
 * files, agree on loading and share a first failure; the first loading group, or else the first
 * group, becomes the reference whose checks and files fill the verdict. With more than one group,
 * cpu_row adds a row per group, naming the files a loading group takes beyond the reference's, or
 * why a group does not load.
 */
#include "cpu_verdicts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace preflight {

namespace {

namespace fs = std::filesystem;

// Whether two files hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b)
{
    std::error_code ec;
    // One file under two paths is equal without reading it.
    if (fs::equivalent(a, b, ec)) return true;
    // Different sizes end the comparison before any byte is read.
    if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

// The files one CPU takes other than those of the reference, each said
// as a copy of the reference's when it holds the same bytes.
std::string files_taken(const RootFs& root, const Judged& j, const Judged& reference)
{
    std::string out;
    for (const auto& [name, path] : j.loaded) {
        const auto ref = reference.loaded.find(name);
        // Libraries the reference takes from the same path are left out; ones the reference lacks
        // are listed without a byte comparison.
        if (ref != reference.loaded.end() && ref->second == path) continue;
        // Paths are shown as inside the root where root.inside gives one, else whole.
        const auto shown = [&root](const std::string& p) { return root.inside(p).value_or(p); };
        out += (out.empty() ? "" : "; ") + name + " from " + shown(path);
        if (ref != reference.loaded.end() && same_bytes(path, ref->second)) {
            out += " (the same bytes as " + shown(ref->second) + ")";
        }
    }
    return out.empty() ? "the same files" : out;
}

// One group of CPUs alike as a "CPU" row; REF the CPU whose checks are shown.
Check cpu_row(const RootFs& root, const Judged& j, const Judged& ref, const std::string& cpus,
              bool mixed)
{
    if (j.loads()) {
        return {"CPU", cpus, Status::ok,
                "will load: " +
                    (&j == &ref ? std::string("the files above") : files_taken(root, j, ref)),
                ""};
    }
    // No group loads, so the reference is the first group and its failing checks already stand in
    // the verdict.
    if (&j == &ref) return {"CPU", cpus, Status::fail, "will not load: the checks above", ""};
    const auto failed = std::find_if(j.checks.begin(), j.checks.end(),
                                     [](const Check& c) { return c.status == Status::fail; });
    // No failing check means loads() was false through a NEEDED check left not checked.
    const std::string why =
        failed == j.checks.end() ? "a library is \"not checked\"" : j.first_failure();
    // Where other CPUs load, the outcome hangs on the CPU and stays not checked until --cpu names
    // one; where none load it is a plain failure.
    return {"CPU", cpus, mixed ? Status::not_checked : Status::fail,
            (mixed ? "will not load on such a CPU: " : "will not load either: ") + why,
            failed == j.checks.end() ? "" : failed->fix};
}

}  // namespace

bool Judged::loads() const
{
    // A not-checked check counts against loading only when its name holds NEEDED.
    return std::none_of(checks.begin(), checks.end(), [](const Check& c) {
        return c.status == Status::fail ||
               (c.status == Status::not_checked && c.name.find("NEEDED") != std::string::npos);
    });
}

std::string Judged::first_failure() const
{
    for (const auto& c : checks) {
        if (c.status == Status::fail) return c.name + " " + c.subject + ": " + c.detail;
    }
    return "";
}

void merge_cpus(const RootFs& root, const std::vector<Judged>& judged, bool named, Verdict& v)
{
    std::vector<std::vector<const Judged*>> groups;
    for (const auto& j : judged) {
        // A CPU joins the first group whose first member matches; groups keep the order their
        // first CPU was judged in.
        const auto alike = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
            return g.front()->loaded == j.loaded && g.front()->loads() == j.loads() &&
                   g.front()->first_failure() == j.first_failure();
        });
        if (alike == groups.end()) {
            groups.push_back({&j});
        } else {
            alike->push_back(&j);
        }
    }
    const auto loading = std::find_if(groups.begin(), groups.end(),
                                      [](const auto& g) { return g.front()->loads(); });
    // judged must not be empty. The reference is the first loading group's first CPU, else the
    // first CPU judged.
    const Judged& ref = *(loading != groups.end() ? *loading : groups.front()).front();
    v.checks.insert(v.checks.end(), ref.checks.begin(), ref.checks.end());
    v.loaded = ref.loaded;
    // One CPU named by --cpu gets one ok row; being one group, it gets no other CPU rows.
    if (named && judged.size() == 1 && !judged.front().cpu.empty()) {
        v.checks.push_back({"CPU", judged.front().cpu, Status::ok, "as --cpu names it", ""});
    }
    if (groups.size() == 1) return;
    // mixed: at least one group loads and at least one does not.
    const bool mixed =
        loading != groups.end() && std::any_of(groups.begin(), groups.end(),
                                               [](const auto& g) { return !g.front()->loads(); });
    for (const auto& g : groups) {
        std::string cpus;
        for (const Judged* j : g) {
            cpus += (cpus.empty() ? "" : "; ") + j->cpu;
            // v.cpus lists each CPU with whether it loads, in group order.
            v.cpus.push_back({j->cpu, j->loads()});
        }
        v.checks.push_back(cpu_row(root, *g.front(), ref, cpus, mixed));
    }
}

}  // namespace preflight
