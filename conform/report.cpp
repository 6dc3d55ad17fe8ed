/*
 * Turns a run's case results into its reports: the JSON record (report_json, one case_json a case,
 * one finding_json a check), JUnit XML for CI, and lines for a person (case_lines,
 * baseline_summary). Every excerpt is cut from the one exchange log passed in, using each
 * finding's from and to. It is laid out for a bus when the profile serves more than one unit. A
 * Tally counts the verdicts as cases are written, and that same tally gives the counts and exit
 * status, or the JUnit totals.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common.h"
#include "text.h"

namespace conform {

namespace {

// The case's unit: its own, else the profile's first.
std::string unit_of(const CaseResult& r, const Profile& p)
{
    // p.units.front() needs the profile to name at least one unit whenever the case names none.
    return protocol::hex(r.c->unit.value_or(p.units.front()));
}

Json::Value number_or_null(double v)
{
    // NaN becomes null in the record, for a figure or window side with no value; any other number
    // is rounded to six decimals, so 0.1234567 becomes 0.123457.
    return std::isnan(v) ? Json::Value() : Json::Value(std::round(v * 1e6) / 1e6);
}

// The window is written as [lo, hi], each side null where it is NaN.
Json::Value finding_json(const Finding& f, const std::vector<Exchange>& log, bool bus)
{
    Json::Value j(Json::objectValue);
    j["check"] = f.check;
    j["verdict"] = verdict_name(f.verdict);
    j["reason"] = f.reason;
    j["figure"] = f.figure;
    j["measured"] = number_or_null(f.measured);
    Json::Value window(Json::arrayValue);
    window.append(number_or_null(f.lo));
    window.append(number_or_null(f.hi));
    j["window"] = window;
    Json::Value lines(Json::arrayValue);
    for (const std::string& l : excerpt(log, f.from, f.to, bus)) lines.append(l);
    j["excerpt"] = lines;
    return j;
}

// The skipped count is written under "not_applicable".
Json::Value tally_json(const Tally& t)
{
    Json::Value j(Json::objectValue);
    j["pass"] = t.pass;
    j["fail"] = t.fail;
    j["inconclusive"] = t.inconclusive;
    j["error"] = t.error;
    j["not_applicable"] = t.skipped;
    return j;
}

// The earlier run compared with, and how many cases have each mark.
Json::Value baseline_json(const Baseline& b, const std::vector<CaseResult>& results,
                          const Catalogue& cat)
{
    Json::Value j(Json::objectValue);
    j["path"] = b.path;
    j["started"] = b.started;
    j["commit"] = b.commit;
    j["catalogue_sha256"] = b.catalogue_digest;
    j["same_catalogue"] = b.catalogue_digest == cat.digest;
    std::vector<std::string> ran;
    // Every mark starts at zero, so the record lists each one even when no case has it.
    for (const Mark m : kMarks) j["marks"][mark_name(m)] = 0;
    for (const CaseResult& r : results) {
        ran.push_back(r.c->id);
        if (r.mark) j["marks"][mark_name(*r.mark)] = j["marks"][mark_name(*r.mark)].asInt() + 1;
    }
    j["not_run"] = Json::Value(Json::arrayValue);
    // The baseline's cases that are absent from this run's ids, as not_run finds them.
    for (const std::string& id : not_run(b, ran)) j["not_run"].append(id);
    return j;
}

// Text as XML takes it in an attribute or an element: the five marks
// escaped, and a control character XML cannot hold as "?".
std::string xml(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Control characters below 0x20 other than newline and tab, the carriage return
                // included, become "?"; bytes from 0x80 up pass unchanged.
                out += (u < 0x20 && c != '\n' && c != '\t') ? '?' : c;
        }
    }
    return out;
}

std::string seconds_attr(double s)
{
    char text[32];
    // Three decimals: 2.5 seconds becomes "2.500".
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
}

// A finding for a person: a pass with its figure; any other with its
// reason (which holds the figure) and, in `details`, the excerpt.
std::string finding_lines(const Finding& f, const std::vector<Exchange>& log,
                          const std::string& indent, bool details, bool bus)
{
    // A non-pass with an empty reason falls back to its figure; when both are empty the line ends
    // at "check: verdict".
    const std::string& what = f.verdict == Verdict::Pass || f.reason.empty() ? f.figure : f.reason;
    std::string text = indent + f.check + ": " + verdict_name(f.verdict) +
                       (what.empty() ? "" : ": " + what) + "\n";
    if (f.verdict == Verdict::Pass || !details) return text;
    for (const std::string& l : excerpt(log, f.from, f.to, bus)) text += indent + "  " + l + "\n";
    return text;
}

// A non-pass's element in a testcase: what it was and why, its figures and
// its excerpt.
std::string outcome_xml(const CaseResult& r, const std::vector<Exchange>& log)
{
    // Pass adds nothing and skipped is a bare <skipped>. Error becomes <error> and fail becomes
    // <failure>, each typed by its verdict name, while inconclusive becomes <failure
    // type="inconclusive">. The body holds each finding with its excerpt, with details forced on.
    if (r.verdict == Verdict::Pass) return "";
    if (r.verdict == Verdict::Skipped)
        return "      <skipped message=\"" + xml(r.reason) + "\"/>\n";
    const bool error = r.verdict == Verdict::Error;
    const std::string tag = error ? "error" : "failure";
    const std::string type =
        r.verdict == Verdict::Inconclusive ? "inconclusive" : verdict_name(r.verdict);
    std::string body;
    for (const Finding& f : r.findings) body += finding_lines(f, log, "", true, r.bus);
    return "      <" + tag + " type=\"" + type + "\" message=\"" + xml(r.reason) + "\">" +
           xml(body) + "</" + tag + ">\n";
}

}  // namespace

// One counter a verdict, so total() is the number of verdicts added.
void Tally::add(Verdict v)
{
    switch (v) {
        case Verdict::Pass:
            ++pass;
            break;
        case Verdict::Fail:
            ++fail;
            break;
        case Verdict::Inconclusive:
            ++inconclusive;
            break;
        case Verdict::Error:
            ++error;
            break;
        case Verdict::Skipped:
            ++skipped;
            break;
    }
}

// A fail outweighs everything else: one fail beside errors gives 1. Only passes and skips give 0;
// status 2 is not decided here.
int exit_status(const Tally& t)
{
    if (t.fail > 0) return 1;
    if (t.inconclusive > 0 || t.error > 0) return 3;
    return 0;
}

// seconds is ended minus started. capture is null when there is no capture path, otherwise its
// path and digest. bus is taken to mean that the profile names more than one unit.
Json::Value case_json(const CaseResult& r, const Profile& p, const std::vector<Exchange>& log)
{
    Json::Value j(Json::objectValue);
    j["id"] = r.c->id;
    j["title"] = r.c->title;
    j["unit"] = unit_of(r, p);
    j["verdict"] = verdict_name(r.verdict);
    j["reason"] = r.reason;
    j["stimulus"] = r.stimulus;
    j["started_s"] = number_or_null(r.started);
    j["seconds"] = number_or_null(r.ended - r.started);
    j["time_to_recover_s"] =
        r.recover_s ? Json::Value(number_or_null(*r.recover_s)) : Json::Value();
    j["rounds"] = static_cast<Json::Int64>(r.rounds);
    Json::Value checks(Json::arrayValue);
    for (const Finding& f : r.findings) checks.append(finding_json(f, log, p.units.size() > 1));
    j["checks"] = checks;
    if (r.capture.empty()) {
        j["capture"] = Json::Value();
    } else {
        j["capture"]["path"] = r.capture;
        j["capture"]["sha256"] = r.capture_digest;
    }
    j["baseline"] = r.mark ? Json::Value(mark_name(*r.mark)) : Json::Value();
    return j;
}

// profile is the profile's own JSON copied, with its source added. The counts and exit_status come
// from the tally filled as the cases are appended, so they always agree with cases.
Json::Value report_json(const RunFacts& facts, const Catalogue& cat, const Profile& profile,
                        const std::vector<CaseResult>& results, const std::vector<Exchange>& log)
{
    Json::Value j(Json::objectValue);
    j["report"] = 1;
    j["program"]["name"] = "vx40-conform";
    j["program"]["version"] = facts.version;
    j["program"]["commit"] = facts.commit;
    j["program"]["built_for"] = facts.built_for;
    j["catalogue"]["version"] = cat.version;
    j["catalogue"]["name"] = cat.name;
    j["catalogue"]["source"] = cat.source;
    j["catalogue"]["sha256"] = cat.digest;
    j["profile"] = profile.json;
    j["profile"]["source"] = profile.source;
    j["line"]["port"] = facts.line;
    j["line"]["link"] = facts.link;
    j["line"]["baud"] = facts.baud;
    j["line"]["line_rate"] = facts.line_rate;
    j["line"]["reply_delay_ms"] = facts.reply_delay;
    j["seed"] = facts.seed;
    Json::Value units(Json::arrayValue);
    for (const std::uint8_t u : profile.units) units.append(protocol::hex(u));
    j["units"] = units;
    j["started"] = facts.started;
    j["ended"] = facts.ended;
    j["seconds"] = number_or_null(facts.seconds);
    j["stopped"] = facts.stopped;
    Tally t;
    Json::Value cases(Json::arrayValue);
    for (const CaseResult& r : results) {
        t.add(r.verdict);
        cases.append(case_json(r, profile, log));
    }
    j["counts"] = tally_json(t);
    j["exit_status"] = exit_status(t);
    j["cases"] = cases;
    j["baseline"] =
        facts.baseline == nullptr ? Json::Value() : baseline_json(*facts.baseline, results, cat);
    return j;
}

// JUnit's failures count fail and inconclusive together, since both are written as <failure>;
// tests counts every case, skips included. The same counts string goes on both <testsuites> and
// <testsuite>.
std::string junit_xml(const RunFacts& facts, const Catalogue& cat, const Profile& profile,
                      const std::vector<CaseResult>& results, const std::vector<Exchange>& log)
{
    Tally t;
    std::string cases;
    for (const CaseResult& r : results) {
        t.add(r.verdict);
        cases += "    <testcase name=\"" + xml(r.c->id) + "\" classname=\"" + unit_of(r, profile) +
                 "\" time=\"" + seconds_attr(r.ended - r.started) + "\">\n" + outcome_xml(r, log);
        // system-out keeps what the outcome element leaves out for a pass: the title, the
        // stimulus, every check's figure, the capture and the mark.
        std::string out = r.c->title + "\nstimulus: " + r.stimulus + "\n";
        for (const Finding& f : r.findings) out += f.check + ": " + f.figure + "\n";
        if (!r.capture.empty())
            out += "capture: " + r.capture + " (sha256 " + r.capture_digest + ")\n";
        if (r.mark) out += std::string("baseline: ") + mark_name(*r.mark) + "\n";
        cases += "      <system-out>" + xml(out) + "</system-out>\n    </testcase>\n";
    }
    const std::string counts = " tests=\"" + std::to_string(t.total()) + "\" failures=\"" +
                               std::to_string(t.fail + t.inconclusive) + "\" errors=\"" +
                               std::to_string(t.error) + "\" skipped=\"" +
                               std::to_string(t.skipped) + "\" time=\"" +
                               seconds_attr(facts.seconds) + "\"";
    std::string props;
    const auto prop = [&props](const std::string& name, const std::string& value) {
        props += "      <property name=\"" + xml(name) + "\" value=\"" + xml(value) + "\"/>\n";
    };
    prop("catalogue",
         cat.source + " (version " + std::to_string(cat.version) + ", sha256 " + cat.digest + ")");
    prop("profile", profile.source + (profile.name.empty() ? "" : " (" + profile.name + ")"));
    prop("program", facts.program + " (commit " + facts.commit + ")");
    prop("line", facts.line + ", " + std::to_string(facts.baud) + " baud");
    prop("seed", std::to_string(facts.seed));
    if (facts.baseline != nullptr) prop("baseline", facts.baseline->path);
    // The suite takes the catalogue's name, or its source when the name is empty.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"vx40-conform\"" +
           counts + ">\n  <testsuite name=\"" + xml(cat.name.empty() ? cat.source : cat.name) +
           "\"" + counts + " timestamp=\"" + xml(facts.started) + "\">\n    <properties>\n" +
           props + "    </properties>\n" + cases + "  </testsuite>\n</testsuites>\n";
}

std::string case_lines(const CaseResult& r, const std::vector<Exchange>& log, bool details)
{
    char head[200];
    // Against a baseline, the case's mark between its verdict and its time.
    const std::string mark = r.mark ? std::string(mark_name(*r.mark)) + " " : "";
    // Fixed columns: the id is padded to 26, the verdict to 14, and the mark with its trailing
    // space to 14. With no mark the width is 0, so nothing is added. Seconds follow to one decimal
    // in 7 places.
    std::snprintf(head, sizeof head, "%-26s %-14s %-*s%7.1f s  ", r.c->id.c_str(),
                  verdict_name(r.verdict), r.mark ? 14 : 0, mark.c_str(), r.ended - r.started);
    // On a bus, the unit the stimulus falls on first.
    const std::string unit = r.bus ? "unit " + protocol::hex(r.unit) : "";
    // The ": " goes in only when there is both a unit and a stimulus.
    const char* between = unit.empty() || r.stimulus.empty() ? "" : ": ";
    std::string text = head + unit + between + r.stimulus + "\n";
    for (const Finding& f : r.findings) text += finding_lines(f, log, "    ", details, r.bus);
    // A case with no findings shows its reason on a line of its own, if it has one.
    if (r.findings.empty() && !r.reason.empty()) text += "    " + r.reason + "\n";
    return text;
}

std::string baseline_summary(const Baseline& b, const std::vector<CaseResult>& results)
{
    std::string text =
        "against " + b.path + (b.started.empty() ? "" : " (begun " + b.started + ")") + ":";
    std::vector<std::string> ran;
    for (const CaseResult& r : results) ran.push_back(r.c->id);
    const char* sep = " ";
    // Each mark is listed in kMarks order with its count, zeros included: " 3 still passing, 0
    // newly failing".
    for (const Mark m : kMarks) {
        const auto n = std::count_if(results.begin(), results.end(),
                                     [m](const CaseResult& r) { return r.mark == m; });
        text += sep + std::to_string(n) + " " + mark_name(m);
        sep = ", ";
    }
    std::string gone;
    for (const std::string& id : not_run(b, ran)) gone += (gone.empty() ? "" : ", ") + id;
    return text + (gone.empty() ? "" : "; not run now: " + gone);
}

}  // namespace conform
