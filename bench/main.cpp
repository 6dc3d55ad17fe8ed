// vx40-bench: loads the built plug-in exactly as the host does and drives one
// device through whole polling rounds against the emulated UPS, over a
// pseudo-terminal, or a real UPS on a serial port.
//
// Order of work: the command line and every input file are read and checked
// (exit 2), every output file is made ready without touching its target
// (exit 3), the serial port is opened and set up (exit 2), the plug-in is
// loaded (exit 1), and only then do the outputs go in place and the run
// start. SIGINT and SIGTERM end the run after the exchange in progress, with
// everything written (exit 130, 143); a serial line that goes away ends it
// the same way (exit 4), and so does a replay whose plug-in leaves the
// recording (exit 5).
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>

#include "bus.h"
#include "frame.h"
#include "http_server.h"
#include "json_text.h"
#include "live.h"
#include "options.h"
#include "outputs.h"
#include "recording.h"
#include "session.h"
#include "stop.h"
#include "transport.h"

namespace {

constexpr std::size_t kRecordSize = 139;

std::string read_input(const std::string& what, const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw bench::UsageError(what + " " + path + ": cannot read: " + std::strerror(errno));
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the run reads before it starts: the settings, the cache, the
// scenario, or the recording that stands for all of them. Throws what the
// command line is told (exit 2).
struct Inputs {
    emulator::Scenario scenario;
    Json::Value settings;
    std::string cache;
    std::unique_ptr<io::RecordingReader> replay;
};

// The run's status once standard output is known written: one that could
// not be (a full disk, a closed pipe) is said on standard error, status 3.
// `summaries`, written there, go to standard error then.
int said_whole(int status, const std::string& summaries)
{
    errno = 0;
    std::cout.flush();
    if (std::cout) return status;
    const int e = errno;
    std::cerr << "vx40-bench: standard output: cannot be written"
              << (e != 0 ? std::string(": ") + std::strerror(e) : std::string()) << '\n'
              << summaries;
    return status == 0 || status >= 128 ? 3 : status;
}

// The address the recording's requests went to (a device of a bus has its
// own): the plug-in is given it, so that it asks as it asked then.
std::optional<std::uint8_t> recorded_address(const std::string& path)
{
    io::RecordingReader reader(path);
    io::RecordedRound round;
    if (!reader.next(round) || round.exchanges.empty()) return std::nullopt;
    const auto head = protocol::frame_head(round.exchanges.front().request);
    if (!head) return std::nullopt;
    return head->adr;
}

Inputs read_inputs(bench::Options& opt)
{
    Inputs in;
    if (!opt.replay.empty()) {
        // Read through once, keeping nothing, so that its faults stop the
        // run before it starts; the replay then reads it again as it goes.
        std::string warning;
        in.replay = io::open_recording(opt.replay, warning);
        if (!warning.empty()) {
            std::cerr << "vx40-bench: warning: recording " << opt.replay << ": " << warning << '\n';
        }
        const io::Recording& recording = in.replay->session();
        in.settings = recording.settings;
        opt.device_id = recording.device_id;
        opt.timeout_ms = recording.timeout_ms;
        opt.address = recorded_address(opt.replay);
        in.cache = recording.cache;
    } else {
        in.settings = io::read_json_object("settings", opt.settings);
    }
    if (!opt.cache.empty()) {
        in.cache = read_input("cache", opt.cache);
        if (in.cache.size() != kRecordSize) {
            throw bench::UsageError("cache " + opt.cache + ": " + std::to_string(in.cache.size()) +
                                    " bytes, needs " + std::to_string(kRecordSize));
        }
    }
    in.scenario =
        opt.scenario.empty() ? emulator::demo_scenario() : emulator::read_scenario(opt.scenario);
    return in;
}

// The exception in hand, said on standard error after `who` ("" or "unit
// 02: "); its exit status: 3 an output, 2 a bad input, 1 anything else.
int fault_status(const std::string& who)
{
    try {
        throw;
    } catch (const bench::OutputError& e) {
        std::cerr << "vx40-bench: " << who << e.what() << '\n';
        return 3;
    } catch (const std::invalid_argument& e) {
        std::cerr << "vx40-bench: " << who << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "vx40-bench: " << who << e.what() << '\n';
        return 1;
    }
}

// What ended a run that did not fail: a lost line (4), a replay's departure
// (5) or a stop signal, said on standard error; `status` when it failed.
int end_status(int status, const bench::SessionEnd& end, const std::string& who)
{
    if (!end.line_lost.empty()) {
        std::cerr << "vx40-bench: " << who << "serial line lost: " << end.line_lost << '\n';
        if (status == 0) status = 4;
    }
    if (!end.departed.empty()) {
        std::cerr << "vx40-bench: " << who << "the replay left its recording: " << end.departed
                  << '\n';
        if (status == 0) status = 5;
    }
    if (io::g_stop_signal != 0 && status == 0) status = 128 + io::g_stop_signal;
    return status;
}

// The session run; its exit status, with what ended it said on standard error.
int run_session(const bench::Options& opt, const standin::Plugin& plugin, bench::Outputs& outputs,
                Inputs& in, std::unique_ptr<bench::Transport> port, bench::SessionEnd& end,
                bench::Live* live)
{
    int status = 0;
    try {
        bench::Session session(opt, plugin, outputs);
        session.serve(live, 0);
        session.run(in.settings, in.cache.empty() ? nullptr : &in.cache, in.scenario,
                    in.replay.get(), std::move(port), end);
    } catch (const std::exception&) {
        status = fault_status("");
    }
    return end_status(status, end, "");
}

// The first of `names` found beside this program (installed or copied with
// it), else `built`: where the build left it.
std::string beside_program(std::initializer_list<const char*> names, const std::string& built)
{
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return built;
    std::string dir(exe, static_cast<std::size_t>(n));
    dir.erase(dir.rfind('/') + 1);
    for (const char* name : names) {
        if (access((dir + name).c_str(), R_OK) == 0) return dir + name;
    }
    return built;
}

// VX40_PLUGIN, or the plug-in beside the program, or the build's.
std::string default_plugin()
{
    const char* env = std::getenv("VX40_PLUGIN");
    if (env != nullptr && *env != '\0') return env;
    return beside_program({"vx40.so", "../lib/vx40.so", "../lib/vx40/vx40.so"},
                          standin::default_plugin_path());
}

// The devices of a bus on one port, their rounds in turn; each one's exit
// status in `status` (as run_session gives it), its end in `ends`.
void run_bus(const std::vector<bench::Options>& devices, const standin::Plugin& plugin,
             std::vector<std::unique_ptr<bench::Outputs>>& outputs, std::vector<Inputs>& in,
             bench::Transport& port, std::vector<bench::SessionEnd>& ends, std::vector<int>& status,
             bench::Live* live)
{
    std::vector<std::unique_ptr<bench::Session>> sessions;
    std::vector<std::unique_ptr<bench::Transport>> lines =
        bench::shared_lines(port, devices.size());
    std::vector<bool> running(devices.size(), false);
    // A device's fault ends its own run, as run_session would say it.
    const auto guarded = [&](std::size_t i, const auto& body) {
        try {
            return body();
        } catch (const std::exception&) {
            status[i] = fault_status(devices[i].label + ": ");
        }
        return false;
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        sessions.push_back(std::make_unique<bench::Session>(devices[i], plugin, *outputs[i]));
        sessions.back()->serve(live, i);
        running[i] = guarded(i, [&] {
            sessions[i]->start(in[i].settings, in[i].cache.empty() ? nullptr : &in[i].cache,
                               in[i].scenario, nullptr, std::move(lines[i]), ends[i]);
            return true;
        });
    }
    // Round n of the bus: every device's part of it, let begin as one.
    const auto ready = [&](long n) {
        bool any = false;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (running[i]) running[i] = guarded(i, [&] { return sessions[i]->ready(n); });
            any = any || running[i];
        }
        return any && (live == nullptr || live->begin_round(n));
    };
    for (long n = 1; ready(n); ++n) {
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (running[i]) running[i] = guarded(i, [&] { return sessions[i]->step(n, ends[i]); });
        }
        if (live != nullptr) live->round_over();
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        status[i] = end_status(status[i], ends[i], devices[i].label + ": ");
    }
}

