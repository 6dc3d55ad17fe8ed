// vx40-conform's learning run, its arithmetic: the figures made from the
// times the line showed, the bounds they lie in, the value chosen there,
// and the learnt profile's text read back by the one reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "learn_figures.h"
#include "profile.h"

namespace {

using conform::learn::Figure;

constexpr double kNone = std::numeric_limits<double>::infinity();

TEST(Learn, TheRoundestNumberWithinTheBounds)
{
    const struct {
        double lo;
        double hi;
        long long want;
    } rows[] = {
        {1976, 2001, 2000},                           // a whole second within
        {1240, 1254, 1250},                           // fifty
        {1226, 1236, 1230},                           // ten: no fifty within
        {1231, 1234, 1234},                           // none coarser than one
        {-14, 1, 0},                                  // below zero: zero is the roundest
        {0, 0.4, 0},        {999.5, 999.9, 1000},     // nothing whole within: the middle
        {2979, 3053, 3000}, {99990, 150000, 100000},  // the coarsest step first
        {475, 500, 500},    {176, 199, 190},          // the largest multiple within
    };
    for (const auto& r : rows) {
        EXPECT_EQ(conform::learn::roundest(r.lo, r.hi), r.want) << r.lo << " .. " << r.hi;
    }
}

// A wait the host adds is at most its shortest sample, and at least that
// less its reaction (25 ms, or the samples' spread up to 50 ms).
TEST(Learn, WaitsAndPeriodsFromTheirSamples)
{
    const struct {
        std::vector<double> seen;
        bool period;
        double lo;
        double hi;
        long long value;
    } rows[] = {
        {{1000.4, 1001.2, 1004.9}, false, 975.4, 1000.4, 1000},
        {{1003, 1040}, false, 966, 1003, 1000},         // the spread widens it
        {{1300, 1700}, false, 1250, 1300, 1300},        // ... up to twice the reaction
        {{0.4, 1.6, 0.9}, false, 0, 0.4, 0},            // never below zero
        {{207, 200.5, 204}, false, 175.5, 200.5, 200},  // the order does not matter
        {{3004, 3028, 2994}, true, 2979, 3029, 3000},   // a period: its median, either side
        {{3016, 2844, 3001}, true, 2976, 3026, 3000},   // one start read late
        {{1351, 1353}, true, 1328, 1378, 1350},
    };
    for (const auto& r : rows) {
        const Figure f =
            r.period ? conform::learn::period_figure(r.seen) : conform::learn::wait_figure(r.seen);
        EXPECT_DOUBLE_EQ(f.lo, r.lo) << r.seen[0];
        EXPECT_DOUBLE_EQ(f.hi, r.hi) << r.seen[0];
        EXPECT_EQ(f.value, r.value) << r.seen[0];
        EXPECT_EQ(f.seen.size(), r.seen.size());
    }
    EXPECT_TRUE(conform::learn::wait_figure({}).seen.empty());
}

// The time-out: below what the lost replies' waits and the late replies
// given up allow, above the latest reply taken and the shortest wait less
// the reaction.
TEST(Learn, TheTimeoutBetweenTakenAndGivenUp)
{
    const struct {
        std::vector<double> seen;
        double taken;
        double upper;
        double lo;
        double hi;
        long long value;
    } rows[] = {
        // The bench's 2 s: waits after lost replies, one reply taken 40 ms short.
        {{2006, 2010}, 1964, 2010, 1981, 2010, 2000},
        // A reply given up within the waits lowers the top.
        {{1003, 1004}, 970, 1004, 978, 1004, 1000},
        // No wait tells it (a period's host): the late replies alone.
        {{}, 1990, 2024, 1990, 2024, 2000},
        {{}, 1936, 1968, 1936, 1968, 1950},
        // The line contradicts itself (a reply taken after one given up):
        // the top stands, the bottom a reaction below it.
        {{}, 884, 762, 737, 762, 750},
        // Only a lower bound: the reply taken.
        {{}, 1500, kNone, 1500, 1500, 1500},
    };
    for (const auto& r : rows) {
        const Figure f = conform::learn::timeout_figure(r.seen, r.taken, r.upper);
        EXPECT_DOUBLE_EQ(f.lo, r.lo) << r.taken << " .. " << r.upper;
        EXPECT_DOUBLE_EQ(f.hi, r.hi) << r.taken << " .. " << r.upper;
        EXPECT_EQ(f.value, r.value) << r.taken << " .. " << r.upper;
    }
}

// A round stretched on purpose: a gap's host starts the next round a gap
// after it (the period grows), a period's host at its period (the gap shrinks).
TEST(Learn, PacedByAGapOrAPeriod)
{
    const Figure gap = conform::learn::wait_figure({1000, 1002, 1001});
    const Figure period = conform::learn::period_figure({1850, 1853, 1851});
    const struct {
        double slow_gap;
        double slow_period;
        bool by_period;
    } rows[] = {
        {1001, 2151, false},  // stretched 300 ms: the gap kept
        {701, 1851, true},    // the period kept
        {950, 2100, false},   // a gap host slowed by its scheduling is still one
    };
    for (const auto& r : rows) {
        EXPECT_EQ(conform::learn::paced_by_period(gap, period, r.slow_gap, r.slow_period),
                  r.by_period)
            << r.slow_gap << " " << r.slow_period;
    }
    EXPECT_FALSE(conform::learn::paced_by_period(Figure{}, period, 701, 1851));
}

TEST(Learn, TheNearestHypothesisAndTheChoiceSeenMost)
{
    EXPECT_EQ(conform::learn::nearest(2015, {2002, 2022}), 1U);
    EXPECT_EQ(conform::learn::nearest(2003, {2002, 2022}), 0U);
    EXPECT_EQ(conform::learn::nearest(2012, {2002, 2022}), 0U);  // the first of equals
    conform::learn::Choice c;
    EXPECT_EQ(c.word(), "");
    c.add("new_round");
    c.add("next_request");
    c.add("next_request");
    EXPECT_EQ(c.word(), "next_request");
    EXPECT_EQ(c.samples(), 3);
    c.add("new_round");
    EXPECT_EQ(c.word(), "new_round");  // of equals, the first in order
    EXPECT_EQ(conform::learn::spread_text(conform::learn::spread_entry(c)),
              "4 samples: new_round x2, next_request x2");
    Figure f = conform::learn::timeout_figure({2006, 2010}, 1964, 2010);
    f.probes = 2;
    const Json::Value e = conform::learn::spread_entry(f);
    EXPECT_EQ(conform::learn::json_line(e),
              R"({"samples": 4, "min": 1981, "max": 2010, "seen": [2006, 2010]})");
    EXPECT_EQ(conform::learn::spread_text(e),
              "within 1981 .. 2010 ms; 4 samples, seen 2006 .. 2010 ms");
}

// The learnt profile's text is read back by the one reader as it was
// made, its spread and its facts kept; a spread of another shape is refused.
TEST(Learn, TheProfileTextReadsBack)
{
    Json::Value v(Json::objectValue);
    v["learnt"]["seconds"] = 25.944;
    v["spread"]["reply_timeout_ms"] =
        conform::learn::spread_entry(conform::learn::timeout_figure({2006, 2010}, 1964, 2010));
    v["units"].append("01");
    v["request_gap_ms"] = 0;
    v["reply_timeout_ms"] = 2000;
    v["after_lost"] = "next_request";
    v["profile"] = 1;
    const std::string text = conform::learn::profile_text(v);
    EXPECT_EQ(text,
              "{\n"
              "  \"profile\": 1,\n"
              "  \"reply_timeout_ms\": 2000,\n"
              "  \"after_lost\": \"next_request\",\n"
              "  \"request_gap_ms\": 0,\n"
              "  \"units\": [\"01\"],\n"
              "  \"spread\": {\n"
              "    \"reply_timeout_ms\": {\"samples\": 2, \"min\": 1981, \"max\": 2010, "
              "\"seen\": [2006, 2010]}\n"
              "  },\n"
              "  \"learnt\": {\n"
              "    \"seconds\": 25.944\n"
              "  }\n"
              "}\n");
    const conform::Profile p = conform::parse_profile(text, "learnt.json");
    EXPECT_EQ(p.json, v);
    EXPECT_EQ(p.after_lost, conform::After::NextRequest);
    EXPECT_EQ(p.reply_timeout_ms, 2000);
    const struct {
        const char* members;
        const char* refusal;
    } bad[] = {
        {R"("spread": [])", "profile p.json: spread: an object"},
        {R"("spread": {"timeout": {"samples": 1}})", "spread.timeout: not a figure of a profile"},
        {R"("spread": {"retries": {"seen": 1}})", "spread.retries: an object with \"samples\""},
        {R"("spread": {"retries": {"samples": -1}})", "spread.retries: an object with"},
        {R"("spread": {"retries": {"samples": 1, "min": "a"}})", "spread.retries.min: a number"},
        {R"("learnt": 3)", "profile p.json: learnt: an object"},
    };
    for (const auto& b : bad) {
        try {
            conform::parse_profile(std::string(R"({"profile": 1, )") + b.members + "}", "p.json");
            ADD_FAILURE() << b.members << ": read";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.refusal), std::string::npos) << e.what();
        }
    }
}

}  // namespace
