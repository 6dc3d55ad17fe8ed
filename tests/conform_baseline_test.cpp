// vx40-conform --baseline: an earlier run's record read back (each bad one
// refused naming its file and field), each case marked by its verdicts then
// and now, the marks in the record, the JUnit file and the lines for a
// person. The earlier records are made by the record's own writer.
#include <gtest/gtest.h>

#include <json/writer.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "baseline.h"
#include "catalogue.h"
#include "profile.h"
#include "report.h"

namespace {

using conform::Mark;
using conform::Verdict;
constexpr auto P = Verdict::Pass;
constexpr auto F = Verdict::Fail;
constexpr auto I = Verdict::Inconclusive;
constexpr auto E = Verdict::Error;
constexpr auto S = Verdict::Skipped;

// A catalogue of the ids given, each case one check.
conform::Catalogue catalogue_of(const std::vector<std::string>& ids)
{
    // A comma goes before every case except the first, so ids {"a", "b"} give two case objects
    // with one comma between them, and an empty list gives "cases": [].
    std::string cases;
    for (const std::string& id : ids) {
        cases += std::string(cases.empty() ? "" : ",") + R"({"id": ")" + id +
                 R"(", "title": "t", "checks": [{"check": "recovers"}]})";
    }
    // The text is parsed straight from memory. "cat.json" is only the file name handed to
    // parse_catalogue along with it.
    return conform::parse_catalogue(R"({"catalogue": 1, "cases": [)" + cases + "]}", "cat.json");
}

// A run's results: case i of `cat` with verdict `v[i]`.
std::vector<conform::CaseResult> results_of(const conform::Catalogue& cat,
                                            const std::vector<Verdict>& v)
{
    // Each r.c points into cat.cases, so cat must outlive the results and v must not be longer
    // than cat.cases. Passing fewer verdicts gives fewer results, as the run with a single verdict
    // further down does.
    std::vector<conform::CaseResult> results;
    for (std::size_t i = 0; i < v.size(); ++i) {
        conform::CaseResult r;
        r.c = &cat.cases[i];
        r.verdict = v[i];
        // Any verdict other than pass gets the reason "why", since a non-passing result carries a
        // reason.
        r.reason = v[i] == P ? "" : "why";
        results.push_back(r);
    }
    return results;
}

// The record an earlier run wrote, as text.
std::string record_text(const conform::Catalogue& cat, const std::vector<Verdict>& v)
{
    // The commit and start are fixed values so the second test can compare them with what
    // parse_baseline reads back.
    conform::RunFacts facts;
    facts.commit = "0123456789ab";
    facts.started = "2024-05-01T10:00:00+0000";
    const conform::Profile profile = conform::default_profile();
    // report_json builds the record, and the JSON stream writer turns it into two-space-indented
    // text. Parsing that text tests parse_baseline against the record's own writer rather than
    // hand-written JSON.
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    return Json::writeString(w, conform::report_json(facts, cat, profile, results_of(cat, v), {}));
}

TEST(Baseline, EachCaseMarkedByItsVerdictThenAndNow)
{
    struct Row {
        std::optional<Verdict> then;  // none: not in the earlier run
        Verdict now;
        Mark mark;
    };
    // Each row reads then, now, mark. A pass turning into fail, inconclusive or error is newly
    // failing. Skipped now is not judged whatever came before. Skipped before counts like absent,
    // so a judged verdict now is new.
    const Row rows[] = {
        {P, P, Mark::StillPassing}, {P, F, Mark::NewlyFailing}, {P, I, Mark::NewlyFailing},
        {P, E, Mark::NewlyFailing}, {F, P, Mark::Fixed},        {I, P, Mark::Fixed},
        {E, P, Mark::Fixed},        {F, F, Mark::StillFailing}, {E, F, Mark::StillFailing},
        {F, I, Mark::StillFailing}, {{}, P, Mark::New},         {{}, F, Mark::New},
        {S, P, Mark::New},          {S, I, Mark::New},          {P, S, Mark::NotJudged},
        {F, S, Mark::NotJudged},    {{}, S, Mark::NotJudged},   {S, S, Mark::NotJudged},
    };
    for (const Row& row : rows) {
        // The case under test is "c", placed after a case "other" that always passes.
        const conform::Catalogue then_cat = catalogue_of({"other", "c"});
        // When row.then is empty, c still goes into the record as a pass. The lookup below then
        // asks for "absent", an id the record lacks.
        const std::vector<Verdict> then = {P, row.then.value_or(P)};
        const conform::Baseline b =
            conform::parse_baseline(record_text(then_cat, then), "old.json");
        const Mark got = conform::mark_of(b, row.then ? "c" : "absent", row.now);
        // Comparing mark names rather than enum values makes a failure print readable text, and
        // the streamed message names the then and now verdicts.
        EXPECT_EQ(conform::mark_name(got), std::string(conform::mark_name(row.mark)))
            << (row.then ? conform::verdict_name(*row.then) : "none") << " -> "
            << conform::verdict_name(row.now);
    }
}

