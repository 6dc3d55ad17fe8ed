/*
 * Turns the bench's command line into an Options value, or throws a UsageError that names the
 * option and the reason. parse_options first sets the defaults and declares every option through
 * Declare and the declare_* functions. It then parses, checks which options go together in
 * check_together (which also reads the control token), and applies a host profile last. Number and
 * clock options convert their text in per-option callbacks during parsing, so a bad value fails at
 * once. --help and --version return early with help set and the text to print, and skip every
 * check.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "clock_span.h"
#include "host_profile.h"
#include "http_server.h"
#include "number.h"
#include "transport.h"
#include "version.h"

namespace bench {

namespace {

// The help footer: parse_options passes it to app.footer, so --help lists the exit statuses after
// the options.
const char* const kExitStatus =
    "exit status: 0 done, 1 the plug-in cannot be loaded, 2 a bad option or input file,\n"
    "3 an output cannot be written, 4 the serial line was lost, 5 the plug-in departed\n"
    "from the replayed recording, 130/143 SIGINT/SIGTERM\n";

// Converts through io::whole_number within [lo, hi]; when that gives no number the error names the
// option and the range, e.g. "--rounds abc: expected a whole number 0..100000000".
long long to_long(const std::string& v, const std::string& opt, long long lo, long long hi)
{
    const auto n = io::whole_number(v, lo, hi);
    if (!n) {
        throw UsageError(opt + " " + v + ": expected a whole number " + std::to_string(lo) + ".." +
                         std::to_string(hi));
    }
    return *n;
}

// The control interface's options.
void declare_control_options(CLI::App& app, Options& opt)
{
    // Kept as written; check_control later hands it, with the token file, to
    // control::checked_token.
    app.add_option("--serve", opt.serve,
                   "the control interface and the live report page over HTTP: [HOST:]PORT "
                   "(127.0.0.1 unless a HOST is named; 0: any free port) or unix:PATH (mode 0600)")
        ->type_name("[HOST:]PORT|unix:PATH");
    app.add_option("--token", opt.token,
                   "with --serve: a file whose first line is the bearer token every request must "
                   "give (needed for an address other than loopback)")
        ->type_name("FILE");
    app.add_flag("--hold", opt.hold,
                 "with --serve: the first round waits for POST /api/run/start (or step), and "
                 "after the last the run's state is served until Ctrl-C");
}

// --serve and --token read with the options: a bad one is a bad option.
void check_control(Options& opt)
{
    // --token or --hold without --serve is refused before the token is read; when both are given,
    // the message names --hold.
    if ((!opt.token.empty() || opt.hold) && opt.serve.empty()) {
        throw UsageError(std::string(opt.hold ? "--hold" : "--token") + " needs --serve");
    }
    try {
        std::string warning;
        // A warning from checked_token is printed and the run goes on; its invalid_argument
        // becomes a UsageError, so the exit status is 2 like any bad option.
        opt.token_text = control::checked_token(opt.serve, opt.token, warning);
        if (!warning.empty()) std::cerr << "vx40-bench: warning: " << warning << '\n';
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

}  // namespace

namespace {

// The option kinds the bench declares: a file, a bounded number, a clock.
struct Declare {
    // A reference to parse_options' local CLI::App, so a Declare is only used while that app
    // lives.
    CLI::App& app;
    // Text options store straight into the string; FILE is only the name shown in help, and --port
    // replaces it with DEVICE.
    CLI::Option* text(const char* name, std::string& into, const char* what) const
    {
        return app.add_option(name, into, what)->type_name("FILE");
    }
    template <typename Store>
    CLI::Option* number(const char* name, long long lo, long long hi, const char* what,
                        Store store) const
    {
        // The text is taken as a string and converted in the callback, so to_long can name the
        // option and its range; name, lo, hi and store are captured by value because the callback
        // runs during parsing, after number has returned.
        return app
            .add_option_function<std::string>(
                name, [=](const std::string& v) { store(to_long(v, name, lo, hi)); }, what)
            ->type_name("N");
    }
    CLI::Option* time(const char* name, std::int64_t& into, const char* what) const
    {
        return app
            .add_option_function<std::string>(
                name,
                [name, &into](const std::string& v) {
                    try {
                        // The second argument is true only for --to, the option whose help says a
                        // bare date reaches to its last second.
                        into = clock_seconds(v, std::string(name) == "--to");
                    } catch (const std::runtime_error& e) {
                        // A clock that clock_seconds cannot read becomes a UsageError prefixed
                        // with the option and its text, e.g. "--from VALUE: reason".
                        throw UsageError(std::string(name) + " " + v + ": " + e.what());
                    }
                },
                what)
            ->type_name("TIME");
    }
};

// What is driven: the plug-in, its settings and the rounds.
void declare_run(const Declare& d, Options& opt)
{
    d.text("--plugin", opt.plugin, "plug-in to load (default: the built vx40.so)");
    // The upper bound is 2^32-1, so the cast to std::uint32_t cannot drop bits.
    d.number("--device-id", 0, 4294967295LL, "host device identifier (default 1)",
             [&](long long v) { opt.device_id = static_cast<std::uint32_t>(v); });
    d.text("--settings", opt.settings, "device settings (default examples/settings.json)");
    d.text("--cache", opt.cache, "restore this 139-byte record first (round 0)");
    d.text("--scenario", opt.scenario, "script the emulated UPS (default: the built-in demo)");
    // Left alone, rounds stays at Options' -1, which the help describes as the scenario's own
    // count.
    d.number("--rounds", 0, 100000000,
             "rounds to run (default: the scenario's; with --replay, the recording's first N)",
             [&](long long v) { opt.rounds = static_cast<long>(v); });
    // At most one day; apply_profile multiplies it by 1000 into an int, and 86400000 fits.
    d.number("--interval", 0, 86400, "virtual seconds between rounds (default 1)",
             [&](long long v) { opt.interval = static_cast<long>(v); });
}

// What is written, and what is read back in place of a line.
void declare_outputs(const Declare& d, Options& opt)
{
    d.text("--json", opt.json, "one JSON object per round (JSON Lines); - for standard output");
    d.text("--history", opt.history, "append every saved record (139 bytes each)");
    d.text("--report", opt.report, "picture the run in one HTML page, written at the end");
    d.time("--from", opt.report_from,
           "with --report: picture the rounds from this clock on (YYYY-MM-DD[ HH:MM:SS])");
    d.time("--to", opt.report_to,
           "with --report: picture the rounds up to this clock (a date: to its last second)");
    d.text("--save-cache", opt.save_cache, "write the last distributed record at the end");
    d.app.add_flag("--quiet", opt.quiet, "leave the plug-in's own lines out of the human output");
    d.text("--trace", opt.trace,
           "every frame sent and received, with its time, the decoder's verdict, the round and "
           "the step; - for standard error; with --json also in each round's \"frames\"");
    // A shorthand for --trace -: both write the same field.
    d.app.add_flag_callback(
        "-D", [&] { opt.trace = "-"; }, "the trace on standard error");
    d.text("--record", opt.record,
           "write the session (settings, device identifier, every frame with its time, the "
           "clock of each round) as JSON Lines");
    // check_together refuses the options the recording already holds, and apply_profile refuses
    // --profile with it.
    d.text("--replay", opt.replay,
           "drive the plug-in from a recorded session in place of a line; settings, identifier "
           "and cache come from the recording");
}

// The line: the emulator in process or behind a pseudo-terminal, or a port.
void declare_line(const Declare& d, Options& opt)
{
    d.app.add_flag("--realtime", opt.realtime, "real clock and real waits, also with the emulator");
    d.app.add_flag("--pty", opt.pty, "the emulator behind a pseudo-terminal (a real serial line)");
    // Overrides the FILE type name that Declare::text set.
    d.text("--port", opt.port, "a real UPS on this serial port, no emulator (real clock)")
        ->type_name("DEVICE");
    // to_long bounds the number first; io::baud_supported then limits it to the rates listed in
    // io::kBauds, and the throw stops parsing.
    d.number("--baud", 1, 4000000, "line speed (default: the device's, 4800)", [&](long long v) {
        opt.baud = static_cast<unsigned>(v);
        if (!io::baud_supported(opt.baud)) {
            throw UsageError("--baud " + std::to_string(v) +
                             ": the line cannot take it; it can be " + io::kBauds);
        }
    });
    d.app.add_flag("--line-rate", opt.line_rate,
                   "with --pty: the emulator takes each character's time on the wire at the baud "
                   "rate (ten bits a character)");
    // TakeAll overrides the TakeLast default set in parse_options, so each --device adds one entry
    // to opt.devices instead of replacing the last.
    d.app
        .add_option("--device", opt.devices,
                    "with --port: one device of a bus at ADR (hex), with its own settings; again "
                    "for each (their outputs apart: FILE-ADR.EXT)")
        ->type_name("ADR[:FILE]")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    d.app.add_flag("--echo", opt.echo,
                   "with --port: the line gives back each request (two-wire RS-485): heard and "
                   "dropped");
    // Whole seconds become milliseconds: --timeout 5 gives 5000, and the bound of 600 gives at
    // most 600000.
    d.number("--timeout", 1, 600, "reply timeout on a line, seconds (default 2)",
             [&](long long v) { opt.timeout_ms = static_cast<int>(v) * 1000; });
    // apply_profile refuses this together with --timeout, --interval or --replay.
    d.text("--profile", opt.profile,
           "the stand-in host's protocol layer as a host profile says (vx40-conform's format): "
           "its reply time-out, retries, what follows a lost or refused reply, its round and "
           "request pacing, a bus's units in order; in place of --timeout and --interval");
}

// --profile read into the host's layer; without it, --interval is the round gap.
void apply_profile(const CLI::App& app, Options& opt)
{
    // Without a profile the round gap comes from --interval: --interval 3 gives 3000 ms.
    if (opt.profile.empty()) {
        opt.round_gap_ms = static_cast<int>(opt.interval) * 1000;
        return;
    }
    // app.count tells whether the option was actually given, so the default values of timeout_ms
    // and interval never trigger the conflict.
    for (const char* o : {"--timeout", "--interval", "--replay"}) {
        if (app.count(o) != 0) {
            throw UsageError("--profile and " + std::string(o) +
                             (std::string(o) == "--replay"
                                  ? ": the recording holds the host's time-out"
                                  : ": the profile gives the host's time-out and pacing"));
        }
    }
    io::HostProfile p;
    try {
        // Only invalid_argument from reading the profile becomes a UsageError; any other exception
        // passes through unchanged.
        p = io::read_host_profile(opt.profile);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
    // Every host-layer figure now comes from the profile and replaces the defaults in Options.
    opt.timeout_ms = p.reply_timeout_ms;
    opt.retries = p.retries;
    opt.after_lost = p.after_lost;
    opt.after_refused = p.after_refused;
    opt.round_gap_ms = p.round_gap_ms;
    opt.round_period_ms = p.round_period_ms;
    opt.request_gap_ms = p.request_gap_ms;
    // Units are taken only when the profile's JSON has a "units" member; otherwise opt.units stays
    // empty.
    if (p.json.isMember("units")) opt.units = p.units;  // else the devices' own order
    // The virtual clock moves in whole seconds: a round's gap, or its period.
    const int between = p.round_period_ms > 0 ? p.round_period_ms : p.round_gap_ms;
    // Rounds to the nearest whole second, preferring a positive period over the gap: 1500 ms gives
    // 2, 1499 gives 1, 400 gives 0.
    opt.interval = (between + 500) / 1000;
    // More than one unit without any --device is refused; when devices are given, their number is
    // not compared with the units here.
    if (opt.devices.empty() && opt.units.size() > 1) {
        throw UsageError("profile " + opt.profile + ": units: " + std::to_string(opt.units.size()) +
                         " units: a bus is run with --port and --device for each");
    }
    // One device: the host gives it the address the profile names.
    if (opt.devices.empty() && !opt.units.empty()) opt.address = opt.units.front();
}

// The options that go together, or not, once all are read.
void check_together(const CLI::App& app, Options& opt)
{
    if (opt.pty && !opt.port.empty()) throw UsageError("--pty and --port: choose one line");
    check_control(opt);
    // report_from and report_to hold sentinel defaults, so the count, not the value, tells whether
    // --from or --to was given.
    if ((app.count("--from") != 0 || app.count("--to") != 0) && opt.report.empty()) {
        throw UsageError("--from and --to choose the rounds of the page: need --report");
    }
    // With neither option given, the span is the whole int64 range from Options' defaults.
    if (ClockSpan{opt.report_from, opt.report_to}.empty()) {
        throw UsageError(ClockSpan::kEmpty);
    }
    if (opt.line_rate && !opt.pty) throw UsageError("--line-rate paces the emulator: needs --pty");
    if (opt.echo && opt.port.empty()) throw UsageError("--echo is a real line's: needs --port");
    // Each option is tested by count, so a value set only by a default never conflicts.
    if (!opt.replay.empty()) {
        // The recording holds these; taking them from elsewhere would not replay it.
        for (const char* o : {"--settings", "--cache", "--device-id", "--scenario", "--pty",
                              "--port", "--interval", "--realtime", "--baud"}) {
            if (app.count(o) != 0) {
                throw UsageError(std::string(o) + " and --replay: the recording holds it");
            }
        }
    }
}

}  // namespace

// Returns either options ready to use, or, for --help and --version, options with help set and
// only help_text meaningful; anything else throws UsageError.
Options parse_options(int argc, char** argv, const std::string& default_plugin,
                      const std::string& default_settings)
{
    Options opt;
    // These defaults stay unless --plugin or --settings replaces them during parsing.
    opt.plugin = default_plugin;
    opt.settings = default_settings;
    // Each option's text comes from its declaration; GNU forms (--rounds=3)
    // are taken as well as --rounds 3.
    CLI::App app{
        "vx40-bench: the built vx40.so driven as the host drives it, against the "
        "emulated UPS, a recorded session or a real UPS",
        "vx40-bench"};  // named, not by its path: the usage line and the manual page
    app.footer(kExitStatus);
    // Sets the width of the option column in the help text.
    app.get_formatter()->column_width(26);
    // As with getopt, an option given again replaces what it gave before.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    const Declare d{app};
    declare_run(d, opt);
    declare_outputs(d, opt);
    declare_line(d, opt);
    declare_control_options(app, opt);
    app.set_version_flag("--version", io::version_text("vx40-bench"));
    try {
        // Option callbacks run inside parse, so a UsageError from to_long, clock_seconds or --baud
        // leaves here unchanged; it is not a CLI::ParseError and is not caught below.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        opt.help = true;
        opt.help_text = app.help();
        // Returns before check_together, so a help request is answered even when other options
        // conflict.
        return opt;
    } catch (const CLI::CallForVersion& e) {
        opt.help = true;  // said on standard output, exit 0, as --help
        opt.help_text = std::string(e.what()) + '\n';
        return opt;
    } catch (const CLI::ParseError& e) {
        // CLI11's own errors, such as an unknown option or a missing value, keep its message and
        // become exit status 2.
        throw UsageError(e.what());
    }
    // The combinations are checked before the profile is applied; apply_profile then overwrites
    // timeout_ms and interval, which check_together tests only through app.count.
    check_together(app, opt);
    apply_profile(app, opt);
    return opt;
}

}  // namespace bench
