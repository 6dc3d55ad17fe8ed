// vx40-preflight run as a person runs it, against roots made here from this
// machine's own runtime: whole, missing a library, with a library found only
// through ld.so.conf's includes, as a tar; with a host that exports the
// stand-in host's symbols (this test program) and one that does not.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin.h"
#include "run.h"

namespace {

namespace fs = std::filesystem;

const std::string kPreflight = VX40_PREFLIGHT_PATH;

// A path as one shell word.
std::string arg(const fs::path& path)
{
    return testrun::quote(path.string());
}

// The command that starts vx40-preflight, for the shell.
const std::string kRun = arg(kPreflight);

fs::path self()
{
    return fs::read_symlink("/proc/self/exe");
}

// A root with this machine's loader and the plug-in's run-time libraries,
// copied in (a root's links cannot leave it); MISSING left out, MOVED put in
// /opt/lib and named by an ld.so.conf that includes a folder of them.
fs::path make_root(const std::string& name, const std::string& missing, const std::string& moved)
{
    const char* tmp = std::getenv("TEST_TMPDIR");
    const fs::path root = fs::path(tmp != nullptr ? tmp : fs::temp_directory_path().string()) /
                          ("vx40-preflight-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "lib64");
    fs::create_directories(root / "lib/x86_64-linux-gnu");
    fs::create_directories(root / "opt/lib");
    fs::create_directories(root / "etc/ld.so.conf.d");
    fs::copy_file(fs::canonical("/lib64/ld-linux-x86-64.so.2"),
                  root / "lib/x86_64-linux-gnu/ld.so");
    fs::create_symlink("/lib/x86_64-linux-gnu/ld.so", root / "lib64/ld-linux-x86-64.so.2");
    for (const std::string lib : {"libc.so.6", "libm.so.6", "libgcc_s.so.1", "libstdc++.so.6"}) {
        if (lib == missing) continue;
        const fs::path to =
            lib == moved ? root / "opt/lib" / lib : root / "lib/x86_64-linux-gnu" / lib;
        fs::copy_file(fs::canonical("/lib/x86_64-linux-gnu/" + lib), to);
    }
    std::ofstream(root / "etc/ld.so.conf")
        << "# the controller's\ninclude /etc/ld.so.conf.d/*.conf\n";
    std::ofstream(root / "etc/ld.so.conf.d/opt.conf") << "/opt/lib\n";
    return root;
}

struct Case {
    const char* name;
    std::string args;  // after the program's name
    int status;
    std::vector<std::string> says;  // each in the output
};

class Preflight : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Tables as a pipe gets them, whatever terminal the suite runs in.
        unsetenv("COLUMNS");
        whole_ = make_root("whole", "", "");
        // The root's own host, named by its path in the root.
        fs::create_directories(whole_ / "bin");
        fs::copy_file(VX40_UNEXPORTED_HOST, whole_ / "bin/host");
        no_stdcxx_ = make_root("nostdcxx", "libstdc++.so.6", "");
        no_libm_ = make_root("nolibm", "libm.so.6", "");
        conf_ = make_root("conf", "", "libstdc++.so.6");
        empty_ = conf_.string() + "-empty";
        fs::create_directories(empty_);
        fs::create_directories(empty_.string() + "-nested/rootfs/lib");
        // An x86-64 musl root: its loader by name (any file there will do).
        musl_x86_ = conf_.string() + "-musl";
        fs::create_directories(musl_x86_ / "lib");
        std::ofstream(musl_x86_ / "lib/ld-musl-x86_64.so.1") << "a loader";
        // The plug-in's first 20,000 bytes, as a copy that stopped.
        truncated_ = conf_.string() + "-cut.so";
        ASSERT_EQ(testrun::run("head -c 20000 " + arg(standin::default_plugin_path()) + " > " +
                               arg(truncated_))
                      .status,
                  0);
        tar_ = conf_.string() + ".tar";
        ASSERT_EQ(testrun::run("tar -cf " + arg(tar_) + " -C " + arg(conf_) + " .").status, 0);
        // The same root as a gzipped cpio ("newc", an initramfs's format).
        cpio_ = conf_.string() + ".cpio.gz";
        ASSERT_EQ(testrun::run("python3 -c " + testrun::quote(kCpio) + " " + arg(conf_) + " " +
                               arg(cpio_))
                      .status,
                  0);
        // A squashfs image (its magic, then anything) and a zip of the root.
        others_ = conf_.string() + "-others";
        fs::create_directories(others_);
        std::ofstream(others_ / "root.sqsh") << "hsqs and the rest of an image";
        ASSERT_EQ(testrun::run("cd " + arg(conf_) + " && python3 -c " +
                               testrun::quote("import shutil,sys; shutil.make_archive(sys.argv[1], "
                                              "'zip', '.')") +
                               " " + arg(others_ / "root"))
                      .status,
                  0);
        // The plug-in's first 300 bytes: its program headers cut.
        cut300_ = conf_.string() + "-cut300.so";
        ASSERT_EQ(testrun::run("head -c 300 " + arg(standin::default_plugin_path()) + " > " +
                               arg(cut300_))
                      .status,
                  0);
        // A host that names musl's loader for x86-64.
        musl_host_ = musl_x86_ / "host";
        fs::copy_file(VX40_UNEXPORTED_HOST, musl_host_);
        ASSERT_EQ(
            testrun::run("patchelf --set-interpreter /lib/ld-musl-x86_64.so.1 " + arg(musl_host_))
                .status,
            0);
    }
    // Writes the folder argv[1] as a gzipped cpio, argv[2].
    static constexpr const char* kCpio =
        "import gzip,os,sys\n"
        "out=gzip.open(sys.argv[2],'wb')\n"
        "def put(name,mode,data):\n"
        "  f=[0,mode,0,0,1,0,len(data),0,0,0,0,len(name)+1,0]\n"
        "  h=b'070701'+b''.join(b'%08X'%x for x in f)+name.encode()+b'\\0'\n"
        "  out.write(h+b'\\0'*(-len(h)%4)+data+b'\\0'*(-len(data)%4))\n"
        "for d,ds,fs in os.walk(sys.argv[1]):\n"
        "  for n in fs:\n"
        "    p=os.path.join(d,n)\n"
        "    if os.path.isfile(p) and not os.path.islink(p):\n"
        "      put(os.path.relpath(p,sys.argv[1]),0o100644,open(p,'rb').read())\n"
        "put('TRAILER!!!',0,b'')\n";
    static void TearDownTestSuite()
    {
        for (const auto& p :
             {whole_, no_stdcxx_, no_libm_, conf_, tar_, truncated_, empty_, musl_x86_,
              fs::path(empty_.string() + "-nested"), cpio_, cut300_, others_}) {
            fs::remove_all(p);
        }
    }
    static fs::path whole_, no_stdcxx_, no_libm_, conf_, tar_, truncated_, empty_, musl_x86_, cpio_,
        cut300_, musl_host_, others_;
};
fs::path Preflight::whole_, Preflight::no_stdcxx_, Preflight::no_libm_, Preflight::conf_,
    Preflight::tar_, Preflight::truncated_, Preflight::empty_, Preflight::musl_x86_,
    Preflight::cpio_, Preflight::cut300_, Preflight::musl_host_, Preflight::others_;

