// vx40-conform's judges on lines written by the test: each check kind finds
// what a host did against its profile's windows (tables of lines, one row a
// host behaviour), the captures read back as recordings, the reports.
#include <gtest/gtest.h>

#include <json/value.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "catalogue.h"
#include "check_kinds.h"
#include "frame.h"
#include "line_log.h"
#include "profile.h"
#include "recording.h"
#include "ups.h"

namespace {

using conform::Exchange;
using conform::Verdict;

// The emulator's plain reply to this CID2, from unit adr.
std::string reply_to(std::uint8_t cid2, std::uint8_t adr)
{
    const auto info = emulator::Emulator(emulator::UpsState{}).reply_info(cid2);
    return protocol::encode_frame(0x21, adr, 0x2A, 0x00, *info);
}

// One request and what went out for it, as "46@3.18:drop" (unit 01) or
// "02/46@3.18:drop" (on a bus): its unit, its CID2, when its first
// character came (s), and the stimulus made of its reply (none: a plain
// reply): drop, silent, late, chksum, short, echo, adr.
Exchange exchange_of(std::string token)
{
    // Unit 01, unless the token starts with a hex address and a slash.
    std::uint8_t adr = 0x01;
    if (const auto slash = token.find('/'); slash != std::string::npos) {
        adr = static_cast<std::uint8_t>(std::stoi(token.substr(0, slash), nullptr, 16));
        token = token.substr(slash + 1);
    }
    const auto at = token.find('@');
    const auto colon = token.find(':');
    Exchange e;
    e.cid2 = static_cast<std::uint8_t>(std::stoi(token.substr(0, at), nullptr, 16));
    // began is the number between the @ and the colon, or up to the end when there is no colon.
    e.began = std::stod(token.substr(at + 1, colon - at - 1));
    const std::string kind = colon == std::string::npos ? "" : token.substr(colon + 1);
    // Every request is heard 4 ms after it began. The wall clock is the base time plus the whole
    // seconds of began.
    e.heard = e.began + 0.004;
    e.clock = 1800000000 + static_cast<std::time_t>(e.began);
    e.request = protocol::encode_frame(0x21, adr, 0x2A, e.cid2, {});
    e.adr = adr;
    // Every exchange is of the unit being judged, and was polled by the host.
    e.ours = e.polled = true;
    e.fault = kind;
    std::string reply = reply_to(e.cid2, adr);
    // A drop or a silence sends nothing back: sent stays empty and framed stays false.
    if (kind == "drop" || kind == "silent") return e;
    // Flips the CHKSUM's last digit, the character before the closing carriage return.
    if (kind == "chksum") reply[reply.size() - 2] = reply[reply.size() - 2] == '0' ? '1' : '0';
    // A short reply is the frame cut to 20 characters.
    if (kind == "short")
        reply = protocol::encode_frame_cut(
            0x21, adr, 0x2A, 0x00, *emulator::Emulator(emulator::UpsState{}).reply_info(e.cid2),
            20);
    // A reply from unit 02, whichever unit was asked.
    if (kind == "adr")
        reply = protocol::encode_frame(
            0x21, 0x02, 0x2A, 0x00, *emulator::Emulator(emulator::UpsState{}).reply_info(e.cid2));
    // An echo is the request heard back, followed by the reply.
    if (kind == "echo") reply = e.request + reply;
    e.sent = reply;
    e.framed = true;
    // Only a wrong CHKSUM or a wrong address counts as a reply the host can refuse.
    e.refusable = kind == "chksum" || kind == "adr";
    e.late = kind == "late";
    e.first = e.late ? e.began + 2.7 : e.heard + 0.001;
    e.last = e.first + 0.05;
    return e;
}

// One exchange per space-separated token, in order.
std::vector<Exchange> log_of(const std::string& line)
{
    std::vector<Exchange> log;
    std::istringstream in(line);
    for (std::string token; in >> token;) log.push_back(exchange_of(token));
    return log;
}

// Clean rounds from `t`, `gap` s apart, as tokens.
std::string rounds_from(double t, int n, double gap)
{
    // Each round asks 41, 43, 44 and 46 0.06 s apart; the last reply ends 0.055 s after its
    // request. rounds_from(0, 1, 1.0) asks at 0, 0.06, 0.12 and 0.18 s and ends at 0.235 s, so a
    // second round would begin at 1.235 s.
    std::string line;
    for (int r = 0; r < n; ++r) {
        for (const char* cid : {"41", "43", "44", "46"}) {
            line += " " + std::string(cid) + "@" + std::to_string(t);
            t += 0.06;
        }
        // t is 0.06 s past the last request here. Taking 0.005 s off brings it to that request's
        // end, so the next round begins gap seconds after it.
        t += 0.055 - 0.06 + gap;
    }
    return line;
}

// The bench's profile: a 2 s reply time-out, a 1 s gap between rounds, and margins of 250 ms early
// and 700 ms late. members must begin with a comma.
conform::Profile profile_with(const std::string& members)
{
    const std::string bench =
        R"("reply_timeout_ms": 2000, "round_gap_ms": 1000, "margins": {"early_ms": 250, "late_ms": 700})";
    return conform::parse_profile("{\"profile\": 1, " + bench + members + "}", "test");
}

struct Judged {
    const char* name;
    std::string profile;  // members added to the bench's profile
    std::string line;     // the exchanges; the stimulus is the first with a fault
    const char* row;      // the check row
    Verdict verdict;
    const char* says;  // in the reason (a non-pass) or the figure (a pass)
};

// Fills Observed as a run would for a case. The stimulus spans from the first faulted exchange to
// the last, its unit is the first one's address, and recovery is timed from its request. The
// window closes 30 s after the last exchange's last character.
conform::Finding judge(const Judged& j, const std::vector<Exchange>& log, const conform::Profile& p)
{
    conform::Observed o(log, p);
    o.to = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].fault.empty()) continue;
        if (!o.stimulus) o.stimulus = i;
        o.stimulus_last = i;
    }
    if (o.stimulus) {
        o.unit = log[*o.stimulus].adr;
        o.stimulus_at = o.recover_from = log[*o.stimulus].began;
        o.stimulus_end = log[o.stimulus_last].done();
        // A silence: from before its first request to its last's time-out.
        if (log[*o.stimulus].fault == "silent") {
            o.stimulus_at = log[*o.stimulus].began - 0.5;
            // Recovery is then timed from the silence's end rather than from its first request.
            o.stimulus_end = o.recover_from = log[o.stimulus_last].began + 2.5;
        }
    }
    o.ended = log.back().last + 30;
    // The row goes through parse_catalogue, so it is read and checked as a catalogue row would be.
    const Json::Value row =
        conform::parse_catalogue(
            R"({"catalogue": 1, "cases": [{"id": "x", "title": "x", "checks": [)" +
                std::string(j.row) + "]}]}",
            "t")
            .cases[0]
            .checks[0]
            .row;
    // find_check_kind is dereferenced, so every row must name a known kind.
    return conform::find_check_kind(row["check"].asString())->judge(o, row);
}