TEST(Baseline, TheMarksInTheRecordTheJunitFileAndTheLines)
{
    const conform::Catalogue old_cat = catalogue_of({"a", "b", "c", "d", "e"});
    // The old run records a, b, c, d and e with verdicts P, P, F, I, P.
    const conform::Baseline b =
        conform::parse_baseline(record_text(old_cat, {P, P, F, I, P}), "old.json");
    EXPECT_EQ(b.commit, "0123456789ab");
    EXPECT_EQ(b.started, "2024-05-01T10:00:00+0000");
    EXPECT_EQ(b.catalogue_digest, old_cat.digest);
    // Now: a still passes, b fails, c passes, d still cannot be decided, f is
    // new; e is not run.
    const conform::Catalogue cat = catalogue_of({"a", "b", "c", "d", "f"});
    std::vector<conform::CaseResult> results = results_of(cat, {P, F, P, I, F});
    // Marks are set on each result before report_json, which writes r.mark as each case's
    // "baseline".
    for (conform::CaseResult& r : results) r.mark = conform::mark_of(b, r.c->id, r.verdict);
    conform::RunFacts facts;
    // facts keeps a pointer, so b must outlive every report built from facts.
    facts.baseline = &b;
    const conform::Profile profile = conform::default_profile();
    const Json::Value j = conform::report_json(facts, cat, profile, results, {});
    const char* const marks[] = {"still passing", "newly failing", "fixed", "still failing", "new"};
    for (Json::ArrayIndex i = 0; i < 5; ++i)
        EXPECT_EQ(j["cases"][i]["baseline"].asString(), marks[i]);
    EXPECT_EQ(j["baseline"]["path"].asString(), "old.json");
    // The case ids differ, so the two catalogues are not the same.
    EXPECT_FALSE(j["baseline"]["same_catalogue"].asBool());
    // e is in the old record but not in this run, so it is listed here and counted under no mark.
    EXPECT_EQ(j["baseline"]["not_run"].size(), 1U);
    EXPECT_EQ(j["baseline"]["not_run"][0].asString(), "e");
    for (const char* m : marks) EXPECT_EQ(j["baseline"]["marks"][m].asInt(), 1) << m;
    EXPECT_EQ(j["baseline"]["marks"]["not judged"].asInt(), 0);
    // Without a baseline: no mark, the header's null.
    conform::RunFacts plain;
    // A default RunFacts has no baseline, so neither the header nor any case gets a baseline
    // entry.
    const Json::Value none = conform::report_json(plain, cat, profile, results_of(cat, {P}), {});
    EXPECT_TRUE(none["baseline"].isNull());
    EXPECT_TRUE(none["cases"][0]["baseline"].isNull());

    // The JUnit output puts the mark in the failing case's text and records the baseline path as a
    // property.
    const std::string x = conform::junit_xml(facts, cat, profile, results, {});
    EXPECT_NE(x.find("baseline: newly failing"), std::string::npos) << x;
    EXPECT_NE(x.find("<property name=\"baseline\" value=\"old.json\"/>"), std::string::npos);
    // With true as the last argument, the line pads the verdict into a column and then adds the
    // mark.
    EXPECT_NE(conform::case_lines(results[1], {}, true).find(" fail           newly failing "),
              std::string::npos)
        << conform::case_lines(results[1], {}, true);
    // The summary counts all six marks, zeros included, then lists the cases not run now.
    EXPECT_EQ(conform::baseline_summary(b, results),
              "against old.json (begun 2024-05-01T10:00:00+0000): 1 still passing, 1 newly "
              "failing, 1 fixed, 1 still failing, 1 new, 0 not judged; not run now: e");
}

TEST(Baseline, ABadRecordIsRefusedNamingItsFileAndField)
{
    // Each row pairs a record text with a piece its error message must contain. The message starts
    // "--baseline old.json", then gives a field path such as cases[1].id. Text that is not valid
    // JSON instead gets the file name followed by a line number.
    const std::pair<const char*, const char*> rows[] = {
        {"{\"report\": 1,", "--baseline old.json:1:"},
        {"[]", "--baseline old.json: (the whole): not a JSON object"},
        {R"({"cases": []})", "--baseline old.json: report: "},
        {R"({"report": 2, "cases": []})", "--baseline old.json: report: "},
        {R"({"report": 1})", "--baseline old.json: cases: "},
        {R"({"report": 1, "cases": {}})", "--baseline old.json: cases: "},
        {R"({"report": 1, "cases": [3]})", "cases[0]: not an object"},
        {R"({"report": 1, "cases": [{"verdict": "pass"}]})", "cases[0].id: "},
        {R"({"report": 1, "cases": [{"id": "", "verdict": "pass"}]})", "cases[0].id: "},
        {R"({"report": 1, "cases": [{"id": "a"}]})", "cases[0].verdict: "},
        {R"({"report": 1, "cases": [{"id": "a", "verdict": "passed"}]})",
         "cases[0].verdict: \"passed\" is not a verdict (pass, fail, inconclusive, error, not "
         "applicable)"},
        {R"({"report": 1, "cases": [{"id": "a", "verdict": "pass"}, {"id": "a", "verdict": "fail"}]})",
         "cases[1].id: \"a\" is there twice"},
        {R"({"report": 1, "started": 5, "cases": []})", "--baseline old.json: started: not a text"},
        {R"({"report": 1, "program": {"commit": 1}, "cases": []})", "program.commit: not a text"},
        {R"({"report": 1, "catalogue": {"sha256": []}, "cases": []})", "catalogue.sha256: "},
    };
    for (const auto& [text, says] : rows) {
        // A record that parses without throwing fails the test with its text.
        try {
            conform::parse_baseline(text, "old.json");
            ADD_FAILURE() << "taken: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << text << "\n"
                                                                           << e.what();
        }
    }
    // The inner try checks the message and then rethrows. Without the rethrow, EXPECT_THROW would
    // see no exception and fail.
    EXPECT_THROW(
        {
            try {
                // read_baseline reads the path from disk, so a missing file is refused with
                // "cannot read".
                conform::read_baseline("/nonexistent/old.json");
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(
                    std::string(e.what()).find("--baseline /nonexistent/old.json: cannot read"),
                    std::string::npos)
                    << e.what();
                throw;
            }
        },
        std::invalid_argument);
}

}  // namespace
