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

#include "baseline.h"
#include "catalogue.h"
#include "common.h"
#include "http_server.h"
#include "json_text.h"
#include "learn.h"
#include "learn_figures.h"
#include "live_page.h"
#include "number.h"
#include "output_file.h"
#include "profile.h"
#include "report.h"
#include "run_options.h"
#include "runner.h"
#include "scenario.h"
#include "served.h"
#include "served_line.h"
#include "stop.h"
#include "text.h"
#include "version.h"

namespace {

using conform::Options;
using conform::Plan;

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
    const auto [lo, hi] = conform::delay_range(o.reply_delay.empty() ? "0" : o.reply_delay);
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

// --case-from: the recording made into a case, written to --out (opened
// first); the exit status.
int make_case(const Options& o, const conform::CaseFrom& how)
{
    io::OutputFile out;
    conform::MadeCase made;
    try {
        out = io::OutputFile(o.out, io::OutputFile::Kind::Whole);
        made = conform::case_from(how);
        out.replace(made.text);
    } catch (const io::OutputError& e) {
        std::cerr << "vx40-conform: " << e.what() << '\n';
        return 3;
    } catch (const std::invalid_argument& e) {
        std::cerr << "vx40-conform: " << e.what() << '\n';
        return 2;
    }
    std::cout << "vx40-conform: " << made.said << "; written to " << o.out
              << "; run it with --catalogue " << o.out << std::endl;
    return 0;
}

// One case played, or not when the line is broken; its mark against the
// baseline.
conform::CaseResult play(const conform::Case* c, conform::Runner& runner, std::string& broken,
                         conform::Verdict& unplayed, const Plan& p)
{
    conform::CaseResult r;
    r.c = c;
    r.stimulus = c->stimulus.text;
    r.unit = c->unit.value_or(p.profile.units.front());
    r.bus = p.profile.units.size() > 1;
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
    if (p.baseline) r.mark = conform::mark_of(*p.baseline, c->id, r.verdict);
    return r;
}

// Runs every case of the plan; a lost line makes the case in hand and the
// rest errors, a stop signal ends the run after the case in hand. The live
// page (none without --serve) is told each case's beginning and end.
std::vector<conform::CaseResult> run_cases(const Options& o, const Plan& p, conform::Served& line,
                                           conform::Runner& runner, conform::RunFacts& facts,
                                           conform::Live* live)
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
    for (std::size_t i = 0; i < p.cases.size() && !io::stopping(); ++i) {
        if (live != nullptr) live->begun(i, line.now());
        conform::CaseResult r = play(p.cases[i], runner, broken, unplayed, p);
        std::cout << conform::case_lines(r, line.log(), !o.quiet) << std::flush;
        results.push_back(std::move(r));
        if (live != nullptr) {
            facts.seconds = line.now();
            live->ended(i, conform::report_json(facts, p.catalogue, p.profile, results, line.log()),
                        line.now());
        }
    }
    if (io::stopping()) facts.stopped = "stopped by signal " + std::to_string(io::g_stop_signal);
    return results;
}