const std::string kBefore = rounds_from(0, 1, 1.0);  // one clean round, ending at 0.235

TEST(Checks, EachKindJudgesWhatTheHostDidAgainstItsProfile)
{
    // The dropped 46 at 1.415 s times out at 3.415 s, and a round a 1 s gap later starts at 4.42
    // s, 3.005 s after the request; rounds at 3.42 s and 5.42 s are too soon and too late. The
    // refused 44 at 1.355 s ends at 1.41 s, so a round at 2.41 s comes 1.000 s after its reply.
    const Judged rows[] = {
        {"lost 46: a new round after the time-out and the gap", "",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop" + rounds_from(4.42, 2, 1),
         R"({"check": "next_request", "after": "lost"})", Verdict::Pass,
         "2A41 3.005 s after 2A46's request"},
        {"lost 46: a time-out of 1 s, shorter than the profile's", "",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop" + rounds_from(3.42, 2, 1),
         R"({"check": "next_request", "after": "lost"})", Verdict::Fail,
         "came sooner than the profile says"},
        {"lost 46: a time-out of 3 s, longer", "",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop" + rounds_from(5.42, 2, 1),
         R"({"check": "next_request", "after": "lost"})", Verdict::Fail,
         "came later than the profile says"},
        {"lost 43: the host went on in the round", "",
         kBefore + " 41@1.235 43@1.295:drop 44@3.3 46@3.36" + rounds_from(4.5, 2, 1),
         R"({"check": "next_request", "after": "lost"})", Verdict::Fail,
         "the next request was 2A44, the profile says 2A41"},
        {"lost 43: going on is what this profile says", R"(, "after_lost": "next_request")",
         kBefore + " 41@1.235 43@1.295:drop 44@3.3 46@3.36" + rounds_from(4.5, 2, 1),
         R"({"check": "next_request", "after": "lost"})", Verdict::Pass, "2A44 2.005 s after"},
        {"late 43 taken as the answer", "",
         kBefore + " 41@1.235 43@1.295:late 44@4.05 46@4.11" + rounds_from(5.2, 2, 1),
         R"({"check": "next_request", "after": "lost"})", Verdict::Fail, "was taken as the answer"},
        {"lost 46: no retry where the profile says one", R"(, "retries": 1)",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop" + rounds_from(4.42, 2, 1),
         R"({"check": "next_request", "after": "lost"})", Verdict::Fail, "the profile says 2A46"},
        {"lost 46: the retry the profile says", R"(, "retries": 1)",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop 46@3.42" + rounds_from(4.5, 2, 1),
         R"({"check": "next_request", "after": "lost"})", Verdict::Pass, "2A46 2.005 s after"},
        {"lost 41: its retry comes a request gap after the time-out, not a round gap",
         R"(, "retries": 1)",
         kBefore + " 41@1.235:drop 41@3.24 43@3.3 44@3.36 46@3.42" + rounds_from(4.5, 2, 1),
         R"({"check": "next_request", "after": "lost"})", Verdict::Pass, "2A41 2.005 s after"},
        {"lost 46: a round period of 5 s", R"(, "round_period_ms": 5000)",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop" + rounds_from(6.24, 2, 4.3),
         R"({"check": "next_request", "after": "lost"})", Verdict::Pass, "a period of 5.000 s"},
        {"chksum 44: a new round a gap after the refused reply", "",
         kBefore + " 41@1.235 43@1.295 44@1.355:chksum" + rounds_from(2.41, 2, 1),
         R"({"check": "next_request", "after": "refused"})", Verdict::Pass,
         "2A41 1.000 s after 2A44's reply"},
        {"chksum 44: refused, but the host waited its time-out", "",
         kBefore + " 41@1.235 43@1.295 44@1.355:chksum" + rounds_from(4.36, 2, 1),
         R"({"check": "next_request", "after": "refused"})", Verdict::Fail, "came later"},
        {"chksum 44: waiting it out is what this profile says", R"(, "after_refused": "as_lost")",
         kBefore + " 41@1.235 43@1.295 44@1.355:chksum" + rounds_from(4.36, 2, 1),
         R"({"check": "next_request", "after": "refused"})", Verdict::Pass, "its time-out"},
        {"short 41: the round goes on", "",
         kBefore + " 41@1.235:short 43@1.295 44@1.355 46@1.415" + rounds_from(2.47, 2, 1),
         R"({"check": "next_request", "after": "accepted"})", Verdict::Pass, "2A43"},
        {"short 41: the host began again", "",
         kBefore + " 41@1.235:short 41@1.3" + rounds_from(1.36, 2, 1),
         R"({"check": "next_request", "after": "accepted"})", Verdict::Fail,
         "the next request was 2A41, the profile says 2A43"},
        {"nothing after the stimulus, the window closed", "",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop",
         R"({"check": "next_request", "after": "lost"})", Verdict::Fail,
         "no request of the unit after 2A46"},
        {"no stimulus fell", "", kBefore, R"({"check": "next_request", "after": "lost"})",
         Verdict::Inconclusive, "the stimulus never fell"},
        {"46 asked again where no retry is said", "",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop 46@3.42" + rounds_from(4.5, 2, 1),
         R"({"check": "repeats"})", Verdict::Fail, "asked again 1 time(s) in a row (at most 0)"},
        {"46 asked again once, as said", R"(, "retries": 1)",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop 46@3.42" + rounds_from(4.5, 2, 1),
         R"({"check": "repeats"})", Verdict::Pass, "at most 1"},
        {"a lost 41 is followed by a new round's 41", "",
         kBefore + " 41@1.235:drop" + rounds_from(4.24, 2, 1), R"({"check": "repeats"})",
         Verdict::Pass, "asked again 1 time(s) in a row (at most 1)"},
        {"the short round completes", "",
         kBefore + " 41@1.235:short 43@1.295 44@1.355 46@1.415" + rounds_from(2.47, 2, 1),
         R"({"check": "rounds_complete", "rounds": 1})", Verdict::Pass, "1 of 1 round(s) whole"},
        {"the short round is cut", "",
         kBefore + " 41@1.235:short 43@1.295" + rounds_from(2.47, 2, 1),
         R"({"check": "rounds_complete", "rounds": 1})", Verdict::Fail,
         "asked 2A41, 2A43, not the four in order"},
        {"two rounds wanted, the host stopped", "",
         kBefore + " 41@1.235:short 43@1.295 44@1.355 46@1.415",
         R"({"check": "rounds_complete", "rounds": 2})", Verdict::Fail,
         "round 2 from the stimulus never came"},
        {"recovered: two clean rounds", "",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop" + rounds_from(4.42, 2, 1),
         R"({"check": "recovers", "clean_rounds": 2})", Verdict::Pass, "time to recover 3.005 s"},
        {"never recovered: the host asked nothing", "",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop",
         R"({"check": "recovers", "clean_rounds": 2})", Verdict::Fail,
         "the host asked nothing after the stimulus"},
        {"never recovered: one clean round of two", "",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop" + rounds_from(4.42, 1, 1),
         R"({"check": "recovers", "clean_rounds": 2})", Verdict::Fail, "no 2 clean round(s)"},
        {"recovered too late", "",
         kBefore + " 41@1.235 43@1.295 44@1.355 46@1.415:drop" + rounds_from(20, 2, 1),
         R"({"check": "recovers", "clean_rounds": 2})", Verdict::Fail,
         "recovered later than the profile says"},
        {"polled through a silence", "",
         "41@10:silent 41@13:silent 41@16:silent 41@19:silent" + rounds_from(22, 2, 1),
         R"({"check": "polls_during"})", Verdict::Pass, "4 request(s)"},
        {"stopped polling in a silence", "",
         "41@10:silent 41@13:silent 41@25:silent" + rounds_from(28, 2, 1),
         R"({"check": "polls_during"})", Verdict::Fail,
         "the host stopped asking during the silence"},
        {"paced as the profile says", "", rounds_from(0, 3, 1.0),
         R"({"check": "pacing", "rounds": 2})", Verdict::Pass,
         "rounds began after the last ended 1.000 s .. 1.000 s"},
        {"rounds 2 s apart where the profile says 1 s", "", rounds_from(0, 3, 2.0),
         R"({"check": "pacing", "rounds": 2})", Verdict::Fail,
         "paced otherwise than the profile says"},
        {"rounds 2 s apart, as this profile says", R"(, "round_gap_ms": 2000)",
         rounds_from(0, 3, 2.0), R"({"check": "pacing", "rounds": 2})", Verdict::Pass, "2.000 s"},
        {"one clean round cannot show the pacing", "", rounds_from(0, 1, 1.0),
         R"({"check": "pacing", "rounds": 2})", Verdict::Inconclusive,
         "1 clean round(s) seen, 2 needed"},
    };
    // Verdicts are compared by name, so a mismatch prints readable names. A pass is looked for in
    // the figure, any other verdict in the reason, and the finding's span must lie within the log.
    for (const Judged& j : rows) {
        const std::vector<Exchange> log = log_of(j.line);
        const conform::Finding f = judge(j, log, profile_with(j.profile));
        EXPECT_EQ(conform::verdict_name(f.verdict), std::string(conform::verdict_name(j.verdict)))
            << j.name << ": " << f.reason << " | " << f.figure;
        const std::string said = j.verdict == Verdict::Pass ? f.figure : f.reason;
        EXPECT_NE(said.find(j.says), std::string::npos) << j.name << ": " << said;
        EXPECT_LE(f.from, f.to) << j.name;
        EXPECT_LE(f.to, log.size()) << j.name;
    }
}

