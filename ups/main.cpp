// vx40-ups: the emulated VX40 on a real serial line, for testing a host (the
// real controller, or vx40-bench --port) without a UPS. It answers the
// requests addressed to it as a UPS of this protocol family does, from a
// scenario and from commands typed while it runs.
//
// A scripted round begins when a 2A/41 request arrives; after the last round
// the state stays as it is. Stdin takes commands (`help` lists them). A host
// that closes the line and opens it again is served again; a port that goes
// away ends the run (exit 4) with everything written.
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "api.h"
#include "command_line.h"
#include "http_server.h"
#include "line.h"
#include "line_end.h"
#include "script.h"
#include "serial.h"
#include "server.h"
#include "stop.h"
#include "tap.h"
#include "version.h"

namespace {

using ups::Exclusive;
using ups::Line;
using ups::Options;
using ups::Script;

std::mutex g_commands;           // held while a command runs
bool g_taking_commands = false;  // the objects the commands reach are alive

// Commands from standard input, on a thread of their own; signals stay with
// the line's thread. Read with read(2), not through stdio: a thread blocked
// in a stdio read holds that stream's lock, and exit() would wait for it
// (musl does).
void take_commands(const std::function<std::string(const std::string&)>& command)
{
    {
        const std::lock_guard<std::mutex> lock(g_commands);
        g_taking_commands = true;
    }
    io::thread_without_stops([command] {
        std::string pending;
        char buf[256];
        for (;;) {
            const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto eol = pending.find('\n'); eol != std::string::npos;
                 eol = pending.find('\n')) {
                std::string said;
                {
                    // Once the run has ended, a command reaches nothing.
                    const std::lock_guard<std::mutex> lock(g_commands);
                    if (!g_taking_commands) return;
                    said = command(pending.substr(0, eol));
                }
                pending.erase(0, eol + 1);
                if (!said.empty()) std::cout << (said + '\n') << std::flush;
            }
            if (pending.size() > 4096) pending.clear();  // no command is that long
        }
    }).detach();
}

// No command runs from now on (one running is waited for): what the
// commands reach is about to go.
void stop_commands()
{
    const std::lock_guard<std::mutex> lock(g_commands);
    g_taking_commands = false;
}

// Serves requests until a stop signal, the line's loss or an output that
// cannot be written; the exit status.
int serve(const Options& o, const Line& line, ups::Server& server, const ups::Outputs& outputs)
{
    emulator::Pace pace;
    pace.baud = o.baud;
    pace.line_rate = o.line_rate;
    pace.late_after = std::chrono::milliseconds(o.late_ms);
    const auto [lo, hi] = ups::delay_range(o.reply_delay.empty() ? "0" : o.reply_delay);
    pace.delay_lo = std::chrono::milliseconds(lo);
    pace.delay_hi = std::chrono::milliseconds(hi);
    pace.seed = o.seed;
    pace.char_gap = std::chrono::milliseconds(o.char_gap_ms);
    pace.echo = o.echo;
    emulator::UpsEnd end(line.fd, line.name, pace, io::stopping);
    end.on_echo([&server](const io::Received& own) { server.echoed(own); });
    const auto answer = [&server](const io::Received& r) { return server.answer(r); };
    const auto delivered = [&server](const io::Received& r, const emulator::Answer& a,
                                     const emulator::Delivery& d) { server.delivered(r, a, d); };
    try {
        while (!io::stopping() && outputs.error().empty()) {
            end.serve_one(answer, std::chrono::milliseconds(200), delivered);
        }
        // Requests that came while a reply was held (a late one) were heard
        // on the line: each is counted, its reply not sent (stopped).
        for (int i = 0; i < 64 && end.serve_one(answer, {}, delivered); ++i) {
        }
    } catch (const io::Interrupted&) {
        // A second stop signal ended a wait: stopped all the same.
    } catch (const io::LineLost& e) {
        std::cerr << "vx40-ups: port lost: " << e.what() << '\n';
        return 4;
    }
    if (!outputs.error().empty()) {
        std::cerr << "vx40-ups: " << outputs.error() << '\n';
        return 3;
    }
    return 128 + (io::stopping() ? static_cast<int>(io::g_stop_signal) : SIGTERM);
}

