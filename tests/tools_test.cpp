// The tools' shared tables: every wire fault reads the same from a scenario
// and from a typed command, with one set of limits; the vocabulary's requests
// are the emulator's replies.
#include <gtest/gtest.h>

#include <json/value.h>
#include <json/writer.h>

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "clock_span.h"
#include "frame.h"
#include "json_text.h"
#include "recording.h"
#include "round_reader.h"
#include "run.h"
#include "scenario.h"
#include "text.h"
#include "ups.h"
#include "vocabulary.h"
#include "wire_fault.h"

namespace {

using emulator::WireFault;

// A fault read from a scenario's wire entry, or the reason it was refused.
std::string from_scenario(const std::string& json, WireFault& f)
{
    try {
        f = emulator::parse_wire_fault(io::parse_json(json), "w");
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string from_typed(const std::vector<std::string>& words, WireFault& f)
{
    std::string why;
    const auto got = emulator::typed_wire_fault(words, why);
    if (got) f = *got;
    return got ? "" : why;
}

bool same(const WireFault& a, const WireFault& b)
{
    return a.bad_chksum == b.bad_chksum && a.bad_lchksum == b.bad_lchksum && a.rtn == b.rtn &&
           a.rtn_info == b.rtn_info && a.late == b.late && a.late_ms == b.late_ms &&
           a.noise == b.noise && a.chunk == b.chunk && a.adr == b.adr && a.kinds == b.kinds;
}

TEST(WireFaults, ScenarioAndTypedCommandReadTheSameFaultWithTheSameLimits)
{
    const struct {
        const char* scenario;
        std::vector<std::string> typed;
        bool taken;
    } cases[] = {
        {R"({"chksum": true})", {"chksum"}, true},
        {R"({"lchksum": true})", {"lchksum"}, true},
        {R"({"late": true})", {"late"}, true},
        {R"({"late": 3000})", {"late=3000"}, true},
        {R"({"late": 600000})", {"late=600000"}, true},
        {R"({"late": 0})", {"late=0"}, false},
        {R"({"late": 600001})", {"late=600001"}, false},
        {R"({"rtn": 4, "rtn_info": true})", {"rtn=4", "rtn_info"}, true},
        {R"({"rtn": 255})", {"rtn=255"}, true},
        {R"({"rtn": 0})", {"rtn=0"}, false},
        {R"({"rtn": 256})", {"rtn=256"}, false},
        {R"({"adr": 0})", {"adr=0"}, true},
        {R"({"adr": 256})", {"adr=256"}, false},
        {R"({"chunk": 1})", {"chunk=1"}, true},
        {R"({"chunk": 4095})", {"chunk=4095"}, true},
        {R"({"chunk": 4096})", {"chunk=4096"}, false},
        {R"({"chunk": 0})", {"chunk=0"}, false},
        {R"({"noise": "xy~1"})", {"noise=xy~1"}, true},
        {R"({"noise": ""})", {"noise="}, false},
        {R"({"bogus": true})", {"bogus"}, false},
    };
    for (const auto& c : cases) {
        WireFault scripted;
        WireFault typed;
        const std::string scenario_why = from_scenario(c.scenario, scripted);
        const std::string typed_why = from_typed(c.typed, typed);
        EXPECT_EQ(scenario_why.empty(), c.taken) << c.scenario << ": " << scenario_why;
        EXPECT_EQ(typed_why.empty(), c.taken) << c.typed[0] << ": " << typed_why;
        if (c.taken) {
            EXPECT_TRUE(same(scripted, typed)) << c.scenario;
        }
    }
    // A flag is a bare word when typed and true or false in a scenario.
    WireFault f;
    EXPECT_FALSE(from_typed({"chksum=1"}, f).empty());
    EXPECT_EQ(from_scenario(R"({"chksum": 1})", f), "w.chksum: true or false");
    EXPECT_EQ(from_scenario(R"({"rtn": 0})", f), "w.rtn: an error return is 1..255");
}

TEST(WireFaults, EveryKindIsNamedInTheTypedRefusal)
{
    WireFault f;
    const std::string why = from_typed({"what"}, f);
    for (const emulator::FaultKind& k : emulator::fault_kinds()) {
        EXPECT_NE(why.find(k.name), std::string::npos) << k.name << " missing from: " << why;
    }
}

// Each kind sets its own field, and the fault is named as it would be typed:
// a flag set false in a scenario too, a text at its longest, a number at
// either end of its range.
TEST(WireFaults, EachKindSetsItsOwnFieldAndIsNamedAsTyped)
{
    const std::string longest(4095, '~');
    const auto fault = [](auto set) {
        WireFault f;
        set(f);
        return f;
    };
    const struct {
        std::string scenario;
        WireFault want;
    } cases[] = {
        {R"({"chksum": true})",
         fault([](WireFault& f) { f.bad_chksum = true, f.kinds = "chksum"; })},
        {R"({"chksum": false})", fault([](WireFault& f) { f.kinds = "chksum=false"; })},
        {R"({"lchksum": true})",
         fault([](WireFault& f) { f.bad_lchksum = true, f.kinds = "lchksum"; })},
        {R"({"rtn": 1, "rtn_info": true})",
         fault([](WireFault& f) { f.rtn = 1, f.rtn_info = true, f.kinds = "rtn=1 rtn_info"; })},
        {R"({"rtn_info": false, "rtn": 255})",
         fault([](WireFault& f) { f.rtn = 255, f.kinds = "rtn=255 rtn_info=false"; })},
        {R"({"late": true})", fault([](WireFault& f) { f.late = true, f.kinds = "late"; })},
        {R"({"late": false})", fault([](WireFault& f) { f.kinds = "late=false"; })},
        {R"({"late": 1})",
         fault([](WireFault& f) { f.late = true, f.late_ms = 1, f.kinds = "late=1"; })},
        {R"({"chunk": 1, "adr": 255})",
         fault([](WireFault& f) { f.chunk = 1, f.adr = 255, f.kinds = "adr=255 chunk=1"; })},
        {R"({"noise": ")" + longest + R"("})",
         fault([&](WireFault& f) { f.noise = longest, f.kinds = "noise=" + longest; })},
    };
    for (const auto& c : cases) {
        WireFault got;
        ASSERT_EQ(from_scenario(c.scenario, got), "") << c.scenario;
        EXPECT_TRUE(same(got, c.want)) << c.scenario << ": " << got.kinds;
    }
    WireFault f;
    EXPECT_EQ(from_scenario(R"({"noise": "~)" + longest + R"("})", f),
              "w.noise: a text of 1..4095 characters");
    EXPECT_EQ(from_typed({"noise=" + longest}, f), "");
    EXPECT_EQ(f.noise, longest);
    EXPECT_NE(from_typed({"noise=~" + longest}, f), "");
    EXPECT_EQ(from_scenario("[]", f), "w: not an object");
    EXPECT_EQ(from_scenario(R"({"late": "soon"})", f),
              "w.late: true, false or milliseconds 1..600000");
    // What a person who typed a word that is no fault is told, whole.
    EXPECT_EQ(from_typed({"what"}, f),
              "\"what\" is not a fault (chksum, lchksum, rtn=1..255, rtn_info, late[=1..600000], "
              "noise=TEXT, chunk=1..4095, adr=0..255)");
}

// A recording as its reader gives it back: the session's device, line, baud,
// timeout, clock and cache; each round's number and clocks, and each exchange:
// the request and when it went, each frame that came (late or not, its noise,
// its text, its clock and when it came), a timeout; then the warning. Or the
// reason it is refused.
std::string read_back(const std::string& text)
{
    // A name of this process's own: the tests that read recordings back run
    // side by side, each a process of its own, in one folder.
    const std::string path =
        testing::TempDir() + "vx40-read-back." + std::to_string(getpid()) + ".jsonl";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    std::string warning;
    std::unique_ptr<io::RecordingReader> reader;
    try {
        reader = io::open_recording(path, warning);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        return what.substr(what.find(".jsonl") + 6);
    }
    const io::Recording& s = reader->session();
    std::ostringstream out;
    out << "device " << s.device_id << " " << s.line << " " << s.baud << " " << s.timeout_ms << " "
        << s.clock << (s.cache.empty() ? "" : " cache " + protocol::hex_of(s.cache));
    io::RecordedRound r;
    while (reader->next(r)) {
        out << "; round " << r.round << " " << r.clock << " read " << r.read_clock;
        for (const io::RecordedExchange& e : r.exchanges) {
            out << " | " << protocol::printable(e.request) << " " << e.sent;
            for (std::size_t i = 0; i < e.reply.size(); ++i) {
                const io::Received& got = e.reply[i];
                out << " <" << (got.late ? " late " : " ") << protocol::printable(got.noise) << "/"
                    << protocol::printable(got.frame) << " " << got.clock << " " << e.heard.at(i);
            }
            out << (e.timed_out ? " timeout" : "");
        }
    }
    if (reader->warning() != warning) return "warnings differ: " + warning;
    return out.str() + (warning.empty() ? "" : "; " + warning);
}

// The lines the recordings below are made of: a session line of a format,
// the events of a first round and the start of a second.
struct RecordingLines {
    static std::string session(int format, const std::string& more = "")
    {
        return R"({"baud":4800,"clock":100,"device_id":7,"event":"session","format":)" +
               std::to_string(format) + more +
               R"(,"line":"L","settings":{"x":1},"timeout_ms":2000})" + "\n";
    }
    std::string s2 = session(2);
    std::string round1 = R"({"event":"round","round":1,"clock":101})"
                         "\n";
    std::string tx1 = R"({"event":"tx","t":0.5,"round":1,"step":1,"text":"~A\r"})"
                      "\n";
    std::string rx1 = R"({"event":"rx","t":0.75,"round":1,"step":1,"text":"~B\r","clock":102})"
                      "\n";
    std::string read1 = R"({"event":"read","round":1,"clock":103})"
                        "\n";
    std::string round2 = R"({"event":"round","round":2,"clock":104})"
                         "\n";
    std::string tx2 = R"({"event":"tx","t":1.5,"round":2,"step":1,"text":"~C\r"})"
                      "\n";
    std::string one = round1 + tx1 + rx1 + read1;
    std::string head = "device 7 L 4800 2000 100";
};

// Recordings as the reader meets them: whole ones of this version and of the
// older one (format 1, which marked no late frame), members it skips, a cache
// and its hex digits, a run cut short and a torn last line.
TEST(Recordings, AreReadBackAsWritten)
{
    const RecordingLines l;
    const auto& [s2, round1, tx1, rx1, read1, round2, tx2, one, head] = l;
    const struct {
        std::string text;
        std::string read;
    } cases[] = {
        {s2 + one, head + "; round 1 101 read 103 | ~A\\r 0.5 < /~B\\r 102 0.75"},
        {s2 + one + round2 + tx2 +
             R"({"event":"timeout","t":3.5,"round":2,"step":1})"
             "\n" +
             R"({"event":"tx","t":3.5,"round":2,"step":2,"text":"~D\r"})"
             "\n" +
             R"({"event":"rx","t":3.75,"round":2,"step":2,"text":"~C\r","clock":105,"late":true})"
             "\n" +
             R"({"event":"rx","t":3.8,"round":2,"step":2,"text":"~E\r","clock":105,"late":false})"
             "\n" +
             R"({"event":"read","round":2,"clock":106})"
             "\n",
         head + "; round 1 101 read 103 | ~A\\r 0.5 < /~B\\r 102 0.75; round 2 104 read 106 | "
                "~C\\r 1.5 "
                "timeout | ~D\\r 3.5 < late /~C\\r 105 3.75 < /~E\\r 105 3.8"},
        // Written by the older version: every frame of an exchange but its last was late.
        {l.session(1) + round1 + tx1 +
             R"({"event":"rx","t":0.6,"round":1,"step":1,"text":"~Z\r","clock":102})"
             "\n" +
             R"({"event":"rx","t":0.7,"round":1,"step":1,"text":"~Y\r","clock":102})"
             "\n" +
             rx1 + read1,
         head + "; round 1 101 read 103 | ~A\\r 0.5 < late /~Z\\r 102 0.6 < late /~Y\\r 102 0.7 < "
                "/~B\\r "
                "102 0.75"},
        {l.session(1) + one, head + "; round 1 101 read 103 | ~A\\r 0.5 < /~B\\r 102 0.75"},
        // Members the reader does not look at, of every kind, and blank lines.
        {s2 + "\n" + round1 +
             R"({"event":"tx","unit":"01","x":{"y":[1,"z",{}],"w":"\u00e9\"","n":null,"b":true},"t":0.5,"round":1,"step":1,"text":"~A\r"})"
             "\n\n" +
             rx1 + read1,
         head + "; round 1 101 read 103 | ~A\\r 0.5 < /~B\\r 102 0.75"},
        // Noise alone, noise before a frame, a frame with no time.
        {s2 + round1 + tx1 +
             R"({"event":"rx","round":1,"step":1,"noise":"0d7f","clock":102})"
             "\n" +
             R"({"event":"rx","t":0.8,"round":1,"step":1,"noise":"41","text":"~B\r","clock":102})"
             "\n" +
             read1,
         head + "; round 1 101 read 103 | ~A\\r 0.5 < \\r\\x7F/ 102 0 < A/~B\\r 102 0.8"},
        {l.session(2, R"(,"cache":"09afAF")") + one,
         head + " cache 09afaf; round 1 101 read 103 | ~A\\r 0.5 < /~B\\r 102 0.75"},
        {s2 + one + round2 + tx2, head + "; round 1 101 read 103 | ~A\\r 0.5 < /~B\\r 102 0.75; it "
                                         "ends in round 2 (from line 6), "
                                         "before its values were read: 1 whole rounds replayed"},
        {s2 + one + round2.substr(0, 10), head + "; round 1 101 read 103 | ~A\\r 0.5 < /~B\\r 102 "
                                                 "0.75; line 6 is cut short (10 bytes, no "
                                                 "newline): left out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_back(c.text), c.read) << c.text;
    }
}

// Each fault of a damaged or hand-made recording, named with its line: no
// session line or not first, an unknown format, a cache whose digits fall
// just outside the hex ranges, events out of their round or order.
TEST(Recordings, FaultsAreNamedWithTheirLine)
{
    const RecordingLines l;
    const auto& [s2, round1, tx1, rx1, read1, round2, tx2, one, head] = l;
    const struct {
        std::string text;
        std::string read;
    } cases[] = {
        {"", ": line 0: no session line: not a recording"},
        {round1 + s2, ": line 1: the session line must come first"},
        {"[1]\n", ": line 1: the session line must come first"},
        {l.session(3) + one, ": line 1: format 3 unknown (this bench reads 1 and 2)"},
        {l.session(0) + one, ": line 1: format 0 unknown (this bench reads 1 and 2)"},
        {l.session(2, R"(,"cache":"0/")") + one, R"(: line 1: not hex: "0/")"},
        {l.session(2, R"(,"cache":"0:")") + one, R"(: line 1: not hex: "0:")"},
        {l.session(2, R"(,"cache":"0`")") + one, R"(: line 1: not hex: "0`")"},
        {l.session(2, R"(,"cache":"0g")") + one, R"(: line 1: not hex: "0g")"},
        {l.session(2, R"(,"cache":"0@")") + one, R"(: line 1: not hex: "0@")"},
        {l.session(2, R"(,"cache":"0G")") + one, R"(: line 1: not hex: "0G")"},
        {l.session(2, R"(,"cache":"abc")") + one, R"(: line 1: odd hex: "abc")"},
        {l.session(2, R"(,"cache":7)") + one, R"(: line 1: "cache" missing or of the wrong type)"},
        {s2 + round1 + s2, ": line 3: a second session line"},
        {s2 + s2, ": line 2: a second session line"},
        {s2 + round2, ": line 2: round 2 out of order"},
        {s2 + tx1, ": line 2: an event of round 1 outside that round"},
        {s2 + "[]\n", ": line 2: not a JSON object"},
        {s2 + R"({"event":"round","clock":101})"
              "\n",
         R"(: line 2: "round" missing or of the wrong type)"},
        {s2 + R"({"event":"round","round":1})"
              "\n",
         R"(: line 2: "clock" missing or of the wrong type)"},
        {s2 + R"({"round":1,"clock":101})"
              "\n",
         R"(: line 2: "event" missing or of the wrong type)"},
        {s2 + round1 + rx1, ": line 3: rx before any request"},
        {s2 + round1 +
             R"({"event":"timeout","round":1,"step":1})"
             "\n",
         ": line 3: timeout before any request"},
        {s2 + round1 +
             R"({"event":"sent","round":1})"
             "\n",
         R"(: line 3: unknown event "sent")"},
        {s2 + round1 +
             R"({"event":"tx","round":1,"step":1})"
             "\n",
         R"(: line 3: "text" missing or of the wrong type)"},
        {s2 + round1 + tx1 +
             R"({"event":"timeout","round":1,"step":1})"
             "\n" +
             rx1,
         ": line 5: rx after the request's timeout"},
        {s2 + round1 + tx1 + rx1 +
             R"({"event":"rx","round":2,"text":"~B\r","clock":102})"
             "\n",
         ": line 5: an event of round 2 outside that round"},
        {s2 + one + rx1, ": line 6: an event of round 1 outside that round"},
        {s2 + round1 + tx1 + rx1 + round2, R"(: line 5: round 1 has no "read")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_back(c.text), c.read) << c.text;
    }
}

TEST(Vocabulary, EveryRequestIsAnsweredWithItsWholeInfo)
{
    const emulator::Emulator ups{emulator::UpsState{}};
    for (const vocabulary::Request& r : vocabulary::kRequests) {
        const auto info = ups.reply_info(r.cid2);
        ASSERT_TRUE(info.has_value()) << r.name;
        EXPECT_EQ(info->size(), r.info_bytes) << r.name;
        EXPECT_EQ(vocabulary::find_request(r.name), &r);
    }
    EXPECT_FALSE(ups.reply_info(0x42).has_value());
    EXPECT_EQ(vocabulary::request_names(), "41, 43, 44 or 46");
}

TEST(Vocabulary, EveryStatusStateIsSetByNameAndDescribedByIt)
{
    for (const vocabulary::StatusByte& b : vocabulary::status_bytes()) {
        ASSERT_LT(b.index, vocabulary::kStatusBytes) << b.name;
        for (const vocabulary::State& s : b.states) {
            const emulator::RoundScript change = emulator::named_change(b.name, s.name);
            ASSERT_EQ(change.status.count(b.index), 1U) << b.name;
            EXPECT_EQ(change.status.at(b.index), s.value) << b.name << " " << s.name;
            emulator::UpsState state;
            state.status[b.index] = s.value;
            EXPECT_NE(emulator::describe(state).find(std::string(b.name) + "=" + s.name),
                      std::string::npos);
        }
    }
}

TEST(Vocabulary, RefusalsHaveTheirCodesAndAlarmsTheirGlosses)
{
    EXPECT_EQ(vocabulary::refusal_code("数据未就绪"), "not_ready");
    EXPECT_EQ(vocabulary::refusal_code("数据已超时"), "stale");
    EXPECT_EQ(vocabulary::refusal_code("不支持变量"), "unsupported");
    EXPECT_EQ(vocabulary::refusal_code("逆变器故障告警"), "error");
    EXPECT_EQ(vocabulary::gloss("逆变器故障告警"), "inverter fault alarm");
    EXPECT_EQ(vocabulary::gloss("no such text"), "");
    for (const vocabulary::Gloss& g : vocabulary::glosses()) EXPECT_NE(*g.english, '\0') << g.text;
}

}  // namespace

namespace {

// A round's clock as the page reads it: seconds since 1970 of that reading,
// over the whole four-digit range; a day past its month's end counts on.
TEST(PageClock, ReadsEveryDateOfFourDigitYears)
{
    const struct {
        const char* text;
        std::int64_t seconds;
    } cases[] = {
        {"1970-01-01 00:00:00", 0},
        {"1969-12-31 23:59:59", -1},
        {"2000-03-01 00:00:00", 951868800},
        {"2024-02-29 12:00:00", 1709208000},
        {"2026-02-31 00:00:00", 1772496000},  // 2026-03-03
        {"0001-01-01 00:00:00", -62135596800},
        {"9999-12-31 23:59:59", 253402300799},
    };
    for (const auto& c : cases) EXPECT_EQ(bench::clock_seconds(c.text), c.seconds) << c.text;
    EXPECT_EQ(bench::clock_seconds("2024-02-29", true), 1709251199);
    for (const char* bad :
         {"2024-13-01 00:00:00", "2024-01-01 24:00:00", "2024-01-01 00:00", "x"}) {
        EXPECT_THROW(bench::clock_seconds(bad), std::runtime_error) << bad;
    }
}

}  // namespace

namespace {

// What the page pictures of a round, as text to compare.
std::string pictured(const bench::RoundResult& r)
{
    std::string s = std::to_string(r.round) + " " + r.clock + (r.completed ? " done" : " not");
    for (const auto& v : r.values) {
        s += std::string(" ") + v.name + "=" + (v.ok ? std::to_string(v.num) : v.code);
    }
    for (const auto& a : r.alarms) {
        s += " [" + a.signal + "|" + a.nm + "|" + a.text + (a.active ? "|on|" : "|off|") +
             std::to_string(a.seq) + "]";
    }
    for (const auto* list : {&r.log, &r.rejected, &r.missing}) {
        s += " {";
        for (const auto& l : *list) s += l + ";";
        s += "}";
    }
    return s;
}

// A round the bench writes reads back the same, through the quick reader and
// through JsonCpp; a line the quick reader declines is read by JsonCpp.
// A round as the bench writes it, with every kind of field.
bench::RoundResult full_round()
{
    bench::RoundResult r;
    r.reset(7);
    r.clock = "2026-12-10 13:14:15";
    r.completed = true;
    r.values.resize(9);
    for (std::size_t k = 0; k < 9; ++k) {
        r.values[k].name = vocabulary::kValueNames[k];
        r.values[k].ok = k != 4;
        r.values[k].num = 200.5F + static_cast<float>(k);
        bench::assign_shortest(r.values[k].text, r.values[k].num);
    }
    r.values[4].text = "数据已超时";
    r.values[4].code = "stale";
    for (unsigned i = 0; i < 3; ++i) {
        bench::AlarmReport& a = r.alarms.add();
        a = {"vx40_" + std::to_string(i), "08049", "输出过载", i == 1, i + 1};
    }
    r.log = {"rvSize is 0", "error in \"x\"\n"};
    r.rejected = {"CHKSUM mismatch"};
    r.missing = {"2A46"};
    return r;
}

TEST(RoundReader, ReadsBackWhatTheBenchWrites)
{
    const bench::RoundResult r = full_round();
    std::string line;
    bench::write_json(line, r);

    bench::RoundReader reader;
    bench::RoundResult quick;
    ASSERT_TRUE(reader.read_line(line, quick)) << line;
    EXPECT_EQ(pictured(quick), pictured(r));
    bench::RoundResult parsed;
    reader.read(io::parse_json(line), parsed);
    EXPECT_EQ(pictured(parsed), pictured(r));

    // Declined by the quick reader (a number past its reach), read by JsonCpp.
    const std::string odd = line.substr(0, line.size() - 1) + R"(,"x":1234567890123456789})";
    EXPECT_FALSE(reader.read_line(odd, quick));
    reader.read(io::parse_json(odd), parsed);
    EXPECT_EQ(pictured(parsed), pictured(r));

    // Known alarm rows: their texts are not read again.
    reader.skip_alarm_texts_before(2);
    bench::RoundResult fresh;
    ASSERT_TRUE(reader.read_line(line, fresh));
    EXPECT_EQ(fresh.alarms[0].text, "");
    EXPECT_EQ(fresh.alarms[2].text, "输出过载");
    EXPECT_TRUE(fresh.alarms[1].active);
}

// The quick reader takes no line that JsonCpp refuses, and reads any it
// takes as JsonCpp does: every character of a round's line replaced in turn
// by one that opens, ends or breaks a value, or deleted.
TEST(RoundReader, TakesNoLineJsonCppRefuses)
{
    std::string line;
    bench::write_json(line, full_round());
    bench::RoundReader reader;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        for (const char c : {'\0', '5', '"', ',', '}', ']', ':', 'x', ' '}) {
            std::string damaged = line;
            if (c == '\0') {
                damaged.erase(i, 1);
            } else {
                damaged[i] = c;
            }
            bench::RoundResult quick;
            if (damaged == line || !reader.read_line(damaged, quick)) continue;
            ++taken;
            bench::RoundResult parsed;
            try {
                reader.read(io::parse_json(damaged), parsed);
            } catch (const std::exception& e) {
                ADD_FAILURE() << damaged << "\ntaken by the quick reader, refused: " << e.what();
                continue;
            }
            EXPECT_EQ(pictured(quick), pictured(parsed)) << damaged;
        }
    }
    // Each run of a word's or a number's characters taken out whole, and
    // each string with its quotes.
    const auto word = [&](std::size_t i) {
        return i < line.size() && std::isalnum(static_cast<unsigned char>(line[i])) != 0;
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        std::size_t n = 0;
        if (line[i] == '"') {
            n = line.find('"', i + 1) + 1 - i;
        } else if (word(i) && (i == 0 || !word(i - 1))) {
            while (word(i + n)) ++n;
        } else {
            continue;
        }
        bench::RoundResult quick;
        const std::string damaged = line.substr(0, i) + line.substr(i + n);
        if (!reader.read_line(damaged, quick)) continue;
        bench::RoundResult parsed;
        EXPECT_NO_THROW(reader.read(io::parse_json(damaged), parsed)) << damaged;
    }
    EXPECT_GT(taken, 100U);  // blanks, digits of values: still rounds
}

TEST(RoundReader, NamesWhatIsMissing)
{
    bench::RoundReader reader;
    bench::RoundResult r;
    const struct {
        const char* line;
        const char* fault;
    } cases[] = {
        {R"([1])", "a round is not a JSON object"},
        {R"({"clock":"x"})", "\"round\" missing or not a number"},
        {R"({"round":3})", "round 3: \"clock\" missing"},
        {R"({"round":3,"clock":"2026-01-01 00:00:00"})", "round 3: \"values\" missing"},
        {R"({"round":3,"clock":"2026-01-01 00:00:00","values":{}})",
         "round 3: value ACInputLineOrPhaseAB_A missing"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(reader.read_line(c.line, r)) << c.line;
        try {
            reader.read(io::parse_json(c.line), r);
            ADD_FAILURE() << c.line << " was read";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.fault);
        }
    }
}

}  // namespace

namespace {

// The text JsonCpp's writer gives a value with the recordings' settings.
// JsonCpp's writer with no indentation; doubles to `places` decimals, or to
// its default precision for 0.
std::string jsoncpp_text(const Json::Value& v, unsigned places)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    if (places != 0) {
        writer["precisionType"] = "decimal";
        writer["precision"] = places;
    }
    return Json::writeString(writer, v);
}

// The one line writer writes the text JsonCpp's writer would, for every
// kind of member and for times that round, carry and drop zeros.
TEST(JsonLine, WritesWhatJsonCppWrites)
{
    for (const double t : {0.0, 1.0, 0.5, 1e-7, 4e-7, 5e-7, 0.0019, 0.1234565, 0.9999996, 12.25,
                           86399.999999, 123456789.0, 1e15, -2.5}) {
        Json::Value v;
        v["t"] = t;
        std::string line;
        io::JsonLine(line).decimal("t", t, 6).close();
        EXPECT_EQ(line, jsoncpp_text(v, 6)) << t;
        line.clear();
        io::JsonLine(line).number("t", t).close();
        EXPECT_EQ(line, jsoncpp_text(v, 0)) << t;
        for (const unsigned places : {0U, 1U, 3U}) {  // any value: its default, or decimals
            line.clear();
            io::JsonLine(line).json("t", Json::Value(t), places).close();
            EXPECT_EQ(line, jsoncpp_text(v, places)) << t << " to " << places;
        }
    }
    io::Received got;
    got.noise = std::string("\x01~x", 3);
    got.clock = 1796907359;
    got.late = true;
    got.frame = "~21012A00\r";
    const struct {
        const char* event;
        const io::Received* got;
        const char* text;
    } events[] = {{"tx", nullptr, "~21012A410000FDA4\r"},
                  {"rx", &got, "~21012A00\r"},
                  {"rx", &got, ""},
                  {"timeout", nullptr, ""}};
    for (const auto& e : events) {
        Json::Value v;
        v["event"] = e.event;
        v["t"] = 1.0625;
        v["round"] = Json::Int64{7};
        v["step"] = Json::UInt64{3};
        if (*e.text != '\0') v["text"] = e.text;
        if (e.got != nullptr) {
            v["noise"] = "017e78";
            v["clock"] = Json::Int64{1796907359};
            v["late"] = true;
        }
        std::string line;
        io::frame_event(line, e.event, 1.0625, 7, 3, e.text, e.got);
        EXPECT_EQ(line, jsoncpp_text(v, 6)) << e.event;
    }
    Json::Value settings;
    settings["mode"] = 3;
    settings["name"] = "上海 \"ups\"";
    settings["ratio"] = 0.1;
    Json::Value v;
    v["event"] = "session";
    v["format"] = 2;
    v["device_id"] = 9U;
    v["settings"] = settings;
    v["cache"] = "00ff";
    v["clock"] = Json::Int64{-5};
    v["line"] = "emulator in process";
    v["baud"] = 4800U;
    v["timeout_ms"] = 2000;
    std::string line;
    io::session_event(line, 9, settings, std::string("\x00\xff", 2), -5, "emulator in process",
                      4800, 2000);
    EXPECT_EQ(line, jsoncpp_text(v, 6));
}

}  // namespace