TEST_F(Preflight, VerdictsOnRootsAndHosts)
{
    const std::string lib = arg(standin::default_plugin_path());
    const std::string exporting = arg(self());
    const std::string unexported = arg(VX40_UNEXPORTED_HOST);
    const std::vector<Case> cases = {
        {"this machine, no host", "/ " + lib, 0, {"will load", "not checked", "libstdc++.so.6"}},
        {"this machine, a host exporting the stand-in",
         "/ " + lib + " --host " + exporting,
         0,
         {"host symbols", "imports defined by the host", "will load"}},
        {"--run with no stand-in host beside the library: no proof",
         "/ " + lib + " --run",
         3,
         {"no stand-in host beside the library"}},
        {"a host linked without its symbols exported",
         "/ " + lib + " --host " + unexported,
         1,
         {"FAIL", "exports none of its own symbols", "will not load"}},
        {"a root copied whole", arg(whole_) + " " + lib, 0, {"/lib/x86_64-linux-gnu/libc.so.6"}},
        {"a root without libstdc++",
         arg(no_stdcxx_) + " " + lib,
         1,
         {"libstdc++.so.6", "not found in", "what to do: install libstdc++.so.6"}},
        // The loader reads ld.so.cache, never ld.so.conf: without a cache
        // a folder the configuration names is not searched.
        {"libstdc++ in a folder of ld.so.conf's include, no cache",
         arg(conf_) + " " + lib,
         1,
         {"libstdc++.so.6 is in /opt/lib", "run ldconfig -r " + conf_.string(), "will not load"}},
        {"the same root as a tar",
         arg(tar_) + " " + lib,
         1,
         {"run ldconfig -r the unpacked " + tar_.string()}},
        {"a root without libm, which libstdc++ needs",
         arg(no_libm_) + " " + lib,
         1,
         {"NEEDED by libstdc++.so.6", "libm.so.6", "will not load"}},
        {"the root's own host, named by its path in the root",
         arg(whole_) + " " + lib + " --host /bin/host",
         1,
         {"/bin/host", "exports none of its own symbols"}},
        {"a host inside the root that is not there",
         arg(no_stdcxx_) + " " + lib + " --host /bin/host",
         2,
         {"/bin/host"}},
        {"no such root",
         "/nonexistent/root " + lib,
         2,
         {"/nonexistent/root", "try vx40-preflight --help"}},
        {"a library that is not ELF",
         "/ " + arg(std::string(VX40_EXAMPLES_DIR) + "/settings.json"),
         2,
         {"settings.json: not an ELF file"}},
        {"a library that is not a plug-in",
         "/ " + arg(fs::canonical("/lib/x86_64-linux-gnu/libm.so.6")),
         2,
         {"not a plug-in: it defines no get_providers"}},
        {"a library cut short", "/ " + arg(truncated_), 2, {"damaged: a truncated ELF file"}},
        {"a library cut short in its program headers",
         "/ " + arg(cut300_),
         2,
         {"damaged: a truncated ELF file: 300 bytes, its program headers need"}},
        {"a root as a squashfs image",
         arg(others_ / "root.sqsh") + " " + lib,
         2,
         {"a squashfs image, not a root", "unsquashfs -d ROOT"}},
        {"a root as a zip archive",
         arg(others_ / "root.zip") + " " + lib,
         2,
         {"an archive of another format (ZIP", "unpack it into a folder"}},
        {"a root as a cpio archive",
         arg(cpio_) + " " + lib,
         2,
         {"a cpio archive", "a root is a folder or a tar of one", "zcat " + cpio_.string(),
          "cpio -idm"}},
        // Why no flavour fits, by what the root holds.
        {"an empty folder", arg(empty_) + " " + lib, 1, {"no loader in this root"}},
        {"a root copied as the one folder of another",
         arg(empty_.string() + "-nested") + " " + lib,
         1,
         {"one folder, rootfs/, that holds lib/: give " + empty_.string() +
          "-nested/rootfs as the root"}},
        {"a root with a loader no flavour is built for",
         arg(musl_x86_) + " " + lib,
         1,
         {"no flavour is built for this root's loader (/lib/ld-musl-x86_64.so.1): build the "
          "plug-in with a toolchain of the root's CPU and C library"}},
        {"a host that names musl's loader for x86-64, for which no flavour is built",
         arg(musl_x86_) + " " + lib + " --host " + arg(musl_host_),
         1,
         {"no flavour is built for musl on x86_64"}},
        {"a CPU preflight does not know", "/ " + lib + " --cpu pentium", 2, {"--cpu: pentium"}},
        {"an unknown option",
         "/ " + lib + " --frobnicate",
         2,
         {"--frobnicate", "try vx40-preflight --help"}},
        {"a file that is neither folder nor tar",
         arg(std::string(VX40_EXAMPLES_DIR) + "/settings.json") + " " + lib,
         2,
         {"not a folder or a readable tar"}},
    };
    for (const auto& c : cases) {
        const auto ran = testrun::run(kRun + " " + c.args);
        EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out;
        for (const auto& s : c.says) {
            EXPECT_NE(ran.out.find(s), std::string::npos) << c.name << ": no \"" << s << "\" in\n"
                                                          << ran.out;
        }
    }
}