// The end of a run: the link removed, the outputs closed, the summary with
// what was written; the exit status (3 when an output could not be closed
// whole after a stop).
int finish(int status, const Line& line, const std::string& summary, ups::Outputs& outputs)
{
    ups::remove_link(line);
    std::string written;
    try {
        written = outputs.finish();
    } catch (const io::OutputError& e) {
        std::cerr << "vx40-ups: " << e.what() << '\n';
        if (status >= 128) status = 3;
    }
    errno = 0;
    std::cout << "vx40-ups: " << summary << written << std::endl;
    if (!std::cout) {
        // A full disk or a closed pipe: the summary goes where it can.
        const int e = errno;
        std::cerr << "vx40-ups: standard output: cannot be written"
                  << (e != 0 ? std::string(": ") + std::strerror(e) : std::string())
                  << "\nvx40-ups: " << summary << written << '\n';
        if (status == 0 || status >= 128) status = 3;
    }
    return status;
}

// The control interface, bound before any output is made (a refused start
// leaves every file as it was); none without --serve.
std::unique_ptr<control::HttpServer> bind_control(const Options& o)
{
    if (o.serve.empty()) return nullptr;
    return std::make_unique<control::HttpServer>(control::parse_listen(o.serve), o.token_text);
}

// What the interface says went wrong for a client (a stream dropped): on
// standard error and in the trace.
std::function<void(const std::string&)> said_to(ups::Outputs& outputs)
{
    return [&outputs](const std::string& what) {
        std::cerr << ("vx40-ups: control: " + what + '\n') << std::flush;
        outputs.trace("control: " + what);
    };
}

// The tap, its two lines open: passes until a stop signal, a line's loss or
// an output that cannot be written.
int run_tap(const Options& o, Line& host, const Line& ups_line, const Script& script,
            ups::Outputs& outputs, control::HttpServer* http, const control::EventLog& events,
            const std::string& started)
{
    ups::TapSetup setup;
    setup.host_name = host.host_path.empty() ? host.name : host.host_path;
    setup.ups_name = o.tap[1];
    setup.baud = o.baud;
    setup.timeout_ms = o.timeout_s * 1000;
    setup.device_id = o.device_id;
    setup.units = script.tap_units;
    setup.settings = script.settings;
    setup.scenario = o.scenario.empty() ? nullptr : &script.tap_scenario;
    setup.quiet = o.quiet;
    ups::Tap tap(host.fd, ups_line.fd, setup, outputs);
    take_commands([&tap](const std::string& typed) { return tap.command(typed); });
    if (http != nullptr)
        http->start(ups::tap_routes(tap, events, {"tap", started}), events, said_to(outputs));
    int status = 0;
    try {
        tap.run(io::stopping);
        status = 128 + (io::stopping() ? static_cast<int>(io::g_stop_signal) : SIGTERM);
    } catch (const io::Interrupted&) {
        status = 128 + static_cast<int>(io::g_stop_signal);
    } catch (const io::LineLost& e) {
        std::cerr << "vx40-ups: port lost: " << e.what() << '\n';
        status = 4;
    }
    if (!outputs.error().empty()) {
        std::cerr << "vx40-ups: " << outputs.error() << '\n';
        status = 3;
    }
    if (http != nullptr) http->stop();
    stop_commands();
    return finish(status, host, tap.summary(), outputs);
}

