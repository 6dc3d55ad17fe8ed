// vx40-conform's reports: the exit status from the verdicts, the JSON
// record's header and cases, the JUnit XML's subset (counts, classnames,
// inconclusive as a failure of its own type, error, skipped, escaping).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue.h"
#include "check_kinds.h"
#include "profile.h"
#include "report.h"

namespace {

using conform::Verdict;

// The rows expect 1 whenever Fail is present, even alongside Inconclusive and Error. Without Fail,
// Inconclusive or Error gives 3. Pass and Skipped alone, or no verdicts at all, give 0.
TEST(Report, ExitStatusFromTheVerdicts)
{
    struct Row {
        std::vector<Verdict> verdicts;
        int status;
    };
    const Row rows[] = {
        {{Verdict::Pass, Verdict::Pass}, 0},
        {{Verdict::Pass, Verdict::Skipped}, 0},
        {{Verdict::Pass, Verdict::Fail}, 1},
        {{Verdict::Fail, Verdict::Inconclusive, Verdict::Error}, 1},
        {{Verdict::Pass, Verdict::Inconclusive}, 3},
        {{Verdict::Error}, 3},
        {{}, 0},
    };
    for (const Row& r : rows) {
        conform::Tally t;
        for (const Verdict v : r.verdicts) t.add(v);
        // A failure is labelled with how many verdicts its row had.
        EXPECT_EQ(conform::exit_status(t), r.status) << r.verdicts.size();
    }
}

// Builds one shared fixture of five cases, one for each verdict in catalogue order, so results[i]
// belongs to cat.cases[i].
struct Made {
    // The catalogue name holds <, >, & and ' so the JUnit output can be checked for escaping.
    conform::Catalogue cat =
        conform::parse_catalogue(R"({"catalogue": 1, "name": "a <b> & 'c'", "cases": [
        {"id": "p", "title": "passes", "checks": [{"check": "recovers"}]},
        {"id": "f", "title": "fails", "checks": [{"check": "recovers"}]},
        {"id": "i", "title": "cannot tell", "checks": [{"check": "recovers"}]},
        {"id": "e", "title": "our side failed", "checks": [{"check": "recovers"}]},
        {"id": "s", "title": "does not apply", "checks": [{"check": "recovers"}]}]})",
                                 "mine.json");
    conform::Profile profile =
        conform::parse_profile(R"({"profile": 1, "units": ["0A"]})", "p.json");
    conform::RunFacts facts;
    std::vector<conform::CaseResult> results;
    std::vector<conform::Exchange> log;
    Made()
    {
        facts.version = "1.0";
        facts.commit = "abc123";
        facts.line = "/dev/pts/7";
        facts.seconds = 12.5;
        const Verdict v[] = {Verdict::Pass, Verdict::Fail, Verdict::Inconclusive, Verdict::Error,
                             Verdict::Skipped};
        for (std::size_t i = 0; i < cat.cases.size(); ++i) {
            conform::CaseResult r;
            // r.c points into cat.cases, so that vector must not grow once the results are built,
            // or these pointers dangle.
            r.c = &cat.cases[i];
            r.verdict = v[i];
            // The Pass case gets an empty reason. The others get one with markup and quote
            // characters, e.g. case "f" gives why <f> & "so".
            r.reason = v[i] == Verdict::Pass ? "" : "why <" + cat.cases[i].id + "> & \"so\"";
            conform::Finding f;
            f.check = "recovers";
            // The skipped case's finding is recorded as Pass, so only the case verdict carries
            // Skipped.
            f.verdict = v[i] == Verdict::Skipped ? Verdict::Pass : v[i];
            f.reason = r.reason;
            f.figure = "time to recover 1.000 s";
            r.findings.push_back(f);
            // started = i and ended = i + 0.5, so case p's JUnit time reads 0.500.
            r.started = static_cast<double>(i);
            r.ended = r.started + 0.5;
            // Only case p has a capture, which is why the JSON expects a null capture for case f.
            if (i == 0) {
                r.capture = "caps/p.jsonl";
                r.capture_digest = "00ff";
            }
            results.push_back(r);
        }
    }
};

TEST(Report, TheJsonRecordSaysWhatRanOnWhatAndEachCase)
{
    const Made m;
    const Json::Value j = conform::report_json(m.facts, m.cat, m.profile, m.results, m.log);
    EXPECT_EQ(j["catalogue"]["version"].asInt(), 1);
    EXPECT_EQ(j["catalogue"]["sha256"].asString(), m.cat.digest);
    EXPECT_EQ(j["catalogue"]["source"].asString(), "mine.json");
    EXPECT_EQ(j["program"]["commit"].asString(), "abc123");
    EXPECT_EQ(j["profile"]["source"].asString(), "p.json");
    EXPECT_EQ(j["units"][0].asString(), "0A");
    // The single Fail among the five verdicts gives status 1, as in the first test's rows.
    EXPECT_EQ(j["exit_status"].asInt(), 1);
    // The one Skipped case is counted under not_applicable.
    EXPECT_EQ(j["counts"]["not_applicable"].asInt(), 1);
    ASSERT_EQ(j["cases"].size(), 5U);
    EXPECT_EQ(j["cases"][0]["capture"]["path"].asString(), "caps/p.jsonl");
    EXPECT_EQ(j["cases"][0]["capture"]["sha256"].asString(), "00ff");
    EXPECT_TRUE(j["cases"][1]["capture"].isNull());
    EXPECT_EQ(j["cases"][2]["verdict"].asString(), "inconclusive");
    EXPECT_EQ(j["cases"][1]["checks"][0]["reason"].asString(), "why <f> & \"so\"");
}

TEST(Report, JunitInTheSubsetCiServersRead)
{
    const Made m;
    const std::string x = conform::junit_xml(m.facts, m.cat, m.profile, m.results, m.log);
    // Each row pairs a text with whether it must appear. In the counts, failures="2" is the Fail
    // case plus the Inconclusive case.
    const std::pair<const char*, bool> rows[] = {
        {"tests=\"5\" failures=\"2\" errors=\"1\" skipped=\"1\"",
         true},  // inconclusive counts as a failure
        {"<testcase name=\"p\" classname=\"0A\" time=\"0.500\">", true},
        {"<failure type=\"fail\" message=\"recovers: ", false},
        {"<failure type=\"fail\" message=\"why &lt;f&gt; &amp; &quot;so&quot;\">", true},
        {"<failure type=\"inconclusive\" message=\"why &lt;i&gt;", true},
        {"<error type=\"error\" message=\"why &lt;e&gt;", true},
        {"<skipped message=\"why &lt;s&gt;", true},
        {"name=\"a &lt;b&gt; &amp; &apos;c&apos;\"", true},
        {"capture: caps/p.jsonl (sha256 00ff)", true},
        {"<b>", false},
    };
    for (const auto& [text, there] : rows) {
        // On a mismatch the whole XML is printed beside the row text.
        EXPECT_EQ(x.find(text) != std::string::npos, there) << text << "\n" << x;
    }
}

}  // namespace