// Firmware builds strip section headers; the loader reads the dynamic
// segment. The same root, its libraries and the plug-in without section
// headers, gets the same checks, word for word.
TEST_F(Preflight, FilesWithoutSectionHeadersReadAsTheLoaderReadsThem)
{
    const fs::path bare = whole_.string() + "-bare";
    fs::remove_all(bare);
    ASSERT_EQ(testrun::run("cp -a " + arg(whole_) + " " + arg(bare)).status, 0);
    fs::copy_file(standin::default_plugin_path(), bare / "vx40.so");
    // e_shoff (8 bytes at 40), e_shnum and e_shstrndx (2 each at 60, 62) zeroed.
    ASSERT_EQ(
        testrun::run("cd " + arg(bare) +
                     " && for f in lib/x86_64-linux-gnu/lib* vx40.so; do"
                     " head -c 8 /dev/zero | dd of=$f bs=1 seek=40 conv=notrunc status=none &&"
                     " head -c 4 /dev/zero | dd of=$f bs=1 seek=60 conv=notrunc status=none; done"
                     " && readelf -h vx40.so | grep -q 'Number of section headers: *0'")
            .status,
        0);
    const auto with = testrun::run(kRun + " " + arg(whole_) + " " +
                                   arg(standin::default_plugin_path()) + " --json");
    const auto without =
        testrun::run(kRun + " " + arg(bare) + " " + arg(bare / "vx40.so") + " --json");
    fs::remove_all(bare);
    Json::Value a, b;
    std::istringstream(with.out) >> a;
    std::istringstream(without.out) >> b;
    ASSERT_TRUE(a.isObject() && b.isObject()) << with.out << without.out;
    EXPECT_EQ(with.status, without.status);
    ASSERT_EQ(a["libraries"][0]["checks"].size(), b["libraries"][0]["checks"].size())
        << without.out;
    for (Json::ArrayIndex i = 0; i < a["libraries"][0]["checks"].size(); ++i) {
        EXPECT_EQ(a["libraries"][0]["checks"][i], b["libraries"][0]["checks"][i]) << without.out;
    }
}