// A bus's line as a host polls it: each unit's part of a round, its
// requests `step` s apart and the next unit's a request gap after, the
// round gap after the last unit's. A fault on one request ("46:drop"): a
// lost reply or a silence ends the unit's part after the host's 2 s time-out.
struct BusLine {
    // When the next request begins.
    double t = 0;
    // Seconds between one unit's requests.
    double step = 0.06;
    // The tokens so far.
    std::string line;
    // Adds the unit's four requests; a fault whose first two characters name a CID2 goes on that
    // request. A drop or silence ends the part there, and the next request waits 2.005 s, the 2 s
    // time-out plus 5 ms. Any other fault leaves the part whole.
    BusLine& part(const char* adr, const std::string& fault = "")
    {
        for (const char* cid : {"41", "43", "44", "46"}) {
            const bool hit = fault.rfind(cid, 0) == 0;
            // substr(2) keeps the colon and the kind, as in ":drop".
            line += " " + std::string(adr) + "/" + cid + "@" + std::to_string(t) +
                    (hit ? fault.substr(2) : "");
            if (hit && (fault.find("drop") != std::string::npos ||
                        fault.find("silent") != std::string::npos)) {
                t += 2.005;
                return *this;
            }
            t += step;
        }
        return *this;
    }
    // After a part, t is 0.06 s past its last request, which ended 0.055 s after it began. Taking
    // 0.005 s off starts the next request s seconds after that end.
    BusLine& wait(double s)
    {
        t += s - 0.005;
        return *this;
    }
    // Each round is every unit's part in order, followed by the 1 s round gap.
    BusLine& rounds(int n, std::initializer_list<const char*> units = {"01", "02", "03"})
    {
        for (int r = 0; r < n; ++r) {
            for (const char* u : units) part(u);
            wait(1.0);
        }
        return *this;
    }
    // Unit 01 silent for `n` rounds; the others polled as `others` says.
    BusLine& silent(int n, std::initializer_list<const char*> others = {"02", "03"})
    {
        for (int r = 0; r < n; ++r) {
            part("01", "41:silent");
            for (const char* u : others) part(u);
            wait(1.0);
        }
        return *this;
    }
};

