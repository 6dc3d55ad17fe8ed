/*
 * Declares the program's options on a CLI::App, each writing into one Options field, and checks
 * what they say together once they are parsed. declare_options makes TakeLast the default, so a
 * repeated option replaces the earlier value, and then runs the four declare helpers in an order
 * their cross-references need. check_options runs after parsing: it tries --reply-delay, requires
 * exactly one way to the line, ties --link to a new pseudo-terminal, and then checks the files.
 * record_paths gives the same per-unit recording names to these checks and to the code that opens
 * the outputs. Every failure surfaces as a CLI::ValidationError.
 */
#include "command_line.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <iostream>
#include <stdexcept>

#include "http_server.h"
#include "number.h"
#include "output_file.h"
#include "serial.h"

namespace ups {

namespace {

// Shown as the help's footer by declare_options, after the options' own text.
constexpr const char* kExits =
    "It serves until stopped. Exit status: 2 a bad option or input file, 3 an output cannot\n"
    "be written, 4 the port went away, 130/143 stopped by SIGINT/SIGTERM (everything written).\n";

// The control interface's options.
void declare_control_options(CLI::App& app, Options& o)
{
    // The pointer is kept so that --token and --events-kept can require --serve through needs().
    auto* serve = app.add_option("--serve", o.serve,
                                 "the control interface and the live page over HTTP: [HOST:]PORT "
                                 "(127.0.0.1 unless a HOST is named; 0: any free port) or "
                                 "unix:PATH (mode 0600)")
                      ->type_name("[HOST:]PORT|unix:PATH");
    app.add_option("--token", o.token,
                   "with --serve: a file whose first line is the bearer token every request must "
                   "give (needed for an address other than loopback)")
        ->needs(serve);
    app.add_option("--events-kept", o.events_kept,
                   "with --serve: the events kept for clients that stream them from a point "
                   "(default 65536)")
        ->needs(serve)
        ->check(CLI::Range(100, 10000000));
}

// The line: a port, a new pseudo-terminal or the tap's two lines, and the
// tap's own options.
void declare_line_options(CLI::App& app, Options& o)
{
    auto* port = app.add_option("--port", o.port, "a real serial port (RS-232 or USB adapter)");
    // The validator returns an empty string to accept a value. A number in 1..4000000 that
    // io::baud_supported rejects gets the same message as text that is not a number, listing
    // io::kBauds.
    app.add_option("--baud", o.baud, "line speed, raw 8N1")
        ->default_val(4800)
        ->check([](const std::string& v) {
            const auto b = io::whole_number(v, 1, 4000000);
            if (!b || !io::baud_supported(static_cast<unsigned>(*b)))
                return "the line cannot take " + v + "; it can be " + io::kBauds;
            return std::string();
        });
    auto* pty = app.add_flag("--pty", o.pty, "a new pseudo-terminal; its host side is printed");
    auto* tap = app.add_option("--tap", o.tap,
                               "between a real host and a real UPS: pass every character, "
                               "record the session (HOST_PORT may be pty: a new one)")
                    ->expected(2)
                    ->type_name("HOST_PORT UPS_PORT");
    app.add_option("--link", o.link,
                   "with --pty (or --tap pty): a symbolic link to the host side, removed at exit");
    // Together with the two lines below, this makes --port, --pty and --tap exclude each other
    // pairwise.
    port->excludes(pty);
    tap->excludes(port);
    tap->excludes(pty);
    app.add_option("--record", o.record, "with --tap: the session in vx40-bench's recording format")
        ->needs(tap);
    app.add_option("--settings", o.settings, "with --tap: the host's settings, for the recording")
        ->needs(tap);
    app.add_option("--device-id", o.device_id,
                   "with --tap: the host's device identifier (default 1; with "
                   "--unit, each unit's address)")
        ->needs(tap);
    app.add_option("--timeout", o.timeout_s,
                   "with --tap: the host's reply timeout, seconds (default 2): a reply after it is "
                   "late")
        ->needs(tap)
        ->check(CLI::Range(1, 600));
}

// What the line serves: the units, their addresses and scripts, or a recording.
void declare_unit_options(CLI::App& app, Options& o)
{
    // Builds one validator per option. The captured name only chooses the examples in the message:
    // "21, 0x21" for --ver, "01, 0x0A" for --adr.
    const auto hex = [](const char* name) {
        return [name](const std::string& v) {
            return io::hex_byte(v) ? std::string()
                                   : v + " is not a byte in hex as the wire writes it (" +
                                         (std::string(name) == "--ver" ? "21, 0x21)" : "01, 0x0A)");
        };
    };
    auto* adr =
        app.add_option("--adr", o.adr, "the UPS's address, hex (default 01)")->check(hex("--adr"));
    // TakeAll overrides the TakeLast default, so each --unit adds a unit instead of replacing the
    // previous one.
    auto* unit = app.add_option("--unit", o.units,
                                "a unit on a shared line: ADR (hex) and its own script, "
                                "ADR:SCENARIO; again for each unit (default: one, --adr); with "
                                "--tap, ADR of a unit behind it, recorded apart (FILE-ADR.EXT)")
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                     ->type_name("ADR[:FILE]");
    adr->excludes(unit);
    // get_option needs --device-id to exist already, which is why declare_line_options runs before
    // this function.
    app.get_option("--device-id")->excludes(unit);
    app.add_option("--ver", o.ver, "the protocol version it speaks, hex (default 21)")
        ->check(hex("--ver"));
    auto* scenario_option =
        app.add_option("--scenario", o.scenario,
                       "script the UPS (default: the built-in demo); with --unit, "
                       "the script of a unit that names none");
    auto* replay =
        app.add_option("--replay", o.replay, "serve a session recorded by vx40-bench --record");
    replay->excludes(scenario_option);
    replay->excludes(unit);
    replay->excludes(app.get_option("--tap"));
}

// What it shows and keeps, and a unit's timing on the wire.
void declare_output_options(CLI::App& app, Options& o)
{
    app.add_option("--trace", o.trace, "every frame received and sent, with its time");
    app.add_flag("-D", o.debug, "the trace on standard error");
    app.add_option("--json", o.json, "one JSON object per request and per typed command")
        ->excludes(app.get_option("--tap"));  // the tap keeps its session as a recording (--record)
    app.add_flag("--quiet", o.quiet, "no line per request on standard output");
    app.add_flag("--line-rate", o.line_rate, "each character takes its time on the wire");
    app.add_option("--late-after", o.late_ms, "milliseconds after a request that a late reply goes")
        ->default_val(2100)
        ->check(CLI::Range(1, 600000));
    app.add_option("--reply-delay", o.reply_delay,
                   "milliseconds from a request to its reply, or a range drawn per reply "
                   "(MS or LO..HI)")
        ->type_name("MS[..MS]");
    app.add_option("--seed", o.seed, "seeds the reply delays drawn from a range (default 1)");
    app.add_option("--char-gap", o.char_gap_ms, "milliseconds between a reply's characters")
        ->check(CLI::Range(0, 1000));
    app.add_flag("--echo", o.echo,
                 "the line hears its own transmission (two-wire RS-485): dropped, never answered");
    app.add_flag("--rs485", o.rs485,
                 "with --port: the port's driver switches the RS-485 direction (TIOCSRS485)");
}

// One line, by name or through a link: the same device or file.
bool same_line(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    // If either path cannot be stat'ed (for example one not created yet), the names are compared
    // as text.
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return a == b;
    // Two different device nodes for one character device share st_rdev but not an inode, so
    // serial ports are compared by device number.
    if (S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode)) return sa.st_rdev == sb.st_rdev;
    // stat follows symbolic links, so a link and its target compare equal here.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The tap's two lines are two, and a capture already made is never replaced.
void check_tap_files(const Options& o)
{
    // A "pty" host side is a new pseudo-terminal and cannot be the UPS's port, so it is not
    // compared.
    if (o.tap.size() == 2 && o.tap[0] != "pty" && same_line(o.tap[0], o.tap[1])) {
        throw CLI::ValidationError("--tap " + o.tap[0] + " " + o.tap[1] +
                                   ": one line twice; the host's and the UPS's are two lines");
    }
    // Through a link too: the capture is the file it leads to.
    for (const std::string& path : record_paths(o)) {
        struct stat st {};
        // "-" is skipped. A missing file or an empty regular file may be written; only a non-empty
        // regular file is refused.
        if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            throw CLI::ValidationError("--record " + path +
                                       ": is there already, not empty; give a new name (a "
                                       "capture is never replaced)");
        }
    }
}

// No file is both read and written, nor written twice: a capture given to
// --replay and --trace would be emptied before it is read.
void check_files(const Options& o)
{
    // The third field marks a file that is written. io::check_distinct rejects a path that is both
    // read and written, or written twice.
    std::vector<io::NamedFile> files = {
        {"--scenario", o.scenario, false}, {"--replay", o.replay, false},
        {"--settings", o.settings, false}, {"--trace", o.trace, true},
        {"--json", o.json, true},
    };
    for (const std::string& r : record_paths(o)) files.push_back({"--record", r, true});
    for (const std::string& u : o.units) {
        const auto colon = u.find(':');
        // Only "ADR:FILE" names a script. "03" adds nothing, while "03:a.txt" adds a.txt as a file
        // that is read.
        if (colon != std::string::npos) files.push_back({"--unit", u.substr(colon + 1), false});
    }
    try {
        io::check_distinct(files);
    } catch (const std::invalid_argument& e) {
        // Rethrown as a CLI::Error so that read_command_line reports it with exit status 2, like
        // any other bad option.
        throw CLI::ValidationError(e.what());
    }
}

}  // namespace