TEST_F(Preflight, JsonNamesEachCheckAndTheVerdict)
{
    const std::string lib = standin::default_plugin_path();
    for (const auto& [root, loads] : {std::pair{whole_, true}, std::pair{no_stdcxx_, false}}) {
        const auto ran =
            testrun::run(kRun + " " + arg(root) + " " + arg(lib) + " --json 2>/dev/null");
        ASSERT_EQ(ran.status, loads ? 0 : 1) << ran.out;
        Json::Value doc;
        std::string errors;
        std::istringstream in(ran.out);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &doc, &errors)) << errors;
        EXPECT_EQ(doc["loads"].asBool(), loads);
        ASSERT_EQ(doc["libraries"].size(), 1U);
        const Json::Value& checks = doc["libraries"][0]["checks"];
        ASSERT_GE(checks.size(), 4U);
        int failures = 0;
        for (const auto& c : checks) {
            EXPECT_TRUE(c.isMember("check") && c.isMember("subject") && c.isMember("detail"));
            if (c["result"].asString() == "FAIL") {
                ++failures;
                EXPECT_FALSE(c["fix"].asString().empty()) << "a failure without what to do";
            }
        }
        EXPECT_EQ(failures, loads ? 0 : 1);
        EXPECT_EQ(doc["libraries"][0]["flavour"].asString(), "x86_64-glibc");
    }
}

}  // namespace

namespace {

// A root's tar whose unpacking takes a while: the root and many empty files.
fs::path slow_tar(const fs::path& root, const fs::path& dir)
{
    fs::create_directories(dir / "many");
    const std::string many = arg(dir / "many");
    EXPECT_EQ(testrun::run("cd " + many + " && seq 60000 | xargs touch").status, 0);
    const fs::path tar = dir / "slow.tar";
    EXPECT_EQ(
        testrun::run("tar -cf " + arg(tar) + " -C " + arg(root) + " . -C " + many + " .").status,
        0);
    return tar;
}

}  // namespace

// A stop signal while a tar unpacks ends the run with 128 + the signal and
// leaves no temporary folder behind (it left 1.5 GB after SIGTERM).
TEST_F(Preflight, StopDuringUnpackLeavesNoFolder)
{
    const fs::path dir = fs::path(whole_).concat("-stop");
    fs::remove_all(dir);
    const fs::path tar = slow_tar(whole_, dir);
    const std::string lib = standin::default_plugin_path();
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const fs::path tmp = dir / ("tmp-" + std::to_string(sig));
        fs::create_directories(tmp);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("TMPDIR", tmp.c_str(), 1);
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execl(kPreflight.c_str(), kPreflight.c_str(), tar.c_str(), lib.c_str(), nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // Its temporary folder made: the unpacking has begun.
        for (int i = 0; i < 1000 && fs::is_empty(tmp); ++i) usleep(10000);
        EXPECT_FALSE(fs::is_empty(tmp)) << "no temporary folder was made";
        kill(pid, sig);
        int rc = 0;
        ASSERT_EQ(waitpid(pid, &rc, 0), pid);
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 128 + sig)
            << "signal " << sig << ": " << rc;
        EXPECT_TRUE(fs::is_empty(tmp))
            << "signal " << sig << ": " << (fs::directory_iterator(tmp)->path());
    }
    fs::remove_all(dir);
}