// Members naming a bus of three units, 01 to 03.
const std::string kBus = R"(, "units": ["01", "02", "03"])";

TEST(Checks, OnABusTheUnitIsJudgedAmongTheOthers)
{
    // If unit 03's 46 is dropped, t moves 2.005 s and wait(1) adds 0.995 s, so unit 01's next 41
    // comes 3.000 s after the request. If unit 01's 46 is dropped, unit 02's 41 comes 2.005 s
    // after it.
    const Judged rows[] = {
        {"each unit's part a request gap after the last, the round gap after the last unit's", kBus,
         BusLine().rounds(3).line, R"({"check": "pacing", "rounds": 2})", Verdict::Pass,
         "rounds began after the last ended 1.000 s .. 1.000 s"},
        {"a pause of 1 s between units' parts", kBus,
         BusLine().part("01").wait(1).part("02").wait(1).part("03").wait(1).rounds(1).line,
         R"({"check": "pacing", "rounds": 2})", Verdict::Fail,
         "paced otherwise than the profile says"},
        {"lost 46 of unit 01: unit 02's part next, a request gap after the time-out", kBus,
         BusLine().rounds(1).part("01", "46:drop").part("02").part("03").wait(1).rounds(2).line,
         R"({"check": "next_request", "after": "lost"})", Verdict::Pass,
         "unit 02's 2A41 2.005 s after unit 01's 2A46's request"},
        {"lost 46 of unit 01: the other units skipped, unit 01 asked again", kBus,
         BusLine().rounds(1).part("01", "46:drop").wait(1).rounds(2).line,
         R"({"check": "next_request", "after": "lost"})", Verdict::Fail,
         "the next request was unit 01's 2A41, the profile says unit 02's 2A41"},
        {"lost 46 of the last unit: the next round a round gap after", kBus,
         BusLine().rounds(1).part("01").part("02").part("03", "46:drop").wait(1).rounds(2).line,
         R"({"check": "next_request", "after": "lost"})", Verdict::Pass,
         "unit 01's 2A41 3.000 s after unit 03's 2A46's request"},
        {"a lost 41 of unit 01 is followed by its next round's 41", kBus,
         BusLine().rounds(1).part("01", "41:drop").part("02").part("03").wait(1).rounds(2).line,
         R"({"check": "repeats"})", Verdict::Pass,
         "unit 01's 2A41 asked again 1 time(s) in a row (at most 1)"},
        {"unit 02's short reply: its part goes on whole", kBus,
         BusLine().rounds(1).part("01").part("02", "41:short").part("03").wait(1).rounds(2).line,
         R"({"check": "rounds_complete", "rounds": 2})", Verdict::Pass, "2 of 2 round(s) whole"},
        {"unit 02 recovers between the others' parts", kBus,
         BusLine().rounds(1).part("01").part("02", "46:drop").part("03").wait(1).rounds(2).line,
         R"({"check": "recovers", "clean_rounds": 2})", Verdict::Pass, "time to recover"},
        {"unit 01 silent: the others polled in their order, it asked each round", kBus,
         BusLine().rounds(1).silent(3).rounds(2).line, R"({"check": "others_polled"})",
         Verdict::Pass, "unit 01 asked 3 time(s) meanwhile"},
        {"unit 01 silent: the host asks it alone, the others skipped after its time-out", kBus,
         BusLine().rounds(1).silent(4, {}).rounds(2).line, R"({"check": "others_polled"})",
         Verdict::Fail,
         "the other units were not polled while unit 01 gave nothing: unit 02 waited"},
        {"unit 01 silent: the others polled out of their order",
         R"(, "units": ["01", "02", "03", "04"])",
         BusLine()
             .rounds(1, {"01", "02", "03", "04"})
             .silent(2, {"02", "04", "03"})
             .rounds(2, {"01", "02", "03", "04"})
             .line,
         R"({"check": "others_polled"})", Verdict::Fail,
         "unit 04 was polled where the profile's order (01, 02, 03, 04) has unit 03 next"},
        {"unit 01 silent, never asked again: the others alone", kBus,
         BusLine().rounds(1).silent(1).rounds(3, {"02", "03"}).line,
         R"({"check": "others_polled"})", Verdict::Fail, "unit 01 was not asked again"},
        {"no other unit on a line of one", "",
         kBefore + " 41@1.235:silent 41@4.24:silent" + rounds_from(7.3, 2, 1),
         R"({"check": "others_polled"})", Verdict::Skipped, "no other to poll"},
        {"unit 01 silent at 4800 baud: polled each round, the others' parts between", kBus,
         [] {
             BusLine b;
             b.step = 0.2115;  // a part of 406 characters at 4800 baud: 0.846 s
             return b.rounds(1).silent(3).rounds(2).line;
         }(),
         R"({"check": "polls_during"})", Verdict::Pass, "unit 01: 3 request(s)"},
        {"the same line judged as one unit's: the others' parts overrun its window", "",
         [] {
             BusLine b;
             b.step = 0.2115;
             return b.rounds(1).silent(3).rounds(2).line;
         }(),
         R"({"check": "polls_during"})", Verdict::Fail,
         "the host stopped asking during the silence"},
    };
    // Judged and checked as in the single-unit table.
    for (const Judged& j : rows) {
        const std::vector<Exchange> log = log_of(j.line);
        const conform::Finding f = judge(j, log, profile_with(j.profile));
        EXPECT_EQ(conform::verdict_name(f.verdict), std::string(conform::verdict_name(j.verdict)))
            << j.name << ": " << f.reason << " | " << f.figure;
        const std::string said = j.verdict == Verdict::Pass ? f.figure : f.reason;
        EXPECT_NE(said.find(j.says), std::string::npos) << j.name << ": " << said;
        EXPECT_LE(f.from, f.to) << j.name;
        EXPECT_LE(f.to, log.size()) << j.name;
    }
}

