// vx40-conform: the host graded from the line. It stands in for the UPS on a
// serial port or a pseudo-terminal, plays a catalogue of field faults at the
// host (the real controller with the plug-in, or vx40-bench), one case at a
// time, and judges each by properties of the line against the host's
// profile. Reports: a line a case, a JSON record, JUnit XML, a capture a
// case in the recording format.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>

#include <json/writer.h>

#include "catalogue.h"
#include "common.h"
#include "json_text.h"
#include "learn.h"
#include "learn_figures.h"
#include "number.h"
#include "output_file.h"
#include "profile.h"
#include "report.h"
#include "runner.h"
#include "scenario.h"
#include "served.h"
#include "served_line.h"
#include "stop.h"
#include "text.h"
#include "version.h"

namespace {

constexpr const char* kExits =
    "Exit status: 0 every case passed (or did not apply), 1 a case failed, 3 no case failed but\n"
    "some were inconclusive (the line could not decide) or in error (our side failed: the line\n"
    "lost, a capture not written), 2 a bad option, catalogue, profile or port; 130/143 stopped\n"
    "by SIGINT/SIGTERM (the cases run so far reported). With --learn: 3 the profile could not\n"
    "be learnt (no case played); with --learn-only, 0 it was.\n";

struct Options {
    std::string port;
    bool pty = false;
    std::string link;
    unsigned baud = 4800;
    bool line_rate = false;
    std::string catalogue;
    std::string profile;
    std::vector<std::string> cases;
    bool list = false;
    std::string captures = "conform-captures";
    std::string json;
    std::string junit;
    std::uint32_t seed = 1;
    std::string reply_delay;
    std::string settings;
    std::uint32_t device_id = 1;
    int wait_s = 60;
    bool quiet = false;
    std::string learn;  // the profile learnt from the line goes here
    bool learn_only = false;
};

void declare_options(CLI::App& app, Options& o)
{
    app.footer(kExits);
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    auto* port = app.add_option("--port", o.port, "the host's serial line (RS-232 or USB adapter)");
    auto* pty = app.add_flag("--pty", o.pty, "a new pseudo-terminal; its host side is printed");
    app.add_option("--link", o.link,
                   "with --pty: a symbolic link to the host side, removed at exit");
    port->excludes(pty);
    app.add_option("--baud", o.baud, "line speed, raw 8N1 (default 4800)")
        ->check([](const std::string& v) {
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
    app.add_option("--wait", o.wait_s,
                   "seconds to wait for the host's first request, and while learning for each "
                   "thing awaited of it (default 60)")
        ->check(CLI::Range(1, 86400));
    app.add_flag("--quiet", o.quiet, "a line a case, without the excerpts of the cases not passed");
    app.add_option("--learn", o.learn,
                   "learn the host's profile from the line first, write it here (with each "
                   "figure's spread), and judge the cases by it; --profile gives the unit served, "
                   "the echo and the margins")
        ->type_name("FILE");
    app.add_flag("--learn-only", o.learn_only, "with --learn: learn the profile and stop");
}

// "MS" or "MS..MS", each 0..60000.
std::pair<int, int> delay_range(const std::string& text)
{
    const auto range = io::millisecond_range(text);
    if (!range) {
        throw CLI::ValidationError("--reply-delay " + text +
                                   ": expected milliseconds 0..60000, or a range LO..HI");
    }
    return *range;
}

// What the run plays and against what; CLI::ValidationError naming a bad input.
struct Plan {
    conform::Catalogue catalogue;
    conform::Profile profile;
    std::vector<const conform::Case*> cases;
    Json::Value settings{Json::objectValue};
};

Plan plan(const Options& o)
{
    Plan p;
    try {
        p.catalogue = o.catalogue.empty() ? conform::default_catalogue()
                                          : conform::read_catalogue(o.catalogue);
        p.profile =
            o.profile.empty() ? conform::default_profile() : conform::read_profile(o.profile);
        if (!o.settings.empty()) p.settings = io::read_json_object("settings", o.settings);
        io::check_distinct({{"--catalogue", o.catalogue, false},
                            {"--profile", o.profile, false},
                            {"--settings", o.settings, false},
                            {"--json", o.json, true},
                            {"--junit", o.junit, true},
                            {"--learn", o.learn, true}});
    } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(e.what());
    }
    if (p.profile.units.size() != 1) {
        throw CLI::ValidationError("profile " + p.profile.source +
                                   ": units: one unit is served (a bus is not yet)");
    }
    for (const std::string& id : o.cases) {
        const conform::Case* c = p.catalogue.find(id);
        if (c == nullptr)
            throw CLI::ValidationError("--case " + id +
                                       ": no such case in the catalogue (--list lists them)");
        if (std::find(p.cases.begin(), p.cases.end(), c) == p.cases.end()) p.cases.push_back(c);
    }
    if (o.cases.empty()) {
        for (const conform::Case& c : p.catalogue.cases) p.cases.push_back(&c);
    }
    if (!o.reply_delay.empty()) delay_range(o.reply_delay);
    if (!o.list && o.port.empty() && !o.pty)
        throw CLI::ValidationError("the line: give --port or --pty");
    if (!o.link.empty() && !o.pty)
        throw CLI::ValidationError("--link names a new pseudo-terminal: --pty");
    if (o.learn_only && o.learn.empty())
        throw CLI::ValidationError("--learn-only: learn into which file? give --learn FILE");
    if (o.learn_only && (!o.json.empty() || !o.junit.empty()))
        throw CLI::ValidationError(
            "--learn-only plays no case: --json and --junit would hold none");
    return p;
}

std::string local_time()
{
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    char text[40] = "";
    if (localtime_r(&now, &t) != nullptr)
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &t);
    return text;
}

emulator::Pace pace_of(const Options& o, const conform::Profile& p)
{
    emulator::Pace pace;
    pace.baud = o.baud;
    pace.line_rate = o.line_rate;
    // A late reply goes after the host's time-out, past the profile's margin.
    pace.late_after = std::chrono::milliseconds(p.reply_timeout_ms + p.late_ms);
    const auto [lo, hi] = delay_range(o.reply_delay.empty() ? "0" : o.reply_delay);
    pace.delay_lo = std::chrono::milliseconds(lo);
    pace.delay_hi = std::chrono::milliseconds(hi);
    pace.seed = o.seed;
    return pace;
}

// The outputs, made ready before the run; nothing at their paths changes
// until the end.
struct Outputs {
    std::optional<io::OutputFile> json;
    std::optional<io::OutputFile> junit;
    std::optional<io::OutputFile> learnt;
};

Outputs outputs_of(const Options& o)
{
    Outputs out;
    if (!o.json.empty()) out.json.emplace(o.json, io::OutputFile::Kind::Whole);
    if (!o.junit.empty()) out.junit.emplace(o.junit, io::OutputFile::Kind::Whole);
    if (!o.learn.empty()) out.learnt.emplace(o.learn, io::OutputFile::Kind::Whole);
    if (!o.captures.empty() && mkdir(o.captures.c_str(), 0777) != 0) {
        struct stat st {};
        const int e = errno;
        if (e != EEXIST || stat(o.captures.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            throw io::OutputError("--captures " + o.captures + ": " +
                                  (e == EEXIST ? "is there, and is no folder" : std::strerror(e)));
        }
    }
    return out;
}

void list_cases(const Plan& p)
{
    std::cout << "catalogue " << p.catalogue.source << " (version " << p.catalogue.version << ", "
              << p.catalogue.cases.size() << " cases, sha256 " << p.catalogue.digest << ")\n";
    for (const conform::Case& c : p.catalogue.cases) {
        std::cout << "  " << c.id << std::string(c.id.size() < 26 ? 26 - c.id.size() : 1, ' ')
                  << c.title << '\n';
    }
}

// Runs every case of the plan; a lost line makes the case in hand and the
// rest errors, a stop signal ends the run after the case in hand.
std::vector<conform::CaseResult> run_cases(const Options& o, const Plan& p, conform::Served& line,
                                           conform::Runner& runner, conform::RunFacts& facts)
{
    std::vector<conform::CaseResult> results;
    // Cases that cannot be played: inconclusive while no host asked, an
    // error once our line is gone.
    std::string broken;
    auto unplayed = conform::Verdict::Inconclusive;
    try {
        if (!line.serve_until(line.now() + o.wait_s, [&line] { return !line.log().empty(); })) {
            broken = "the host asked nothing in " + std::to_string(o.wait_s) + " s: not played";
        }
    } catch (const std::runtime_error& e) {  // the line lost, or a second stop signal
        broken = std::string("the line was lost: ") + e.what();
        unplayed = conform::Verdict::Error;
    }
    for (const conform::Case* c : p.cases) {
        if (io::stopping()) break;
        conform::CaseResult r;
        r.c = c;
        r.stimulus = c->stimulus.text;
        if (broken.empty()) {
            try {
                r = runner.run(*c);
                runner.write_capture(r);
            } catch (const io::LineLost& e) {
                broken = std::string("the line was lost: ") + e.what();
                unplayed = conform::Verdict::Error;
            } catch (const io::Interrupted&) {
                // A second stop signal ended a wait: the case is cut as below.
            }
        }
        if (io::stopping() && broken.empty()) {
            // Cut short, its phases ended early: nothing of it can be judged.
            r.verdict = conform::Verdict::Error;
            r.reason = "stopped by a signal before the case ended";
        }
        if (!broken.empty()) {
            r.verdict = unplayed;
            r.reason = broken;
        }
        std::cout << conform::case_lines(r, line.log(), !o.quiet) << std::flush;
        results.push_back(std::move(r));
    }
    if (io::stopping()) facts.stopped = "stopped by signal " + std::to_string(io::g_stop_signal);
    return results;
}

// The reports written and the summary said; the exit status.
int finish(const Options& o, const Plan& p, Outputs& out, const conform::RunFacts& facts,
           const std::vector<conform::CaseResult>& results,
           const std::vector<conform::Exchange>& log)
{
    conform::Tally t;
    for (const conform::CaseResult& r : results) t.add(r.verdict);
    int status = conform::exit_status(t);
    std::string written;
    try {
        if (out.json) {
            Json::StreamWriterBuilder w;
            w["indentation"] = "  ";
            out.json->replace(Json::writeString(w, conform::report_json(facts, p.catalogue,
                                                                        p.profile, results, log)) +
                              "\n");
            written += "; JSON in " + o.json;
        }
        if (out.junit) {
            out.junit->replace(conform::junit_xml(facts, p.catalogue, p.profile, results, log));
            written += "; JUnit in " + o.junit;
        }
    } catch (const io::OutputError& e) {
        std::cerr << "vx40-conform: " << e.what() << '\n';
        status = status == 1 ? 1 : 3;
    }
    std::cout << "vx40-conform: " << t.total() << " cases: " << t.pass << " pass, " << t.fail
              << " fail, " << t.inconclusive << " inconclusive, " << t.error << " error, "
              << t.skipped << " not applicable; " << conform::seconds_text(facts.seconds)
              << (o.captures.empty() ? "" : "; captures in " + o.captures) << written
              << (facts.stopped.empty() ? "" : "; " + facts.stopped) << std::endl;
    if (!facts.stopped.empty()) return 128 + static_cast<int>(io::g_stop_signal);
    return status;
}

// The profile learnt from the line, written, and made the one the cases
// are judged by; the exit status when the run ends here (--learn-only,
// nothing learnt, a stop), else -1.
int learn_first(const Options& o, Plan& p, conform::Served& line, const std::string& where,
                Outputs& out)
{
    conform::LearnSetup setup;
    setup.base = &p.profile;
    setup.patience_s = o.wait_s;
    setup.line = where;
    setup.baud = o.baud;
    setup.line_rate = o.line_rate;
    setup.said = [](const std::string& phase) { std::cout << "  " << phase << std::endl; };
    std::cout << "vx40-conform: learning the host's profile from the line" << std::endl;
    conform::Learnt l;
    try {
        l = conform::learn_profile(line, setup);
    } catch (const std::runtime_error& e) {  // the line lost, or a second stop signal
        l.why = std::string("the line was lost: ") + e.what();
    }
    for (const std::string& text : l.lines) std::cout << text << '\n';
    if (io::stopping()) {
        std::cout << "vx40-conform: stopped by signal " << io::g_stop_signal
                  << " while learning; nothing written" << std::endl;
        return 128 + static_cast<int>(io::g_stop_signal);
    }
    if (!l.complete) {
        std::cout << "vx40-conform: the profile could not be learnt: " << l.why << "; "
                  << conform::seconds_text(l.seconds) << std::endl;
        return 3;
    }
    try {
        out.learnt->replace(conform::learn::profile_text(l.profile.json));
    } catch (const io::OutputError& e) {
        std::cerr << "vx40-conform: " << e.what() << '\n';
        return 3;
    }
    std::cout << "vx40-conform: profile learnt in " << conform::seconds_text(l.seconds)
              << "; written to " << o.learn << std::endl;
    if (o.learn_only) return 0;
    if (l.profile.units.size() != 1) {
        std::cout << "vx40-conform: the host asks " << l.profile.units.size()
                  << " units; one is served: no case played" << std::endl;
        return 3;
    }
    l.profile.source = o.learn;
    p.profile = l.profile;
    return -1;
}

int run(const Options& o, Plan& p, io::ServedLine& served, Outputs& out)
{
    conform::RunFacts facts;
    facts.program = "vx40-conform " VX40_VERSION;
    facts.version = VX40_VERSION;
    facts.commit = VX40_COMMIT;
    facts.line = served.host_path.empty() ? served.name : served.host_path;
    facts.link = served.link;
    facts.baud = o.baud;
    facts.line_rate = o.line_rate;
    facts.seed = o.seed;
    facts.reply_delay = o.reply_delay;
    facts.started = local_time();
    conform::Served line(served.fd, served.name, pace_of(o, p.profile), p.profile.units.front(),
                         0x21, emulator::demo_scenario().ups, io::stopping);
    std::cout << "vx40-conform: serving "
              << (served.host_path.empty()
                      ? "port " + served.name
                      : "host side " + served.host_path +
                            (served.link.empty() ? "" : " (link " + served.link + ")"))
              << ", " << o.baud << " baud 8N1" << (o.line_rate ? ", paced" : "") << "; unit "
              << protocol::hex(p.profile.units.front()) << "; catalogue " << p.catalogue.source
              << " (" << p.cases.size() << " of " << p.catalogue.cases.size() << " cases, sha256 "
              << p.catalogue.digest.substr(0, 12) << "); profile "
              << (o.learn.empty() ? p.profile.source : "learnt from the line into " + o.learn)
              << (p.profile.name.empty() || !o.learn.empty() ? "" : " (" + p.profile.name + ")")
              << "; seed " << o.seed << std::endl;
    io::catch_stop_signals();
    const auto begun = std::chrono::steady_clock::now();
    if (!o.learn.empty()) {
        const int status = learn_first(o, p, line, facts.line, out);
        if (status >= 0) {
            io::remove_link(served);
            return status;
        }
    }
    conform::RunSetup setup;
    setup.profile = &p.profile;
    setup.baud = o.baud;
    setup.captures = o.captures;
    setup.head.device_id = o.device_id;
    setup.head.settings = p.settings;
    setup.head.line = "vx40-conform on " + facts.line;
    setup.head.baud = o.baud;
    setup.head.timeout_ms = p.profile.reply_timeout_ms;
    conform::Runner runner(line, setup);
    const std::vector<conform::CaseResult> results = run_cases(o, p, line, runner, facts);
    facts.ended = local_time();
    facts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    io::remove_link(served);
    return finish(o, p, out, facts, results, line.log());
}
}  // namespace

int main(int argc, char** argv)
{
    Options o;
    CLI::App app{
        "vx40-conform: the host graded from the line, a catalogue of field faults played at it",
        "vx40-conform"};
    declare_options(app, o);
    app.set_version_flag("--version", io::version_text("vx40-conform"));
    Plan p;
    try {
        app.parse(argc, argv);
        p = plan(o);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << '\n';
        return 0;
    } catch (const CLI::Error& e) {
        std::cerr << "vx40-conform: " << e.what() << "\ntry vx40-conform --help\n";
        return 2;
    }
    if (o.list) {
        list_cases(p);
        return 0;
    }
    io::ServedLine served;
    Outputs out;
    try {
        served =
            o.pty ? io::open_pty_line(o.baud) : io::open_port(o.port, o.baud, io::Exclusive::yes);
        if (!o.link.empty()) io::make_link(served, o.link);
        out = outputs_of(o);
    } catch (const io::OutputError& e) {
        std::cerr << "vx40-conform: " << e.what() << '\n';
        io::remove_link(served);
        return 3;
    } catch (const std::exception& e) {
        std::cerr << "vx40-conform: " << e.what() << '\n';
        io::remove_link(served);
        return 2;
    }
    return run(o, p, served, out);
}