// The control interface, bound before any output is made: a refused start
// leaves every file as it was. None without --serve.
std::unique_ptr<control::HttpServer> bind_control(const bench::Options& opt)
{
    if (opt.serve.empty()) return nullptr;
    return std::make_unique<control::HttpServer>(control::parse_listen(opt.serve), opt.token_text);
}

// The interface started for the run: its address said where the run's
// lines for a person go.
std::unique_ptr<bench::Live> start_control(control::HttpServer* http, const bench::Options& opt,
                                           const std::vector<bench::Options>& devices,
                                           bool json_on_stdout)
{
    if (http == nullptr) return nullptr;
    std::vector<std::string> labels;
    for (const bench::Options& d : devices) labels.push_back(d.label);
    auto live = std::make_unique<bench::Live>(labels, opt.hold);
    const std::string started = "vx40-bench: control: " + http->url() +
                                (opt.hold ? " (held: POST /api/run/start begins the rounds)" : "");
    (json_on_stdout ? std::cerr : std::cout) << started << std::endl;
    http->start(live->routes(started), live->events(), [](const std::string& what) {
        std::cerr << ("vx40-bench: control: " + what + '\n') << std::flush;
    });
    return live;
}

// Every device's outputs finished and its summary said (where it does not
// mix with JSON on standard output; those on standard output kept in
// `on_stdout`); the run's status: the first device's fault, else its stop.
int finish_outputs(const std::vector<bench::Options>& devices,
                   std::vector<std::unique_ptr<bench::Outputs>>& outputs,
                   const std::vector<bench::SessionEnd>& ends, std::vector<int>& status,
                   int stop_signal, std::string& on_stdout)
{
    int worst = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        std::string written;
        try {
            written = outputs[i]->finish(ends[i].last_record);
        } catch (const bench::OutputError& e) {
            std::cerr << "vx40-bench: " << e.what() << '\n';
            if (status[i] == 0 || status[i] >= 128) status[i] = 3;
            written = outputs[i]->written();
        }
        std::ostream& summary = outputs[i]->json_on_stdout() ? std::cerr : std::cout;
        std::string line = bench::summary_line(ends[i], stop_signal, written);
        if (!devices[i].label.empty())
            line.insert(std::string("vx40-bench: ").size(), devices[i].label + ": ");
        summary << line;
        summary.flush();
        if (&summary == &std::cout) on_stdout += line;
        if (worst == 0 || (worst >= 128 && status[i] != 0 && status[i] < 128)) worst = status[i];
    }
    return worst;
}