// A hard link in a tar is a file's second name, as the loader finds it; one
// whose file is outside the root (by .. or through a link) is left out.
TEST_F(Preflight, HardLinksInATarAreTheRootsOwn)
{
    const fs::path dir = fs::path(whole_).concat("-hard");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string lib = standin::default_plugin_path();
    const std::string stdcxx = fs::canonical("/lib/x86_64-linux-gnu/libstdc++.so.6").string();
    const struct {
        const char* name;
        const char* target;  // of the hard link ./lib/x86_64-linux-gnu/libstdc++.so.6
        int status;
    } cases[] = {
        {"inside", "./opt/keep/libstdc++.so.6", 0},
        {"dotdot", "../../../../../../../..", 1},
        {"through-a-link", "./outside", 1},
    };
    for (const auto& c : cases) {
        const fs::path tar = dir / (std::string(c.name) + ".tar");
        const std::string target = std::string(c.target) == "../../../../../../../.."
                                       ? std::string(c.target) + stdcxx
                                   : std::string(c.target) == "./outside" ? "./outside" + stdcxx
                                                                          : std::string(c.target);
        // The root without libstdc++, then the file and its links, made by
        // Python's tarfile (any entry, as a hostile tar has it).
        const std::string script =
            "import tarfile,sys\n"
            "t=tarfile.open(sys.argv[1],'w')\n"
            "t.add(sys.argv[2],'.')\n"
            "t.add(sys.argv[3],'./opt/keep/libstdc++.so.6')\n"
            "l=tarfile.TarInfo('./outside'); l.type=tarfile.SYMTYPE; l.linkname='/'; t.addfile(l)\n"
            "h=tarfile.TarInfo('./lib/x86_64-linux-gnu/libstdc++.so.6'); h.type=tarfile.LNKTYPE\n"
            "h.linkname=sys.argv[4]; t.addfile(h)\n";
        const fs::path py = dir / "make.py";
        std::ofstream(py) << script;
        ASSERT_EQ(testrun::run("python3 " + arg(py) + " " + arg(tar) + " " + arg(no_stdcxx_) + " " +
                               arg(stdcxx) + " " + arg(target))
                      .status,
                  0)
            << c.name;
        const testrun::Ran run = testrun::run(kRun + " " + arg(tar) + " " + arg(lib));
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out;
        EXPECT_NE(run.out.find(c.status == 0 ? "will load" : "libstdc++.so.6"), std::string::npos)
            << c.name << "\n"
            << run.out;
    }
    fs::remove_all(dir);
}

