#include "run_on_root.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "flavours.h"

namespace preflight {

namespace {

namespace fs = std::filesystem;

constexpr const char* kRounds = "20";

// The loader's command: its library path the host's own JsonCpp, then VIEW,
// a folder of links to the files the verdict found (a root's absolute links
// resolved within the root, as the controller resolves them), so that it
// takes exactly those; under qemu the root is the emulator's prefix (a path
// the root does not have is this machine's, as VIEW is).
std::vector<std::string> command(const RootFs& root, const LoaderPlan& plan,
                                 const fs::path& flavour, const fs::path& host,
                                 const std::string& view)
{
    // Then the root's own folders, for what only the stand-in host needs;
    // natively each resolved within the root.
    std::string dirs = (flavour / "host-lib").string() + ":" + view;
    for (const auto& d : plan.library_dirs) {
        dirs += ":" + (plan.qemu ? d : root.find(d).value_or(root.folder() + d));
    }
    std::vector<std::string> args;
    if (plan.qemu) {
        args = {"qemu-mipsel", "-L", root.folder()};
        if (plan.soft_float) args.insert(args.end(), {"-cpu", "24Kc"});
    }
    // The program qemu starts is named as it is on this machine.
    args.push_back(*root.find(plan.loader));
    if (!plan.qemu) args.emplace_back("--inhibit-cache");
    args.insert(args.end(), {"--library-path", dirs, host.string(), kRounds, "1000000000"});
    return args;
}

// VIEW made: a link to each file the verdict found, by the name it is needed under.
bool make_view(const std::string& view, const std::map<std::string, std::string>& loaded)
{
    std::error_code ec;
    for (const auto& [name, file] : loaded) {
        if (name.find('/') != std::string::npos) continue;  // a NEEDED naming its path
        fs::create_symlink(fs::absolute(file, ec), fs::path(view) / name, ec);
        if (ec) return false;
    }
    return true;
}

// Runs ARGS with the library named to the stand-in host; natively the
// loader writes the files it initialises to DEBUG.PID. Its exit status, or
// -1 when the program could not be started (a pipe closed on exec tells).
int run(std::vector<std::string> args, const std::string& library, const std::string& debug)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setenv("VX40_PLUGIN", library.c_str(), 1);
        if (!debug.empty()) {
            setenv("LD_DEBUG", "libs", 1);
            setenv("LD_DEBUG_OUTPUT", debug.c_str(), 1);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        const int error = errno;
        (void)!write(report[1], &error, sizeof error);
        _exit(127);
    }
    close(report[1]);
    int error = 0;
    const bool not_started = read(report[0], &error, sizeof error) == sizeof error;
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
        // A stop ends the run too; the caller sees the signal and stops.
        if (g_stop_signal != 0) kill(pid, SIGTERM);
    }
    if (not_started) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The files the loader took, from its "libs" debug output: the last file
// it tried for each library it searched for.
std::vector<std::string> files_taken(const fs::path& debug_dir)
{
    std::vector<std::string> taken;
    std::error_code ec;
    for (fs::directory_iterator e(debug_dir, ec), end; !ec && e != end; e.increment(ec)) {
        std::ifstream in(e->path());
        std::string line, last;
        while (std::getline(in, line)) {
            if (line.find("find library=") != std::string::npos && !last.empty()) {
                taken.push_back(last);
                last.clear();
            }
            if (const auto at = line.find("trying file="); at != std::string::npos) {
                last = line.substr(at + 12);
            }
        }
        if (!last.empty()) taken.push_back(last);
    }
    return taken;
}

// The first file the loader took that is neither the root's nor what comes
// with the run (the host, its JsonCpp, the library): the loader looks in
// this machine's own folders for what the root lacks.
std::string taken_from_here(const fs::path& debug_dir, const RootFs& root, const fs::path& flavour,
                            const std::string& library)
{
    const std::string own = fs::weakly_canonical(flavour).string() + "/";
    const std::string lib = fs::weakly_canonical(library).string();
    for (const auto& file : files_taken(debug_dir)) {
        std::error_code ec;
        const std::string real = fs::weakly_canonical(file, ec).string();
        if (root.inside(real) || real.rfind(own, 0) == 0 || real == lib) continue;
        return file;
    }
    return "";
}

// The check from the run: its status and the file, if any, the loader took
// from this machine.
Check judged(Check c, int status, const std::string& here, const std::string& program)
{
    if (status < 0) {
        c.detail = "cannot run " + program;
        return c;
    }
    c.subject = "rounds on the root's loader";
    if (!here.empty()) {
        c.status = Status::fail;
        c.detail = "the loader took " + here + " from this machine: the root lacks it";
        c.fix = "see the NEEDED checks; give the root what it lacks";
    } else if (status == 0) {
        c.status = Status::ok;
        c.detail = std::string("the stand-in host loaded it and ran ") + kRounds + " rounds";
    } else {
        c.status = Status::fail;
        c.detail = "the stand-in host ended with status " + std::to_string(status);
        c.fix = "see the host's output above";
    }
    return c;
}

}  // namespace

Check run_check(const RootFs& root, const std::string& library,
                const std::map<std::string, std::string>& loaded)
{
    const auto plan = loader_plan(root, library);
    const fs::path flavour = fs::path(library).parent_path().parent_path();
    const fs::path host = flavour / "bin" / "vx40-soak";
    Check c{"run", "", Status::not_checked, "", ""};
    if (plan.loader.empty()) {
        c.detail = "the root has no loader for it";
        return c;
    }
    if (!fs::exists(host)) {
        c.detail = "no stand-in host beside the library (" + host.string() + ")";
        return c;
    }
    char dir_template[] = "/tmp/vx40-preflight-run.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr || !make_view(std::string(dir), loaded)) {
        c.detail = "cannot make a folder in /tmp for the run";
        if (dir != nullptr) fs::remove_all(dir);
        return c;
    }
    const auto args = command(root, plan, flavour, host, dir);
    const std::string debug = plan.qemu ? "" : std::string(dir) + "/debug";
    const int status = run(args, library, debug);
    const std::string here = plan.qemu ? "" : taken_from_here(dir, root, flavour, library);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return judged(c, status, here, args[0]);
}

}  // namespace preflight