TEST(Checks, AFailIsNeverDowngraded)
{
    const Verdict all[] = {Verdict::Pass, Verdict::Fail, Verdict::Inconclusive, Verdict::Error,
                           Verdict::Skipped};
    // worst gives the worse of two verdicts: Fail beats every verdict, Pass gives way to every
    // one, and Error beats Inconclusive.
    for (const Verdict a : all) {
        EXPECT_EQ(conform::worst(a, Verdict::Fail), Verdict::Fail);
        EXPECT_EQ(conform::worst(Verdict::Fail, a), Verdict::Fail);
        EXPECT_EQ(conform::worst(a, Verdict::Pass), a);
    }
    EXPECT_EQ(conform::worst(Verdict::Inconclusive, Verdict::Error), Verdict::Error);
}

TEST(LineLog, CleanRoundsAreCountedAsTheyComeAndExtraPollsPassedOver)
{
    // Three clean rounds, at indices 0 to 11.
    std::vector<Exchange> log = log_of(rounds_from(0, 3, 1.0));
    EXPECT_EQ(conform::clean_run(log, 0, log.size()), 3U);
    // Another unit's request between rounds breaks nothing.
    Exchange other = exchange_of("41@5");
    // Another unit's exchange, not ours and not polled, inserted between round 1 and round 2.
    other.adr = 0x02;
    other.ours = other.polled = false;
    log.insert(log.begin() + 4, other);
    EXPECT_EQ(conform::clean_run(log, 0, log.size()), 3U);
    // A round in progress, clean so far, breaks nothing either; a faulted one does.
    std::vector<Exchange> going = log_of(rounds_from(0, 2, 1.0) + " 41@9 43@9.1");
    EXPECT_EQ(conform::clean_run(going, 0, going.size()), 2U);
    std::vector<Exchange> broken = log_of(rounds_from(0, 2, 1.0) + " 41@9 43@9.1:drop");
    // Two clean rounds, then a part with a dropped 43: the count is 0, though two clean rounds
    // come before it.
    EXPECT_EQ(conform::clean_run(broken, 0, broken.size()), 0U);
    std::size_t first = 0;
    std::size_t last = 0;
    // Two whole clean rounds from index 0: exchanges 0 to 7.
    ASSERT_TRUE(conform::find_clean_run(broken, 0, broken.size(), 2, first, last));
    EXPECT_EQ(first, 0U);
    EXPECT_EQ(last, 7U);
    // From index 1, the first round is not whole, which leaves only round 2 clean before the
    // fault.
    EXPECT_FALSE(conform::find_clean_run(broken, 1, broken.size(), 2, first, last));
    // On a bus each unit's rounds are its own: unit 02's lost reply breaks
    // its run alone, and a part of the host's round is of one unit.
    const std::vector<Exchange> bus =
        log_of(BusLine().rounds(1).part("01").part("02", "44:drop").part("03").line);
    EXPECT_EQ(conform::clean_run(bus, 0, bus.size(), 0x01), 2U);
    EXPECT_EQ(conform::clean_run(bus, 0, bus.size(), 0x02), 0U);
    EXPECT_EQ(conform::clean_run(bus, 0, bus.size(), 0x03), 2U);
    ASSERT_TRUE(conform::find_clean_run(bus, 0, bus.size(), 2, first, last, 0x03));
    EXPECT_EQ(bus[first].adr, 0x03);
    EXPECT_EQ(conform::rounds_in(bus, 0, bus.size()).size(), 6U);  // each unit's part
    // From index 3, the next exchange of unit 03 is its round-1 41, at index 8.
    EXPECT_EQ(conform::next_polled(bus, 3, bus.size(), 0x03), 8U);
}