// The units (or a recording) served on the line until a stop signal, the
// line's loss or an output that cannot be written; the exit status.
int run_server(const Options& o, const Line& line, Script& script, ups::Outputs& outputs,
               control::HttpServer* http, const control::EventLog& events,
               const std::string& started)
{
    ups::Server server(std::move(script.units), script.replay.get(), outputs, o.quiet);
    take_commands([&server](const std::string& typed) { return server.command(typed); });
    if (http != nullptr) {
        const ups::ApiAbout about{o.replay.empty() ? "serving" : "replaying", started};
        http->start(ups::serving_routes(server, events, about), events, said_to(outputs));
    }
    const int status = serve(o, line, server, outputs);
    if (http != nullptr) http->stop();
    stop_commands();
    return finish(status, line, server.summary(), outputs);
}

// The start line: the line, its settings, the units and their scripts, and
// what is written where.
std::string start_line(const Options& o, const Line& line, const Script& script,
                       const ups::Outputs& outputs, const control::HttpServer* http)
{
    std::string where =
        !line.host_path.empty()
            ? "host side " + line.host_path + (line.link.empty() ? "" : " (link " + line.link + ")")
            : "port " + line.name;
    if (!o.tap.empty()) where += " and UPS port " + o.tap[1];
    where += ", " + std::to_string(o.baud) + " baud 8N1";
    if (o.rs485) where += ", RS-485";
    if (o.echo) where += ", echo dropped";
    if (!o.reply_delay.empty()) where += ", reply delay " + o.reply_delay + " ms";
    const char* what = !o.tap.empty()            ? "passing: "
                       : !o.replay.empty()       ? "serving "
                       : script.units.size() > 1 ? "units "
                                                 : "unit ";
    return "vx40-ups: serving " + where + "; " + what + script.described + "; " + outputs.where() +
           (http != nullptr ? "; control: " + http->url() : "");
}

// The options read and checked, and what the line serves loaded; an exit
// status when the run ends here (0 for --help or --version, 2 a bad
// option or input file), else -1.
int read_command_line(int argc, char** argv, Options& o, Script& script)
{
    CLI::App app{"vx40-ups: the emulated VX40 UPS on a serial line, for testing a host",
                 "vx40-ups"};
    ups::declare_options(app, o);
    app.set_version_flag("--version", io::version_text("vx40-ups"));
    try {
        app.parse(argc, argv);
        ups::check_options(o);
        script = ups::load(o);
        ups::check_control(o);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << '\n';
        return 0;
    } catch (const CLI::Error& e) {
        std::cerr << "vx40-ups: " << e.what() << "\ntry vx40-ups --help\n";
        return 2;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    Script script;
    if (const int status = read_command_line(argc, argv, o, script); status >= 0) return status;
    // Every line opened and locked before any output is made: a start that
    // is refused leaves the files as they were.
    Line line;
    Line ups_line;  // with --tap
    std::unique_ptr<control::HttpServer> http;
    try {
        line = ups::open_line(o);
        if (!o.tap.empty()) ups_line = ups::open_port(o.tap[1], o.baud, Exclusive::unless_pty);
        if (!o.link.empty()) ups::make_link(line, o.link);
        http = bind_control(o);
    } catch (const std::exception& e) {
        std::cerr << "vx40-ups: " << e.what() << '\n';
        ups::remove_link(line);
        return 2;
    }
    std::optional<ups::Outputs> made;
    try {
        made.emplace(o.trace, o.debug, o.json, ups::record_paths(o));
    } catch (const io::OutputError& e) {
        std::cerr << "vx40-ups: " << e.what() << '\n';
        ups::remove_link(line);
        return 3;
    }
    ups::Outputs& outputs = *made;
    control::EventLog events(o.events_kept);
    if (http) outputs.publish(&events);
    const std::string started = start_line(o, line, script, outputs, http.get());
    std::cout << started << '\n';
    for (const std::string& l : script.unit_lines) std::cout << l << '\n';
    std::cout << std::flush;
    io::catch_stop_signals();
    if (!o.tap.empty())
        return run_tap(o, line, ups_line, script, outputs, http.get(), events, started);

    return run_server(o, line, script, outputs, http.get(), events, started);
}