// Hostile roots end soon with a verdict: a FIFO where a library, the
// loader's configuration or its preload file is looked for (each a hang),
// configuration files that include one another (59 s and 325 MB), or that
// each include their whole folder again (71 s for 4,000).
TEST_F(Preflight, HostileRootsEndSoon)
{
    const std::string lib = standin::default_plugin_path();
    const struct {
        const char* name;
        const char* make;  // a shell command in a copy of the root whose ld.so.conf names /opt/lib
        int status;
        const char* says;
    } cases[] = {
        {"fifo-library", "rm opt/lib/libstdc++.so.6 && mkfifo opt/lib/libstdc++.so.6", 1,
         "libstdc++.so.6"},
        {"fifo-conf", "rm etc/ld.so.conf && mkfifo etc/ld.so.conf", 1, "libstdc++.so.6"},
        {"includes",
         "for i in 1 2 3 4 5 6; do echo 'include /etc/ld.so.conf.d/*.conf' > "
         "etc/ld.so.conf.d/$i.conf; echo 'include /etc/ld.so.conf' >> etc/ld.so.conf.d/$i.conf; "
         "done",
         1, "run ldconfig -r"},
        // 4,000 files that each include their folder again (71 s when
        // each include was expanded anew).
        {"includes-4000",
         "for i in $(seq 4000); do echo 'include /etc/ld.so.conf.d/*.conf' > "
         "etc/ld.so.conf.d/$i.conf; done",
         1, "run ldconfig -r"},
        {"fifo-preload", "mkfifo etc/ld.so.preload", 1, "/etc/ld.so.preload, a FIFO"},
        {"fifo-cache", "mkfifo etc/ld.so.cache", 1, "libstdc++.so.6"},
        {"zero-cache", "ln -s /dev/zero etc/ld.so.cache", 1, "libstdc++.so.6"},
        // Caches that say they hold more than they do.
        {"cut-old-cache", "printf 'ld.so-1.7.0\\0\\2\\0\\0\\0abcdefgh' > etc/ld.so.cache", 1,
         "libstdc++.so.6"},
        {"cut-new-cache", "printf 'glibc-ld.so.cache1.1\\377\\377\\377\\17' > etc/ld.so.cache", 1,
         "libstdc++.so.6"},
    };
    for (const auto& c : cases) {
        const fs::path root = fs::path(conf_).concat(std::string("-") + c.name);
        fs::remove_all(root);
        fs::copy(conf_, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ASSERT_EQ(testrun::run("cd " + arg(root) + " && " + c.make).status, 0) << c.name;
        const auto t0 = std::chrono::steady_clock::now();
        const testrun::Ran run =
            testrun::run("timeout 60 " + kRun + " " + arg(root) + " " + arg(lib));
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << c.name << "\n" << run.out;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << c.name;
        fs::remove_all(root);
    }
}

// What preflight says of a root as this machine's loader (glibc 2.33 or
// later, before 2.37) reads it: capability subfolders, which depend on the
// CPU (each judged, or the one --cpu names); /etc/ld.so.preload; a loop of
// links at a folder, which the loader passes by, or at a library's name; a
// root whose loader is there but not the /lib64 link programs name; one
// whose libstdc++ is older than any flavour needs. The roots the root's own
// loaders judge are in tests/preflight_roots.py; here, what preflight says
// of them.
TEST_F(Preflight, WhatTheLoaderMakesOfARoot)
{
    const std::string lib = arg(standin::default_plugin_path());
    const std::string dir = "lib/x86_64-linux-gnu";
    const std::string v2 = "mkdir -p " + dir + "/glibc-hwcaps/x86-64-v2 && mv " + dir +
                           "/libstdc++.so.6 " + dir + "/glibc-hwcaps/x86-64-v2/";
    const struct {
        const char* name;
        std::string make;  // a shell command in a copy of the whole root
        std::string options;
        int status;
        std::vector<std::string> says;
    } cases[] = {
        {"libstdc++ only in glibc-hwcaps/x86-64-v2",
         v2,
         "",
         3,
         {"will not load on such a CPU", "x86-64-v2; x86-64-v3", "depends on the controller's CPU",
          "a subfolder the loader takes libraries from only on a CPU with x86-64-v2"}},
        {"the same on a CPU with x86-64-v3",
         v2,
         " --cpu x86-64-v3,haswell",
         0,
         {"x86-64-v3,haswell", "as --cpu names it", "glibc-hwcaps/x86-64-v2/libstdc++.so.6"}},
        {"the same on a baseline CPU", v2, " --cpu x86-64", 1, {"NEEDED", "not found"}},
        {"a copy of libstdc++ in haswell/",
         "mkdir " + dir + "/haswell && cp " + dir + "/libstdc++.so.6 " + dir + "/haswell/",
         "",
         0,
         {"haswell/libstdc++.so.6 (the same bytes as /" + dir + "/libstdc++.so.6)"}},
        {"libstdc++ only where /etc/ld.so.preload names it",
         "mv " + dir + "/libstdc++.so.6 opt/lib/pre.so && echo /opt/lib/pre.so > etc/ld.so.preload",
         "",
         0,
         {"preload", "/opt/lib/pre.so (from /etc/ld.so.preload)"}},
        {"/etc/ld.so.preload naming what the root lacks",
         "echo libnone.so > etc/ld.so.preload",
         "",
         0,
         {"cannot be preloaded, and goes on without it"}},
        {"a loop of links at tls/", "ln -s tls " + dir + "/tls", "", 0, {"will load"}},
        {"a loop of links named libstdc++.so.6 in the first folder",
         "rm " + dir + "/libstdc++.so.6 && ln -s libstdc++.so.6 " + dir + "/libstdc++.so.6",
         "",
         1,
         {"a loop of symbolic links: the loader searches no further folder of that list"}},
        {"the same, with the library in a later folder of that list",
         "mkdir -p usr/" + dir + " && mv " + dir + "/libstdc++.so.6 usr/" + dir +
             "/ && ln -s libstdc++.so.6 " + dir + "/libstdc++.so.6",
         "",
         1,
         {"a folder the loader searches, but a path before it ends that search",
          "remove what ends it, or make it lead to /usr/" + dir + "/libstdc++.so.6"}},
        {"no /lib64 link to the loader",
         "rm lib64/ld-linux-x86-64.so.2 && mv " + dir + "/ld.so " + dir + "/ld-linux-x86-64.so.2",
         "",
         1,
         {"not in the root, which has /" + dir + "/ld-linux-x86-64.so.2",
          "make the link programs name: mkdir -p "}},
        {"a libstdc++ older than GCC 5",
         "python3 -c \"import sys; p=sys.argv[1]; d=open(p,'rb').read(); "
         "[d := d.replace(b'GLIBCXX_3.4.%d\\0' % n, b'GLIBCXY_3.4.%d\\0' % n) for n in range(21, "
         "40)]; "
         "open(p,'wb').write(d)\" " +
             dir + "/libstdc++.so.6",
         "",
         1,
         {"no flavour will load on this root: every flavour needs GLIBCXX_3.4.21",
          "defines none newer than GLIBCXX_3.4.20"}},
    };
    for (const auto& c : cases) {
        const fs::path root = fs::path(whole_).concat("-sub");
        fs::remove_all(root);
        ASSERT_EQ(testrun::run("cp -a " + arg(whole_) + " " + arg(root)).status, 0);
        ASSERT_EQ(testrun::run("cd " + arg(root) + " && " + c.make).status, 0) << c.name;
        const auto ran = testrun::run(kRun + " " + arg(root) + " " + lib + c.options);
        EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out;
        for (const auto& s : c.says) {
            EXPECT_NE(ran.out.find(s), std::string::npos) << c.name << ": no \"" << s << "\" in\n"
                                                          << ran.out;
        }
        if (c.status == 3) {
            // The JSON names each CPU and whether it loads there.
            Json::Value doc;
            std::istringstream(
                testrun::run(kRun + " " + arg(root) + " " + lib + " --json 2>/dev/null").out) >>
                doc;
            const Json::Value& cpus = doc["libraries"][0]["cpus"];
            ASSERT_GE(cpus.size(), 2U) << c.name;
            EXPECT_EQ(cpus[0]["cpu"].asString(), "x86-64");
            EXPECT_FALSE(cpus[0]["loads"].asBool());
            EXPECT_TRUE(cpus[1]["loads"].asBool());
        }
        fs::remove_all(root);
    }
}

// --json is JSON whatever bytes a path holds: one that is not UTF-8 is
// written as \xNN (the output was not JSON).
TEST_F(Preflight, JsonOfAPathThatIsNotUtf8)
{
    const fs::path root = fs::path(whole_).concat("-\xff\xc3(");
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path out = fs::path(whole_).concat("-json.out");
    testrun::run(kRun + " " + arg(root) + " " + arg(standin::default_plugin_path()) + " --json > " +
                 arg(out));
    const testrun::Ran parsed = testrun::run(
        "python3 -c \"import json,sys; print(json.load(open(sys.argv[1],'rb'))['root'])\" " +
        arg(out));
    EXPECT_EQ(parsed.status, 0) << parsed.out;
    EXPECT_NE(parsed.out.find("-\\xFF\\xC3("), std::string::npos) << parsed.out;
    fs::remove_all(root);
    fs::remove(out);
}

namespace {

std::vector<std::string> words_of(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

}  // namespace

// On a terminal of 80 columns (COLUMNS) no line of the table is wider but
// one that holds a path given on the command line (as given, or as the
// program resolves it), alone after its indentation; a path is never broken
// at its blanks; and the table says word for word what it says to a pipe.
// The same root, plug-in and host are given by short names and by paths
// longer than a line, blanks and a quote in them, wherever the build is.
TEST_F(Preflight, TableFitsTheTerminal)
{
    const fs::path deep =
        fs::path(whole_).concat("-deep") /
        "a folder whose name is longer than a line of the table, with blanks and a quote's mark "
        "in it, each path in it shown whole";
    fs::remove_all(deep.parent_path());
    fs::create_directories(deep);
    fs::create_directory_symlink(no_stdcxx_, deep / "root");
    fs::copy_file(standin::default_plugin_path(), deep / "vx40.so");
    fs::copy_file(VX40_UNEXPORTED_HOST, deep / "host");
    const std::string lib = standin::default_plugin_path();
    const struct {
        fs::path from;                   // the folder it runs in
        std::vector<std::string> paths;  // root, library and host (none: "")
    } cases[] = {
        {"/", {"/", lib, ""}},
        {"/", {"/", lib, VX40_UNEXPORTED_HOST}},
        {"/", {no_stdcxx_.string(), lib, ""}},
        {deep, {"root", "vx40.so", "host"}},
        {"/", {(deep / "root").string(), (deep / "vx40.so").string(), (deep / "host").string()}},
    };
    for (const auto& c : cases) {
        std::string args = arg(c.paths[0]) + " " + arg(c.paths[1]);
        if (!c.paths[2].empty()) args += " --host " + arg(c.paths[2]);
        std::vector<std::string> given;
        for (const auto& p : c.paths) {
            if (p.empty()) continue;
            given.push_back(p);
            given.push_back(fs::weakly_canonical(c.from / p).string());
        }
        const std::string at = "cd " + arg(c.from) + " && ";
        const testrun::Ran narrow = testrun::run(at + "COLUMNS=80 " + kRun + " " + args);
        const testrun::Ran piped = testrun::run(at + "env -u COLUMNS " + kRun + " " + args);
        EXPECT_EQ(narrow.status, piped.status) << args << "\n" << narrow.out;
        EXPECT_EQ(words_of(narrow.out), words_of(piped.out)) << args;
        for (const auto& p : c.paths) {
            EXPECT_NE(narrow.out.find(p), std::string::npos) << args << ": " << p << " broken in\n"
                                                             << narrow.out;
        }
        std::istringstream lines(narrow.out);
        for (std::string line; std::getline(lines, line);) {
            const auto cols = std::count_if(line.begin(), line.end(), [](char ch) {
                return (static_cast<unsigned char>(ch) & 0xC0U) != 0x80U;
            });
            const std::string alone =
                line.substr(std::min(line.find_first_not_of(' '), line.size()));
            EXPECT_TRUE(cols <= 80 || std::find(given.begin(), given.end(), alone) != given.end())
                << args << "\n"
                << line;
        }
    }
    fs::remove_all(deep.parent_path());
}

// Without LIBRARY every flavour beside the program is judged; when none
// loads, the summary names the one built for the root's loader and what it
// fails at first, in the table and in the JSON.
TEST_F(Preflight, NoFlavourLoadsNamesTheNearest)
{
    const fs::path dir = no_stdcxx_.string() + "-beside";
    fs::remove_all(dir);
    for (const char* flavour : {"x86_64-glibc", "x86_64-glibc-oldabi"}) {
        fs::create_directories(dir / "flavours" / flavour / "lib");
        fs::copy_file(standin::default_plugin_path(), dir / "flavours" / flavour / "lib/vx40.so");
    }
    fs::copy_file(kPreflight, dir / "vx40-preflight");
    const std::string beside = arg(dir / "vx40-preflight") + " " + arg(no_stdcxx_);
    const auto table = testrun::run(beside);
    const auto json = testrun::run(beside + " --json");
    fs::remove_all(dir);
    EXPECT_EQ(table.status, 1) << table.out;
    for (const std::string says : {"none of the 2 flavours will load",
                                   "the one built for this root's loader, x86_64-glibc, fails "
                                   "first at NEEDED libstdc++.so.6"}) {
        EXPECT_NE(table.out.find(says), std::string::npos) << says << "\n" << table.out;
    }
    Json::Value doc;
    std::istringstream(json.out) >> doc;
    EXPECT_FALSE(doc["loads"].asBool()) << json.out;
    EXPECT_NE(doc["nearest"].asString().find("flavours/x86_64-glibc/lib/vx40.so"),
              std::string::npos)
        << json.out;
}

// --run proves a "will load" with the root's files only: a run whose
// loader took a library from this machine (here JsonCpp, which the root
// lacks and the flavour did not bring) is no proof, and fails.
TEST_F(Preflight, RunTakesNothingFromThisMachine)
{
    const fs::path flavour = whole_.string() + "-flavour/x86_64-glibc";
    const struct {
        const char* name;
        bool brings_jsoncpp;
        int status;
        const char* says;
    } cases[] = {
        {"the host's JsonCpp beside it", true, 0, "ran 20 rounds"},
        {"no JsonCpp in the root or beside the host", false, 1, "from this machine"},
    };
    for (const auto& c : cases) {
        fs::remove_all(flavour);
        fs::create_directories(flavour / "lib");
        fs::create_directories(flavour / "bin");
        fs::create_directories(flavour / "host-lib");
        fs::copy_file(standin::default_plugin_path(), flavour / "lib/vx40.so");
        fs::copy_file(VX40_SOAK_PATH, flavour / "bin/vx40-soak");
        if (c.brings_jsoncpp) {
            ASSERT_EQ(testrun::run("cp -L /lib/x86_64-linux-gnu/libjsoncpp.so.25 " +
                                   arg(flavour / "host-lib"))
                          .status,
                      0);
        }
        const auto ran =
            testrun::run(kRun + " " + arg(whole_) + " " + arg(flavour / "lib/vx40.so") + " --run");
        EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out;
        EXPECT_NE(ran.out.find(c.says), std::string::npos) << c.name << "\n" << ran.out;
    }
    fs::remove_all(flavour.parent_path());
}

// A plug-in whose libstdc++ only its RUNPATH $ORIGIN/../lib gives, judged
// from outside the root: where it will be is not known, so neither is the
// verdict (exit 3) until --as names its place.
TEST_F(Preflight, OriginOutsideTheRootIsNotKnownUntilPlaced)
{
    const fs::path root = whole_.string() + "-origin";
    const fs::path outside = root.string() + "-plugin.so";
    fs::remove_all(root);
    ASSERT_EQ(testrun::run("cp -a " + arg(whole_) + " " + arg(root) + " && mkdir -p " +
                           arg(root / "opt/lib") + " " + arg(root / "opt/plugins") + " && mv " +
                           arg(root / "lib/x86_64-linux-gnu/libstdc++.so.6") + " " +
                           arg(root / "opt/lib/") + " && cp " +
                           arg(standin::default_plugin_path()) + " " + arg(outside) +
                           " && patchelf --set-rpath '$ORIGIN/../lib' " + arg(outside))
                  .status,
              0);
    const struct {
        const char* name;
        std::string as;
        int status;
        const char* says;
    } cases[] = {
        {"no --as", "", 3, "verdict: not known"},
        {"--as its place in the root", " --as /opt/plugins/vx40.so", 0, "/opt/lib/libstdc++.so.6"},
        {"--as another place", " --as /srv/vx40.so", 1, "will not load"},
    };
    for (const auto& c : cases) {
        const auto ran = testrun::run(kRun + " " + arg(root) + " " + arg(outside) + c.as);
        EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out;
        EXPECT_NE(ran.out.find(c.says), std::string::npos) << c.name << "\n" << ran.out;
    }
    fs::remove_all(root);
    fs::remove(outside);
}