// Every program says its version and its options on standard output, with
// exit 0, whatever else its command line lacks.
TEST(Programs, AnswerVersionAndHelpOnStandardOutput)
{
    const struct {
        const char* name;
        const char* path;
    } programs[] = {
        {"vx40-bench", VX40_BENCH_PATH},
        {"vx40-ups", VX40_UPS_PATH},
        {"vx40-report", VX40_REPORT_PATH},
#ifdef VX40_PREFLIGHT_PATH
        {"vx40-preflight", VX40_PREFLIGHT_PATH},
#endif
    };
    for (const auto& p : programs) {
        const std::string cmd = testrun::program(p.path);
        // Standard error left out: all of it is on standard output.
        const testrun::Ran version = testrun::run("{ " + cmd + " --version 2>/dev/null; }");
        EXPECT_EQ(version.status, 0) << p.name;
        EXPECT_EQ(version.out.rfind(std::string(p.name) + " ", 0), 0U) << version.out;
        EXPECT_NE(version.out.find("\ncommit "), std::string::npos) << version.out;
        EXPECT_NE(version.out.find("\nbuilt for "), std::string::npos) << version.out;
        const testrun::Ran help = testrun::run("{ " + cmd + " --help 2>/dev/null; }");
        EXPECT_EQ(help.status, 0) << p.name;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << p.name << "\n" << help.out;
        EXPECT_NE(help.out.find(std::string(p.name) + ": "), std::string::npos) << help.out;
    }
}

// A quoted word reaches the program as it was, whatever it holds, alone or
// with a plain name after it (a folder and a file in it).
TEST(TestRun, QuotedWordsReachAProgramAsTheyAre)
{
    const std::string words[] = {"",
                                 "plain",
                                 "a folder with blanks/",
                                 "a user's tree",
                                 "'",
                                 "''",
                                 "$HOME `id` $(id)",
                                 "back\\slash \"quoted\"",
                                 "a, b; c & d | e > f",
                                 "line\nbreak\ttab",
                                 "*?[a]~"};
    for (const std::string& w : words) {
        const testrun::Ran alone = testrun::run("printf '[%s]' " + testrun::quote(w));
        EXPECT_EQ(alone.out, "[" + w + "]") << w;
        const testrun::Ran joined = testrun::run("printf '[%s]' " + testrun::quote(w) + "x.json");
        EXPECT_EQ(joined.out, "[" + w + "x.json]") << w;
    }
}