// The command line; CLI::Error for a bad one.
void declare_options(CLI::App& app, Options& o)
{
    app.footer(kExits);
    // As with getopt, an option given again replaces what it gave before.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Line options come first, because the unit and output options look up --tap and --device-id
    // with get_option.
    declare_line_options(app, o);
    declare_unit_options(app, o);
    declare_output_options(app, o);
    declare_control_options(app, o);
}

// "MS" or "MS..MS", each 0..60000; the pair, or a CLI::ValidationError.
std::pair<int, int> delay_range(const std::string& text)
{
    // An empty optional means the text did not parse or fell outside 0..60000.
    const auto range = io::millisecond_range(text);
    if (!range) {
        throw CLI::ValidationError("--reply-delay " + text +
                                   ": expected milliseconds 0..60000, or a range LO..HI");
    }
    return *range;
}

// The tap's recordings: one, or on a bus one a unit (FILE-ADR.EXT).
std::vector<std::string> record_paths(const Options& o)
{
    // Without --record there are no paths, so the file checks add nothing for it.
    if (o.record.empty()) return {};
    // The recording is split only for a tap with units. Otherwise there is one path, even if units
    // are given without --tap.
    if (o.tap.empty() || o.units.empty()) return {o.record};
    std::vector<std::string> paths;
    // One path per unit, derived from --record and that unit's text by io::path_apart.
    for (const std::string& u : o.units) paths.push_back(io::path_apart(o.record, u));
    return paths;
}