// The reports written and the summary said (and shown on the live page);
// the exit status.
int finish(const Options& o, const Plan& p, Outputs& out, const conform::RunFacts& facts,
           const std::vector<conform::CaseResult>& results,
           const std::vector<conform::Exchange>& log, conform::Live* live)
{
    conform::Tally t;
    for (const conform::CaseResult& r : results) t.add(r.verdict);
    int status = conform::exit_status(t);
    const Json::Value record = conform::report_json(facts, p.catalogue, p.profile, results, log);
    std::string written;
    try {
        if (out.json) {
            Json::StreamWriterBuilder w;
            w["indentation"] = "  ";
            out.json->replace(Json::writeString(w, record) + "\n");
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
    std::string summary = "vx40-conform: " + std::to_string(t.total()) +
                          " cases: " + std::to_string(t.pass) + " pass, " + std::to_string(t.fail) +
                          " fail, " + std::to_string(t.inconclusive) + " inconclusive, " +
                          std::to_string(t.error) + " error, " + std::to_string(t.skipped) +
                          " not applicable; " + conform::seconds_text(facts.seconds) +
                          (o.captures.empty() ? "" : "; captures in " + o.captures) + written +
                          (facts.stopped.empty() ? "" : "; " + facts.stopped) + "\n";
    if (p.baseline)
        summary += "vx40-conform: " + conform::baseline_summary(*p.baseline, results) + "\n";
    std::cout << summary << std::flush;
    if (live != nullptr) live->over(record, summary);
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
    if (l.profile.units != p.profile.units) {
        std::cout << "vx40-conform: the host asks unit(s) " << conform::unit_list(l.profile.units)
                  << "; " << conform::unit_list(p.profile.units) << " served: no case played"
                  << std::endl;
        return 3;
    }
    l.profile.source = o.learn;
    p.profile = l.profile;
    return -1;
}

// The build this program is: "x86-64, glibc, C++11 string ABI".
std::string built_for()
{
    const std::string text = io::version_text("vx40-conform");
    const auto at = text.find("built for ");
    return at == std::string::npos ? "" : text.substr(at + 10);
}

conform::RunFacts facts_of(const Options& o, const Plan& p, const io::ServedLine& served)
{
    conform::RunFacts facts;
    facts.program = "vx40-conform " VX40_VERSION;
    facts.version = VX40_VERSION;
    facts.commit = VX40_COMMIT;
    facts.built_for = built_for();
    facts.line = served.host_path.empty() ? served.name : served.host_path;
    facts.link = served.link;
    facts.baud = o.baud;
    facts.line_rate = o.line_rate;
    facts.seed = o.seed;
    facts.reply_delay = o.reply_delay;
    facts.started = local_time();
    if (p.baseline) facts.baseline = &*p.baseline;
    return facts;
}

// The first line: what is served, how, and what runs against what.
std::string start_line(const Options& o, const Plan& p, const io::ServedLine& served,
                       const control::HttpServer* http)
{
    return "vx40-conform: serving " +
           (served.host_path.empty()
                ? "port " + served.name
                : "host side " + served.host_path +
                      (served.link.empty() ? "" : " (link " + served.link + ")")) +
           ", " + std::to_string(o.baud) + " baud 8N1" + (o.line_rate ? ", paced" : "") +
           (p.profile.units.size() > 1 ? "; units " : "; unit ") +
           conform::unit_list(p.profile.units) + "; catalogue " + p.catalogue.source + " (" +
           std::to_string(p.cases.size()) + " of " + std::to_string(p.catalogue.cases.size()) +
           " cases, sha256 " + p.catalogue.digest.substr(0, 12) + "); profile " +
           (o.learn.empty() ? p.profile.source : "learnt from the line into " + o.learn) +
           (p.profile.name.empty() || !o.learn.empty() ? "" : " (" + p.profile.name + ")") +
           "; seed " + std::to_string(o.seed) +
           (p.baseline ? "; baseline " + p.baseline->path : "") +
           (http != nullptr ? "; control: " + http->url() : "");
}

// The live page and its interface started (none without --serve).
std::unique_ptr<conform::Live> start_control(control::HttpServer* http, const Plan& p,
                                             const conform::RunFacts& facts,
                                             const std::string& started)
{
    if (http == nullptr) return nullptr;
    auto live = std::make_unique<conform::Live>(
        conform::report_json(facts, p.catalogue, p.profile, {}, {}), p.cases);
    http->start(live->routes(started), live->events(), [](const std::string& what) {
        std::cerr << ("vx40-conform: control: " + what + '\n') << std::flush;
    });
    return live;
}

int run(const Options& o, Plan& p, io::ServedLine& served, Outputs& out, control::HttpServer* http)
{
    conform::RunFacts facts = facts_of(o, p, served);
    conform::Served line(served.fd, served.name, pace_of(o, p.profile), p.profile.units, 0x21,
                         emulator::demo_scenario().ups, io::stopping);
    const std::string started = start_line(o, p, served, http);
    const std::unique_ptr<conform::Live> live = start_control(http, p, facts, started);
    std::cout << started << std::endl;
    io::catch_stop_signals();
    const auto begun = std::chrono::steady_clock::now();
    if (!o.learn.empty()) {
        const int status = learn_first(o, p, line, facts.line, out);
        if (status >= 0) {
            io::remove_link(served);
            if (http != nullptr) http->stop(std::chrono::milliseconds(1000));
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
    if (live) {
        setup.phase = [&live, &line](const std::string& what) { live->phase(what, line.now()); };
    }
    conform::Runner runner(line, setup);
    const std::vector<conform::CaseResult> results =
        run_cases(o, p, line, runner, facts, live.get());
    facts.ended = local_time();
    facts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    io::remove_link(served);
    const int status = finish(o, p, out, facts, results, line.log(), live.get());
    // The page told the run is over: the streams given a moment to send it.
    if (http != nullptr) http->stop(std::chrono::milliseconds(1000));
    return status;
}
}  // namespace

int main(int argc, char** argv)
{
    Options o;
    CLI::App app{
        "vx40-conform: the host graded from the line, a catalogue of field faults played at it",
        "vx40-conform"};
    conform::declare_options(app, o);
    app.set_version_flag("--version", io::version_text("vx40-conform"));
    Plan p;
    try {
        app.parse(argc, argv);
        if (!o.case_from.empty()) return make_case(o, conform::case_request(o));
        p = conform::plan(o);
        conform::check_control(o);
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
    std::unique_ptr<control::HttpServer> http;
    try {
        // Bound before the line and the outputs: a refused address leaves
        // every file as it was.
        if (!o.serve.empty())
            http =
                std::make_unique<control::HttpServer>(control::parse_listen(o.serve), o.token_text);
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
    return run(o, p, served, out, http.get());
}