// The run is over: a held run's state stays served until a stop signal
// (the run's own status stands), then the interface stops.
void end_control(const bench::Options& opt, control::HttpServer& http, bench::Live& live,
                 const std::string& summaries, int stop_signal)
{
    live.ended(summaries);
    if (opt.hold && stop_signal == 0) {
        std::cout << "vx40-bench: the run is over; its state is served at " << http.url()
                  << " until Ctrl-C" << std::endl;
        live.hold_until_stopped();
    }
    http.stop();
}

// What a run needs, made in the order the header gives: the command line
// and its inputs, the control interface bound, the outputs made ready, the
// port opened, the plug-in loaded.
struct Prepared {
    bench::Options opt;
    std::vector<bench::Options> devices;
    std::vector<Inputs> in;
    std::unique_ptr<control::HttpServer> http;
    std::vector<std::unique_ptr<bench::Outputs>> outputs;
    std::unique_ptr<bench::Transport> port;
    std::unique_ptr<standin::Plugin> plugin;
};

// The options read and every input file with them; an exit status when the
// run ends here (0 for --help, 2 a bad option or input), else -1.
int read_command_line(int argc, char** argv, Prepared& p)
{
    try {
        p.opt =
            bench::parse_options(argc, argv, default_plugin(),
                                 beside_program({"settings.json", "../share/vx40/settings.json"},
                                                VX40_EXAMPLES_DIR "/settings.json"));
        if (p.opt.help) {
            std::cout << p.opt.help_text;
            return 0;
        }
        p.devices =
            p.opt.devices.empty() ? std::vector<bench::Options>{p.opt} : bench::bus_devices(p.opt);
        for (bench::Options& d : p.devices) {
            bench::check_distinct_files(d);
            p.in.push_back(read_inputs(d));
        }
    } catch (const std::exception& e) {
        std::cerr << "vx40-bench: " << e.what() << "\ntry vx40-bench --help\n";
        return 2;
    }
    return -1;
}

// The interface bound, the outputs made ready, the port opened and the
// plug-in loaded, each refused with its own exit status (2, 3, 2, 1); -1
// when all are.
int open_for_run(Prepared& p)
{
    try {
        p.http = bind_control(p.opt);
    } catch (const std::exception& e) {
        std::cerr << "vx40-bench: " << e.what() << '\n';
        return 2;
    }
    try {
        for (const bench::Options& d : p.devices)
            p.outputs.push_back(std::make_unique<bench::Outputs>(d));
    } catch (const bench::OutputError& e) {
        std::cerr << "vx40-bench: " << e.what() << '\n';
        return 3;
    }
    try {
        if (!p.opt.port.empty()) {
            bench::LineOptions line;
            line.baud = p.opt.baud != 0 ? p.opt.baud : line.baud;
            line.timeout_ms = p.opt.timeout_ms;
            line.echo = p.opt.echo;
            p.port = bench::over_port(p.opt.port, line);
        }
    } catch (const std::exception& e) {
        std::cerr << "vx40-bench: " << e.what() << '\n';
        return 2;
    }
    try {
        p.plugin = std::make_unique<standin::Plugin>(p.opt.plugin);
    } catch (const std::exception& e) {
        std::cerr << "vx40-bench: " << e.what() << '\n';
        return 1;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    Prepared p;
    if (const int status = read_command_line(argc, argv, p); status >= 0) return status;
    if (const int status = open_for_run(p); status >= 0) return status;
    const bench::Options& opt = p.opt;
    io::catch_stop_signals();
    const std::unique_ptr<bench::Live> live =
        start_control(p.http.get(), opt, p.devices, p.outputs[0]->json_on_stdout());
    std::vector<bench::SessionEnd> ends(p.devices.size());
    std::vector<int> status(p.devices.size(), 0);
    if (p.devices.size() == 1) {
        status[0] = run_session(p.devices[0], *p.plugin, *p.outputs[0], p.in[0], std::move(p.port),
                                ends[0], live.get());
    } else {
        run_bus(p.devices, *p.plugin, p.outputs, p.in, *p.port, ends, status, live.get());
    }
    // What the summaries say of a stop: one that came during the run.
    const int stop_signal = io::g_stop_signal;
    std::string on_stdout;  // the summaries standard output has
    const int worst = finish_outputs(p.devices, p.outputs, ends, status, stop_signal, on_stdout);
    const int said = said_whole(worst, on_stdout);
    if (live) end_control(opt, *p.http, *live, on_stdout, stop_signal);
    return said;
}