void check_options(const Options& o)
{
    // Called only for its exception; the pair is parsed again when serving begins.
    if (!o.reply_delay.empty()) delay_range(o.reply_delay);
    if (o.rs485 && o.port.empty()) throw CLI::ValidationError("--rs485 needs --port");
    // Rejects any count other than two, so the later checks can index tap[0] and tap[1].
    if (!o.tap.empty() && o.tap.size() != 2) {
        throw CLI::ValidationError("--tap: needs two lines, HOST_PORT (or pty) and UPS_PORT");
    }
    if (o.port.empty() && !o.pty && o.tap.empty()) {
        throw CLI::ValidationError("the line: give --port, --pty or --tap");
    }
    // --link is accepted with --pty or with a tap whose host side is "pty". It is refused with a
    // real port.
    if (!o.link.empty() && !o.pty && (o.tap.empty() || o.tap[0] != "pty")) {
        throw CLI::ValidationError("--link names a new pseudo-terminal: --pty or --tap pty");
    }
    check_files(o);
    // Runs after the count check above, so both tap entries exist.
    if (!o.tap.empty()) check_tap_files(o);
}

void check_control(Options& o)
{
    try {
        std::string warning;
        // Returns the token's text to keep in Options. A warning does not stop the run and is only
        // printed.
        o.token_text = control::checked_token(o.serve, o.token, warning);
        if (!warning.empty()) std::cerr << "vx40-ups: warning: " << warning << '\n';
    } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(e.what());
    }
}

}  // namespace ups
