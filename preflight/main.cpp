// vx40-preflight: will this vx40.so load on that controller, and if not,
// which build would? It reads the ELF files of a controller's root
// filesystem, the library and the host, and runs nothing of the root's
// unless --run asks it to prove the verdict by loading the library there.
#include <sys/ioctl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "checks.h"
#include "output.h"
#include "root_fs.h"
#include "run_on_root.h"
#include "version.h"

namespace {

namespace fs = std::filesystem;
using preflight::Verdict;

constexpr const char* kExitStatus =
    "Exit status: 0 it will load (with --run: and its rounds ran there), 1 it will not, 2 bad "
    "input, 3 not known: a library only a run path that cannot be judged may give (give "
    "--as), or only some CPUs find (give --cpu), or --run could not run its rounds (no stand-in "
    "host beside "
    "the library, no qemu-user), 128 + the signal for a stop.\n";

struct Options {
    std::string root;
    std::string library;
    std::string host;
    std::string as;
    std::string cpu;
    bool json = false;
    bool run = false;
};

// The flavours built beside this program: flavours/NAME/lib/vx40.so, each an
// unpacked release tarball.
// The columns of the terminal the table goes to (COLUMNS, when set, wins);
// 0 for a pipe or a file: lines as long as they are.
std::size_t terminal_width()
{
    if (const char* c = std::getenv("COLUMNS"); c != nullptr && *c != '\0') {
        char* end = nullptr;
        const long n = std::strtol(c, &end, 10);
        if (*end == '\0' && n >= 40 && n <= 1000) return static_cast<std::size_t>(n);
    }
    winsize ws{};
    if (isatty(STDOUT_FILENO) != 0 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 &&
        ws.ws_col >= 40) {
        return ws.ws_col;
    }
    return 0;
}

std::vector<std::string> flavours_beside(const char* argv0)
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) self = fs::absolute(argv0);
    std::vector<std::string> out;
    // Beside it in a build or an unpacked tree; installed, in lib/vx40/.
    for (const fs::path& dir : {self.parent_path() / "flavours",
                                self.parent_path() / ".." / "lib" / "vx40" / "flavours"}) {
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const fs::path lib = entry.path() / "lib" / "vx40.so";
            if (fs::is_regular_file(lib)) out.push_back(fs::weakly_canonical(lib).string());
        }
        if (!out.empty()) break;
    }
    // The C++11 string ABI first: without --host it is the one chosen.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        const bool old_a = a.find("-oldabi/") != std::string::npos;
        const bool old_b = b.find("-oldabi/") != std::string::npos;
        return old_a != old_b ? old_b : a < b;
    });
    return out;
}

// The verdict on each library (the one given, or every flavour beside the
// program), proven with --run when asked and it will load.
std::vector<Verdict> judge(const Options& opt, const char* argv0)
{
    const preflight::RootFs root(opt.root);
    std::vector<std::string> libraries{opt.library};
    if (opt.library.empty()) {
        libraries = flavours_beside(argv0);
        if (libraries.empty()) {
            throw preflight::InputError("no LIBRARY given and no flavours beside this program");
        }
    }
    const std::optional<std::string> host =
        opt.host.empty() ? std::nullopt : std::optional<std::string>(opt.host);
    std::optional<preflight::CpuClass> cpu;
    if (!opt.cpu.empty()) {
        std::string error;
        cpu = preflight::parse_cpu(opt.cpu, error);
        if (!cpu) throw preflight::InputError(error);
    }
    std::vector<Verdict> verdicts;
    for (const auto& lib : libraries) {
        Verdict v = preflight::check(root, lib, host, opt.as, cpu);
        if (opt.run && v.loads()) v.checks.push_back(preflight::run_check(root, lib, v.loaded));
        verdicts.push_back(std::move(v));
        if (preflight::g_stop_signal != 0) throw preflight::Stopped();
    }
    return verdicts;
}

// 0 one will load, 1 none will, 3 not known: a "will load" that --run was
// asked to prove and could not, or a library not known to be found.
int exit_status(const std::vector<Verdict>& verdicts)
{
    const auto unproven = [](const Verdict& v) {
        return std::any_of(v.checks.begin(), v.checks.end(), [](const preflight::Check& c) {
            return c.name == "run" && c.status == preflight::Status::not_checked;
        });
    };
    if (std::any_of(verdicts.begin(), verdicts.end(), unproven)) return 3;
    if (std::any_of(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.loads(); }))
        return 0;
    return std::any_of(verdicts.begin(), verdicts.end(),
                       [](const Verdict& v) { return v.undecided(); })
               ? 3
               : 1;
}

void add_options(CLI::App& app, Options& opt)
{
    app.footer(kExitStatus);
    app.add_option("ROOT", opt.root, "the controller's root filesystem: a folder or a tar of one")
        ->required();
    app.add_option("LIBRARY", opt.library,
                   "a vx40.so (default: every flavour built beside this program)");
    app.add_option("--host", opt.host, "the host executable, inside the root or outside it");
    app.add_option("--as", opt.as,
                   "where LIBRARY is installed in the root, for its $ORIGIN (default: its place "
                   "when it is in the root folder)");
    app.add_option("--cpu", opt.cpu,
                   "the controller's CPU, as its loader's --help lists what it supports "
                   "(x86-64-v3,haswell,avx512_1; default: each CPU whose loader searches other "
                   "capability subfolders)");
    app.add_flag("--json", opt.json, "one JSON object instead of the table");
    app.add_flag("--run", opt.run,
                 "also load the library with the root's own loader and libraries (under "
                 "qemu-user for another CPU) and run rounds there");
    app.set_version_flag("--version", io::version_text("vx40-preflight"));
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    CLI::App app{
        "vx40-preflight: will this vx40.so load on that controller, and if not, which build "
        "would?",
        "vx40-preflight"};
    add_options(app, opt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& e) {
        std::cerr << "vx40-preflight: " << e.what() << "\ntry vx40-preflight --help\n";
        return 2;
    }
    std::vector<Verdict> verdicts;
    // A stop ends the run, with a tar's temporary folder removed.
    preflight::catch_stop_signals();
    try {
        verdicts = judge(opt, argv[0]);
    } catch (const preflight::Stopped&) {
        std::cerr << "vx40-preflight: stopped by a signal\n";
        return 128 + static_cast<int>(preflight::g_stop_signal);
    } catch (const std::exception& e) {
        std::cerr << "vx40-preflight: " << e.what() << "\ntry vx40-preflight --help\n";
        return 2;
    }
    const bool colour =
        !opt.json && isatty(STDOUT_FILENO) != 0 && std::getenv("NO_COLOR") == nullptr;
    if (opt.json) {
        preflight::write_json(std::cout, opt.root, opt.host, verdicts);
    } else {
        preflight::write_table(std::cout, opt.root, opt.host, verdicts, colour, terminal_width());
    }
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "vx40-preflight: standard output: cannot write\n";
        return 2;
    }
    return exit_status(verdicts);
}
