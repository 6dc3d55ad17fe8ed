// vx40-conform's inputs: the catalogue and the profile read as data, each
// fault named with its file, its case and its field; the built-in ones;
// the digests the reports give.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "catalogue.h"
#include "common.h"
#include "digest.h"
#include "profile.h"

namespace {

using conform::Stimulus;

// Returns the message of the std::invalid_argument that parse_catalogue throws for text read as
// "t.json", or an empty string when the text is accepted. Every expected message below is
// non-empty, so an accepted catalogue can never contain it and the row fails.
std::string refusal_of_catalogue(const std::string& text)
{
    try {
        conform::parse_catalogue(text, "t.json");
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// A catalogue of one case whose members are `members`.
std::string one_case(const std::string& members)
{
    // Builds a version 1 catalogue with one case, id "c-1" and title "a case", and splices members
    // in after the title. Members must therefore be one or more JSON members with no leading
    // comma; one_case(kChecks) gives a whole, valid case.
    return R"({"catalogue": 1, "cases": [{"id": "c-1", "title": "a case", )" + members + "}]}";
}

// The smallest checks list the parser takes: one "recovers" row with no parameters. Rows that test
// another field append to it, so that the field under test is the only fault.
const std::string kChecks = R"("checks": [{"check": "recovers"}])";

// One refused catalogue. name labels a failure, text is the whole input, and says is a substring
// the message must contain.
struct Refused {
    const char* name;
    std::string text;
    const char* says;  // the whole message names the file, the case and the field
};

// Each message is matched by substring, so a row may give only its tail, or only a position such
// as "t.json:1:" for a syntax fault.
TEST(Catalogue, EachFaultIsNamedWithItsFileCaseAndField)
{
    // A case whose id is unusable is named by its 1-based position ("case #1"); once the id is
    // valid, it is named by the id. Check rows are indexed from zero, as checks[0]. A short of 14
    // is refused for request 43, while a short of 20 is read for request 41 in the next test, so
    // the bound on short depends on the request.
    const Refused rows[] = {
        {"syntax", "{\"catalogue\": 1,", "t.json:1:"},
        {"version", R"({"catalogue": 3, "cases": []})",
         "catalogue t.json: catalogue: the format's version, 1 or 2 (this program reads 1 and 2)"},
        {"unknown top key", R"({"catalogue": 1, "cases": [], "extra": 1})",
         "catalogue t.json: extra: not a field here"},
        {"no cases", R"({"catalogue": 1, "cases": []})",
         "catalogue t.json: cases: a list of cases"},
        {"bad id", R"({"catalogue": 1, "cases": [{"id": "Lost 46", "title": "x"}]})",
         "catalogue t.json: case #1: id: 1..40 of a-z, 0-9 and -"},
        {"no title", R"({"catalogue": 1, "cases": [{"id": "a", )" + kChecks + "}]}",
         "case a: title: a text"},
        {"unknown case key", one_case(kChecks + R"(, "stimulu": {})"),
         "case c-1: stimulu: not a field here"},
        {"no checks", one_case(R"("checks": [])"), "case c-1: checks: a list of check rows"},
        {"unknown check", one_case(R"("checks": [{"check": "recover"}])"),
         "case c-1: checks[0].check: \"recover\" is none of next_request"},
        {"bad parameter", one_case(R"("checks": [{"check": "recovers", "clean_rounds": 0}])"),
         "case c-1: checks[0].clean_rounds: a whole number 1..10"},
        {"foreign parameter", one_case(R"("checks": [{"check": "repeats", "rounds": 2}])"),
         "case c-1: checks[0].rounds: not a parameter of repeats"},
        {"missing parameter", one_case(R"("checks": [{"check": "next_request"}])"),
         "case c-1: checks[0].after: needed"},
        {"bad word", one_case(R"("checks": [{"check": "next_request", "after": "late"}])"),
         "case c-1: checks[0].after: one of lost|refused|accepted"},
        {"two stimuli",
         one_case(kChecks + R"(, "stimulus": {"request": "41", "fault": "drop", "short": 2})"),
         "case c-1: stimulus: one of fault, short, echo, silent, state or replies"},
        {"bad request", one_case(kChecks + R"(, "stimulus": {"request": "47", "fault": "drop"})"),
         "case c-1: stimulus.request: 41, 43, 44 or 46"},
        {"bad fault", one_case(kChecks + R"(, "stimulus": {"request": "41", "fault": "dropp"})"),
         "case c-1: stimulus.fault: \"dropp\" is not a fault"},
        {"fault out of range",
         one_case(kChecks + R"(, "stimulus": {"request": "41", "fault": "rtn=0"})"),
         "case c-1: stimulus.fault: \"rtn=0\" is not a fault"},
        {"short too long", one_case(kChecks + R"(, "stimulus": {"request": "43", "short": 14})"),
         "case c-1: stimulus.short: a whole number 0..13"},
        {"silent of nothing", one_case(kChecks + R"(, "stimulus": {"silent": {}})"),
         "case c-1: stimulus.silent: give seconds, at_least_cycles or both"},
        {"state unknown",
         one_case(
             kChecks +
             R"(, "stimulus": {"state": {"inverterr": "fault"}, "then": {"inverter": "normal"}})"),
         "case c-1: stimulus.state.inverterr: "},
        {"state not cleared",
         one_case(kChecks + R"(, "stimulus": {"state": {"inverter": "fault"}})"),
         "case c-1: stimulus.then: an object of names and states"},
        {"needs", one_case(kChecks + R"(, "needs": "rs485")"), "case c-1: needs: \"echo\""},
        {"needs a text", one_case(kChecks + R"(, "needs": 2)"), "case c-1: needs: \"echo\""},
        {"unit", one_case(kChecks + R"(, "unit": "1F0")"), "case c-1: unit: an address"},
        {"unit a number", one_case(kChecks + R"(, "unit": 2)"), "case c-1: unit: an address"},
        {"window", one_case(kChecks + R"(, "window": {"cycles": 0})"),
         "case c-1: window.cycles: a whole number 1..1000"},
        {"precondition", one_case(kChecks + R"(, "precondition": {"clean_rounds": 11})"),
         "case c-1: precondition.clean_rounds: a whole number 0..10"},
        {"twice",
         R"({"catalogue": 1, "cases": [{"id": "a", "title": "x", )" + kChecks +
             R"(}, {"id": "a", "title": "y", )" + kChecks + "}]}",
         "case a: id: given to two cases"},
    };
    // Each row is parsed alone, so a row's fault cannot hide behind an earlier one.
    for (const Refused& r : rows) {
        const std::string said = refusal_of_catalogue(r.text);
        EXPECT_NE(said.find(r.says), std::string::npos) << r.name << ": " << said;
    }
}

// Each stimulus is set into a one-case catalogue, and its kind and one-line summary are read back
// from the first case.
TEST(Catalogue, StimuliAreReadAsVx40UpsTakesThem)
{
    struct Read {
        const char* stimulus;
        Stimulus::Kind kind;
        const char* text;
    };
    // A fault's summary is the request followed by the fault text as given. A short becomes
    // "short=N", an echo becomes "echoed", and silent and state stimuli get their own wording.
    const Read rows[] = {
        {R"({"request": "46", "fault": "drop"})", Stimulus::Kind::Fault, "46 drop"},
        {R"({"request": "44", "fault": "rtn=4 rtn_info"})", Stimulus::Kind::Fault,
         "44 rtn=4 rtn_info"},
        {R"({"request": "43", "fault": "late"})", Stimulus::Kind::Fault, "43 late"},
        {R"({"request": "41", "short": 20})", Stimulus::Kind::Short, "41 short=20"},
        {R"({"request": "41", "echo": true})", Stimulus::Kind::Echo, "41 echoed"},
        {R"({"silent": {"seconds": 30, "at_least_cycles": 3}})", Stimulus::Kind::Silent,
         "silent 30 s, at least 3 cycles"},
        {R"({"state": {"inverter": "fault"}, "rounds": 2, "then": {"inverter": "normal"}})",
         Stimulus::Kind::State, "state for 2 round(s), then cleared"},
    };
    for (const Read& r : rows) {
        const auto cat =
            conform::parse_catalogue(one_case(kChecks + ", \"stimulus\": " + r.stimulus), "t.json");
        const Stimulus& s = cat.cases.at(0).stimulus;
        EXPECT_EQ(s.kind, r.kind) << r.stimulus;
        EXPECT_EQ(s.text, r.text) << r.stimulus;
    }
    // A dropped reply is held with no wire fault at all. A late fault with a time sets both the
    // late flag and the fault's late_ms.
    const auto drop = conform::parse_catalogue(
        one_case(kChecks + R"(, "stimulus": {"request": "46", "fault": "drop"})"), "t");
    EXPECT_FALSE(drop.cases[0].stimulus.fault.has_value());  // a dropped reply: no wire fault
    const auto late = conform::parse_catalogue(
        one_case(kChecks + R"(, "stimulus": {"request": "43", "fault": "late=3000"})"), "t");
    // ASSERT stops the test here, so the dereference two lines down only runs when a fault is
    // present.
    ASSERT_TRUE(late.cases[0].stimulus.fault.has_value());
    EXPECT_TRUE(late.cases[0].stimulus.late);
    EXPECT_EQ(late.cases[0].stimulus.fault->late_ms, 3000);
}

// The built-in catalogue's digest must equal the SHA-256 of default-catalogue.json in the source
// tree, so the embedded text and that file have to stay byte-identical.
TEST(Catalogue, TheBuiltInOneHoldsTheFieldFaultsAndIsTheFileInTheTree)
{
    const conform::Catalogue cat = conform::default_catalogue();
    EXPECT_EQ(cat.version, 1);
    EXPECT_EQ(cat.source, "built-in");
    EXPECT_EQ(cat.digest,
              io::sha256_hex(conform::read_whole(VX40_CONFORM_DIR "/default-catalogue.json")));
    // The ids and kinds are gathered into sets, and every case must carry at least one check.
    std::set<std::string> ids;
    std::set<Stimulus::Kind> kinds;
    for (const conform::Case& c : cat.cases) {
        ids.insert(c.id);
        kinds.insert(c.stimulus.kind);
        EXPECT_FALSE(c.checks.empty()) << c.id;
    }
    // A set's count is 0 or 1, so this loop checks that each named case is present; it does not
    // check for duplicates.
    for (const char* id :
         {"lost-41", "lost-43", "lost-44", "lost-46", "late-46", "chksum-44", "lchksum-43",
          "short-41", "wrong-adr", "noise-before-reply", "cut-reply", "rtn-error", "silent-30s",
          "echo", "alarm-raised-and-cleared", "healthy", "unit-lost-from-bus"}) {
        EXPECT_EQ(ids.count(id), 1U) << id;
    }
    // Six distinct kinds across the built-in cases: none, fault, short, echo, silent and state.
    EXPECT_EQ(kinds.size(), 6U);  // none, fault, short, echo, silent, state
    EXPECT_EQ(cat.find("echo")->needs, "echo");
    EXPECT_EQ(cat.find("unit-lost-from-bus")->needs, "bus");
    // The stimulus falls on the profile's first unit unless a case names one.
    for (const conform::Case& c : cat.cases) EXPECT_FALSE(c.unit.has_value()) << c.id;
    // A unit written as hex text "02" is read as the byte 0x02; the built-in cases above name
    // none.
    const conform::Catalogue on_02 =
        conform::parse_catalogue(one_case(kChecks + R"(, "unit": "02", "needs": "bus")"), "t");
    EXPECT_EQ(on_02.cases[0].unit, std::optional<std::uint8_t>(0x02));
    EXPECT_EQ(cat.find("lost-46")->clean_after, 2);  // the recovery's clean rounds are waited for
}

// The members are appended right after "profile": 1, so each must begin with a comma. An empty
// string gives the smallest valid profile.
std::string refusal_of_profile(const std::string& members)
{
    try {
        conform::parse_profile("{\"profile\": 1" + members + "}", "p.json");
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

// Each pair is the profile members and a substring of the message they must draw, naming the file,
// the field and the rule broken.
TEST(Profile, EachFaultIsNamedWithItsFileAndField)
{
    const std::pair<const char*, const char*> rows[] = {
        {R"(, "reply_timeout_ms": 0)",
         "profile p.json: reply_timeout_ms: a whole number 1..600000"},
        {R"(, "reply_timeout_ms": 1.5)", "profile p.json: reply_timeout_ms: a whole number"},
        {R"(, "retries": 11)", "profile p.json: retries: a whole number 0..10"},
        {R"(, "after_lost": "as_lost")",
         "profile p.json: after_lost: one of new_round, next_request"},
        {R"(, "after_refused": "retry")",
         "profile p.json: after_refused: one of new_round, next_request, as_lost"},
        {R"(, "units": [])", "profile p.json: units: a list of addresses in hex"},
        {R"(, "units": ["01", "1"])", "profile p.json: units[1]: a second unit at 1"},
        {R"(, "units": ["100"])", "profile p.json: units[0]: an address"},
        {R"(, "margins": {"late_ms": -1})",
         "profile p.json: margins.late_ms: a whole number 0..60000"},
        {R"(, "margins": {"slack": 1})", "profile p.json: margins.slack: unknown"},
        {R"(, "echo": "yes")", "profile p.json: echo: true or false"},
        {R"(, "timeout": 2000)", "profile p.json: timeout: not a field of a profile"},
    };
    for (const auto& [members, says] : rows) {
        const std::string said = refusal_of_profile(members);
        EXPECT_NE(said.find(says), std::string::npos) << members << ": " << said;
    }
    // Version 2 is refused as a profile even though the catalogue reader takes 2. If it is read,
    // ADD_FAILURE records that.
    try {
        conform::parse_profile(R"({"profile": 2})", "p.json");
        ADD_FAILURE() << "version 2 taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("profile p.json: profile: the format's version, 1"),
                  std::string::npos);
    }
}

// The defaults checked here are a 2000 ms reply time-out, no retries, a new round after a lost or
// refused reply, a 1000 ms gap between rounds, and one unit at 0x01.
TEST(Profile, TheBuiltInOneIsTheBenchsOwnBehaviour)
{
    const conform::Profile p = conform::default_profile();
    EXPECT_EQ(p.reply_timeout_ms, 2000);  // vx40-bench --timeout's default
    EXPECT_EQ(p.retries, 0);
    EXPECT_EQ(p.after_lost, conform::After::NewRound);
    EXPECT_EQ(p.after_refused, conform::After::NewRound);
    EXPECT_EQ(p.round_gap_ms, 1000);  // --interval's default
    EXPECT_EQ(p.request_gap_ms, 0);
    ASSERT_EQ(p.units.size(), 1U);
    EXPECT_EQ(p.units[0], 0x01);
    // A round at 4800 baud is 406 characters, 0.846 s (docs/bench.md).
    EXPECT_EQ(conform::round_chars(), 406U);
    // 845.8 ms equals 406 × 10 / 4800 seconds for a round of 406 characters at 4800 baud.
    EXPECT_NEAR(conform::chars_ms(conform::round_chars(), 4800), 845.8, 0.1);
    // With no round period set, a cycle is the round's characters, plus the 1000 ms round gap,
    // plus the profile's late margin.
    EXPECT_NEAR(conform::cycle_ms(p, 4800), 845.8 + 1000 + p.late_ms, 0.1);
    // lost_ms grows with retries: 2000 ms with none, and 2000 × (1 + 2) = 6000 ms with two, as the
    // next profile shows.
    EXPECT_DOUBLE_EQ(conform::lost_ms(p), 2000);
    const conform::Profile two =
        conform::parse_profile(R"({"profile": 1, "retries": 2, "round_period_ms": 5000})", "p");
    EXPECT_DOUBLE_EQ(conform::lost_ms(two), 6000);
    // A 5000 ms period is longer than 845.8 + 1000 ms, so the period takes the place of characters
    // plus gap.
    EXPECT_NEAR(conform::cycle_ms(two, 4800), 5000 + two.late_ms, 0.1);  // the period, when longer
    // A bus of three: every unit's part of the round, then the gap.
    const conform::Profile bus =
        conform::parse_profile(R"({"profile": 1, "units": ["01", "02", "03"]})", "p");
    // Each of three units gets a part of 845.8 ms, the same as the whole round of a single unit.
    // The cycle is then three parts, plus the gap, plus the late margin.
    EXPECT_NEAR(conform::part_ms(bus, 4800), 845.8, 0.1);
    EXPECT_NEAR(conform::cycle_ms(bus, 4800), 3 * conform::part_ms(bus, 4800) + 1000 + bus.late_ms,
                1e-6);
}

// Standard SHA-256 test vectors. The 55- and 64-byte inputs sit at the edges of one 64-byte block
// with its padding, and the million 'a's span many blocks.
TEST(Digest, Sha256OfKnownTexts)
{
    const std::pair<std::string, const char*> rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
    };
    for (const auto& [text, digest] : rows) EXPECT_EQ(io::sha256_hex(text), digest) << text.size();
    // The temporary ofstream is closed at the end of its statement, so the file holds all of "abc"
    // before it is hashed.
    const std::string path = testing::TempDir() + "vx40-digest.txt";
    std::ofstream(path, std::ios::binary) << "abc";
    EXPECT_EQ(io::sha256_file(path), rows[1].second);
    // Once the file is removed, hashing the path again must throw std::runtime_error rather than
    // return a digest.
    std::remove(path.c_str());
    EXPECT_THROW(io::sha256_file(path), std::runtime_error);
}

}  // namespace
