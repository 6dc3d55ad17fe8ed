/*
 * Declares vx40-conform's command line with CLI11 and turns the parsed Options into what runs.
 * declare_options registers every option into one Options, with help from declare_extras and
 * declare_case_from. After parsing, case_request serves the --case-from mode, plan reads the files
 * and settles the cases for a run on a line, and check_control checks --serve and --token. Each
 * failure these find is thrown as CLI::ValidationError, including read errors from the catalogue,
 * profile, settings, baseline and token, so it is reported as a bad option.
 */
#include "run_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

#include "http_server.h"
#include "json_text.h"
#include "number.h"
#include "output_file.h"
#include "serial.h"

namespace conform {

namespace {

// The exit statuses, which declare_options shows as the help's footer.
constexpr const char* kExits =
    "Exit status: 0 every case passed (or did not apply), 1 a case failed, 3 no case failed but\n"
    "some were inconclusive (the line could not decide) or in error (our side failed: the line\n"
    "lost, a capture not written), 2 a bad option, catalogue, profile, baseline or port;\n"
    "130/143 stopped by SIGINT/SIGTERM (the cases run so far reported). With --learn: 3 the\n"
    "profile could not be learnt (no case played); with --learn-only, 0 it was. With\n"
    "--case-from: 0 the case written, 2 a bad option or recording (no fault where asked, a\n"
    "round out of range), 3 --out could not be written.\n";

// The options beside the run's own: a baseline, the live page, learning.
void declare_extras(CLI::App& app, Options& o)
{
    app.add_option("--baseline", o.baseline,
                   "an earlier run's --json record: each case marked still passing, newly "
                   "failing, fixed, still failing or new")
        ->type_name("OLD.json");
    app.add_option("--serve", o.serve,
                   "the control interface and the live page over HTTP: [HOST:]PORT "
                   "(127.0.0.1 unless a HOST is named; 0: any free port) or unix:PATH (mode 0600)")
        ->type_name("[HOST:]PORT|unix:PATH");
    app.add_option("--token", o.token,
                   "with --serve: a file whose first line is the bearer token every request must "
                   "give (needed for an address other than loopback)")
        ->type_name("FILE");
    // plan refuses --learn with a profile naming more than one unit, and --learn-only without
    // --learn.
    app.add_option("--learn", o.learn,
                   "learn the host's profile from the line first, write it here (with each "
                   "figure's spread), and judge the cases by it; --profile gives the units served, "
                   "the echo and the margins")
        ->type_name("FILE");
    app.add_flag("--learn-only", o.learn_only, "with --learn: learn the profile and stop");
}

// A recording made into a case: a mode of its own, serving no line.
void declare_case_from(CLI::App& app, Options& o)
{
    auto* from = app.add_option("--case-from", o.case_from,
                                "make a catalogue case of a recording (a tap's, a capture, the "
                                "bench's): the rounds around its fault as recorded, the fault "
                                "marked; written to --out, no line served")
                     ->type_name("RECORDING");
    auto* out = app.add_option("--out", o.out, "with --case-from: the catalogue file written")
                    ->type_name("FILE.json");
    // --case-from and --out each need the other; --at, --rounds-around and --id below need only
    // --case-from.
    from->needs(out);
    out->needs(from);
    app.add_option("--at", o.at,
                   "with --case-from: the fault's round (15) or a time in it, seconds since the "
                   "recording began (12.5s); default: the first round with a fault")
        ->type_name("ROUND|SECONDSs")
        ->needs(from);
    app.add_option("--rounds-around", o.rounds_around,
                   "with --case-from: rounds taken before the fault's round and after it, as the "
                   "recording has them (default 1)")
        ->check(CLI::Range(0, 10))
        ->needs(from);
    app.add_option("--id", o.case_id,
                   "with --case-from: the case's id (default: the recording's name, the round, "
                   "the request and the fault)")
        ->needs(from);
}

}  // namespace

void declare_options(CLI::App& app, Options& o)
{
    app.footer(kExits);
    // An option given twice keeps its last value; --case below overrides this to keep them all.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* port = app.add_option("--port", o.port, "the host's serial line (RS-232 or USB adapter)");
    auto* pty = app.add_flag("--pty", o.pty, "a new pseudo-terminal; its host side is printed");
    app.add_option("--link", o.link,
                   "with --pty: a symbolic link to the host side, removed at exit");
    // --port and --pty cannot be given together.
    port->excludes(pty);
    app.add_option("--baud", o.baud, "line speed, raw 8N1 (default 4800)")
        ->check([](const std::string& v) {
            // The value must be a whole number from 1 to 4000000 that io::baud_supported accepts,
            // and the message lists io::kBauds; CLI11 treats an empty string returned as valid.
            const auto b = io::whole_number(v, 1, 4000000);
            if (!b || !io::baud_supported(static_cast<unsigned>(*b)))
                return "the line cannot take " + v + "; it can be " + io::kBauds;
            return std::string();
        });
    app.add_flag("--line-rate", o.line_rate, "each reply's characters take their time on the wire");
    app.add_option("--catalogue", o.catalogue,
                   "the cases, a catalogue file (default: the built-in one)");
    app.add_option("--profile", o.profile,
                   "what the host is declared to do, a profile file (default: vx40-bench's own)");
    // Each --case adds an id, repeats included; plan keeps each case once.
    app.add_option("--case", o.cases, "run this case alone (again for more), by its id")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("ID");
    app.add_flag("--list", o.list, "list the catalogue's cases and exit");
    app.add_option("--captures", o.captures,
                   "the folder each case's capture goes to, ID.jsonl (default conform-captures)");
    app.add_option("--json", o.json, "the run's record, JSON");
    app.add_option("--junit", o.junit, "the run's verdicts as JUnit XML, for CI");
    app.add_option("--seed", o.seed, "seeds the reply delays drawn from a range (default 1)");
    app.add_option("--reply-delay", o.reply_delay,
                   "milliseconds from a request to its reply, or a range drawn per reply")
        ->type_name("MS[..MS]");
    app.add_option("--settings", o.settings, "the host's settings, kept in the captures");
    app.add_option("--device-id", o.device_id,
                   "the host's device identifier, kept in the captures");
    // From 1 second to a day.
    app.add_option("--wait", o.wait_s,
                   "seconds to wait for the host's first request, and while learning for each "
                   "thing awaited of it (default 60)")
        ->check(CLI::Range(1, 86400));
    app.add_flag("--quiet", o.quiet, "a line a case, without the excerpts of the cases not passed");
    declare_extras(app, o);
    declare_case_from(app, o);
}

// Only the ten options in the list are refused with --case-from, and the first given, in list
// order, is the one named. --at is read by place_of as a round or seconds; when it is empty,
// how.at stays as CaseFrom sets it.
CaseFrom case_request(const Options& o)
{
    // The options of a run on a line: none of them goes with it.
    const std::pair<const char*, bool> run_only[] = {{"--port", !o.port.empty()},
                                                     {"--pty", o.pty},
                                                     {"--list", o.list},
                                                     {"--learn", !o.learn.empty()},
                                                     {"--catalogue", !o.catalogue.empty()},
                                                     {"--case", !o.cases.empty()},
                                                     {"--json", !o.json.empty()},
                                                     {"--junit", !o.junit.empty()},
                                                     {"--baseline", !o.baseline.empty()},
                                                     {"--serve", !o.serve.empty()}};
    for (const auto& [name, given] : run_only) {
        if (given)
            throw CLI::ValidationError(std::string("--case-from makes a case of a recording and "
                                                   "serves no line: ") +
                                       name + " is for a run");
    }
    CaseFrom how;
    how.recording = o.case_from;
    how.around = o.rounds_around;
    how.id = o.case_id;
    if (!o.at.empty()) {
        const auto at = place_of(o.at);
        if (!at)
            throw CLI::ValidationError("--at " + o.at +
                                       ": a round (15) or a time in seconds (12.5s)");
        how.at = *at;
    }
    return how;
}

// The text is either one value or LO..HI; text io::millisecond_range cannot read becomes a
// validation error.
std::pair<int, int> delay_range(const std::string& text)
{
    const auto range = io::millisecond_range(text);
    if (!range) {
        throw CLI::ValidationError("--reply-delay " + text +
                                   ": expected milliseconds 0..60000, or a range LO..HI");
    }
    return *range;
}

Plan plan(const Options& o)
{
    Plan p;
    try {
        // Empty paths take the built-in catalogue and profile. Any std::invalid_argument from
        // reading these or from check_distinct is rethrown below as a validation error.
        p.catalogue = o.catalogue.empty() ? default_catalogue() : read_catalogue(o.catalogue);
        p.profile = o.profile.empty() ? default_profile() : read_profile(o.profile);
        if (!o.settings.empty()) p.settings = io::read_json_object("settings", o.settings);
        if (!o.baseline.empty()) p.baseline = read_baseline(o.baseline);
        // The baseline is read whole at the start: the record may replace it.
        io::check_distinct({{"--catalogue", o.catalogue, false},
                            {"--profile", o.profile, false},
                            {"--settings", o.settings, false},
                            {"--baseline", o.baseline, false},
                            {"--json", o.json, true},
                            {"--junit", o.junit, true},
                            {"--learn", o.learn, true}},
                           {"--baseline", "--json"});
    } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(e.what());
    }
    // Each --case id is looked up in the catalogue, and a repeated id is kept once in the order
    // first given: --case b --case a --case b plays b then a.
    for (const std::string& id : o.cases) {
        const Case* c = p.catalogue.find(id);
        if (c == nullptr)
            throw CLI::ValidationError("--case " + id +
                                       ": no such case in the catalogue (--list lists them)");
        // p.cases holds pointers into p.catalogue.cases, so that vector must not be changed while
        // the plan's cases are used.
        if (std::find(p.cases.begin(), p.cases.end(), c) == p.cases.end()) p.cases.push_back(c);
    }
    if (o.cases.empty()) {
        // With no --case, every case runs, in catalogue order.
        for (const Case& c : p.catalogue.cases) p.cases.push_back(&c);
    }
    // Parsed here only so a bad --reply-delay is refused early; the range itself is not kept.
    if (!o.reply_delay.empty()) delay_range(o.reply_delay);
    // --list alone needs no line.
    if (!o.list && o.port.empty() && !o.pty)
        throw CLI::ValidationError("the line: give --port or --pty");
    if (!o.link.empty() && !o.pty)
        throw CLI::ValidationError("--link names a new pseudo-terminal: --pty");
    // Learning serves one unit, so a profile naming a bus is refused, with its units listed the
    // way unit_list gives them.
    if (!o.learn.empty() && p.profile.units.size() > 1)
        throw CLI::ValidationError("--learn: one unit is served while learning; profile " +
                                   p.profile.source + " names a bus (" +
                                   unit_list(p.profile.units) + ")");
    // --learn-only stops after learning, so it needs --learn and plays no case, leaving nothing
    // for --json or --junit to hold.
    if (o.learn_only && o.learn.empty())
        throw CLI::ValidationError("--learn-only: learn into which file? give --learn FILE");
    if (o.learn_only && (!o.json.empty() || !o.junit.empty()))
        throw CLI::ValidationError(
            "--learn-only plays no case: --json and --junit would hold none");
    return p;
}

// --token without --serve is refused before any token is read. control::checked_token gives the
// token's text, which is kept in token_text. A warning it raises is printed and the run goes on,
// while a std::invalid_argument becomes a validation error.
void check_control(Options& o)
{
    if (!o.token.empty() && o.serve.empty()) throw CLI::ValidationError("--token needs --serve");
    try {
        std::string warning;
        o.token_text = control::checked_token(o.serve, o.token, warning);
        if (!warning.empty()) std::cerr << "vx40-conform: warning: " << warning << '\n';
    } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(e.what());
    }
}
}  // namespace conform