// A capture's rounds read back as the replayers read them: what each
// exchange's reply held and whether it timed out.
struct Captured {
    const char* name;
    std::string line;
    // The number of rounds capture_text reports, which the reader must also read back.
    long rounds;
    std::vector<std::string> shape;  // per exchange: "ok", "timeout", "late+ok", "refused", "echo"
};

// Reads the file as a recording and gives one shape per exchange. Each thing heard is "late",
// "echo" when its frame is the request itself, or "ok"; "timeout" follows if it timed out, all
// joined by +. rounds counts the rounds read.
std::vector<std::string> shapes(const std::string& path, long& rounds)
{
    std::string warning;
    auto reader = io::open_recording(path, warning);
    std::vector<std::string> out;
    io::RecordedRound r;
    rounds = 0;
    while (reader->next(r)) {
        ++rounds;
        for (const io::RecordedExchange& e : r.exchanges) {
            std::string s;
            for (const io::Received& got : e.reply)
                s += std::string(s.empty() ? "" : "+") + (got.late                 ? "late"
                                                          : got.frame == e.request ? "echo"
                                                                                   : "ok");
            if (e.timed_out) s += std::string(s.empty() ? "" : "+") + "timeout";
            out.push_back(s);
        }
    }
    return out;
}

TEST(Capture, IsARecordingOfWhatTheHostSaw)
{
    // A late 43 that is not taken times out, and its frame is heard with the next round's 41 as
    // late+ok. When the late frame ends at 4.045 s, before the host's 44 at 4.05 s, it is recorded
    // as the 43's answer. A refused 44 ends its round with no 46. The 44 and 46 asked before the
    // first 41 are left out.
    const Captured rows[] = {
        {"a lost 46: its time-out, then a new round",
         rounds_from(0, 1, 1) + " 41@1.235 43@1.295 44@1.355 46@1.415:drop" +
             rounds_from(4.42, 1, 1),
         3,
         {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "timeout", "ok", "ok", "ok", "ok"}},
        {"a late 43: a time-out, the late frame with the next request",
         " 41@1.235 43@1.295:late" + rounds_from(4.3, 1, 1),
         2,
         {"ok", "timeout", "late+ok", "ok", "ok", "ok"}},
        {"a late 43 the host took: its answer",
         " 41@1.235 43@1.295:late 44@4.05 46@4.11" + rounds_from(5.2, 1, 1),
         2,
         {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok"}},
        {"an echo: no reply of the UPS's",
         " 41@1.235:echo 43@1.295 44@1.355 46@1.415",
         1,
         {"ok", "ok", "ok", "ok"}},
        {"a refused reply ends the round",
         " 41@1.235 43@1.295 44@1.355:chksum" + rounds_from(2.41, 1, 1),
         2,
         {"ok", "ok", "ok", "ok", "ok", "ok", "ok"}},
        {"it begins at a round's first request",
         " 44@0.5 46@0.6" + rounds_from(1.7, 1, 1),
         1,
         {"ok", "ok", "ok", "ok"}},
    };
    for (const Captured& c : rows) {
        const std::vector<Exchange> log = log_of(c.line);
        long rounds = 0;
        // CaptureHead is left default, and rounds comes back as the number of rounds written.
        const std::string text =
            conform::capture_text(log, 0, log.size(), conform::CaptureHead{}, rounds);
        EXPECT_EQ(rounds, c.rounds) << c.name;
        const std::string path = testing::TempDir() + "vx40-capture.jsonl";
        std::ofstream(path, std::ios::binary) << text;
        long read = 0;
        EXPECT_EQ(shapes(path, read), c.shape) << c.name << "\n" << text;
        EXPECT_EQ(read, c.rounds) << c.name;
        std::remove(path.c_str());
    }
}

TEST(Capture, OnABusIsTheUnitsOwnRecording)
{
    // Unit 02's 46 is dropped in the second of three units' rounds.
    const std::vector<Exchange> log = log_of(
        BusLine().rounds(1).part("01").part("02", "46:drop").part("03").wait(1).rounds(1).line);
    long rounds = 0;
    // The last argument keeps only unit 02's exchanges. Its three parts make three rounds, and the
    // 8th exchange is its dropped 46.
    const std::string text =
        conform::capture_text(log, 0, log.size(), conform::CaptureHead{}, rounds, 0x02);
    EXPECT_EQ(rounds, 3);
    const std::string path = testing::TempDir() + "vx40-capture-bus.jsonl";
    std::ofstream(path, std::ios::binary) << text;
    long read = 0;
    EXPECT_EQ(shapes(path, read),
              std::vector<std::string>(
                  {"ok", "ok", "ok", "ok", "ok", "ok", "ok", "timeout", "ok", "ok", "ok", "ok"}))
        << text;
    std::string warning;
    auto reader = io::open_recording(path, warning);
    io::RecordedRound r;
    // Every request written is unit 02's.
    while (reader->next(r)) {
        for (const io::RecordedExchange& e : r.exchanges)
            EXPECT_EQ(protocol::frame_head(e.request)->adr, 0x02) << e.request;
    }
    std::remove(path.c_str());
}

}  // namespace
