// A recording made into a case (--case-from): recordings written by the
// tools' own recording writer, each with a fault the host met (a lost
// reply, a late one, one it refuses), at the first round, the last, or
// between; the case read back by the catalogue's reader, its replies as the
// host heard them and the fault marked where it was. Bad recordings and
// places refused naming the file, the place and the reason; replies as
// recorded written by hand refused naming their field.
#include <gtest/gtest.h>

#include <json/value.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "case_from.h"
#include "catalogue.h"
#include "common.h"
#include "frame.h"
#include "recording.h"
#include "text.h"
#include "ups.h"

namespace {

using conform::RecordedReply;

// Builds the frame the emulator, at its default state, sends for this CID2, from unit 01. The
// fourth field, which requests fill with their CID2, is 0 here; the rtn fault puts 2 there
// instead. The dereference assumes reply_info has an answer for each of 41, 43, 44 and 46.
std::string reply_to(std::uint8_t cid2)
{
    const auto info = emulator::Emulator(emulator::UpsState{}).reply_info(cid2);
    return protocol::encode_frame(0x21, 0x01, 0x2A, 0x00, *info);
}

// Frames end in a carriage return, so the character before it is the CHKSUM's last digit. A '0'
// becomes '1' and any other digit becomes '0', so the frame always changes: ...FDA4\r turns into
// ...FDA0\r.
std::string bad_checksum(std::string frame)
{
    char& digit = frame[frame.size() - 2];
    digit = digit == '0' ? '1' : '0';
    return frame;
}

// A recording of rounds, each "41 43 44 46:lost": a request and what came
// of it (ok when nothing is said): lost (its time-out), late (its time-out,
// the frame with the host's next request), chksum (a frame with a wrong
// CHKSUM), rtn (an error return), cut (part of a frame, then the time-out).
// Round N begins at 3N - 2.5 s, a request every 0.5 s.
struct Writer {
    // The recording built so far, one event per line.
    std::string text;
    std::string late;  // a late frame for the next request
    // The event being built. io::frame_event and the other event writers fill it, and put moves it
    // into text.
    std::string line;

    // Ends the event with a newline and clears the buffer, so the next writer starts empty. Every
    // event written must be followed by a call to put.
    void put()
    {
        text += line + '\n';
        line.clear();
    }
    // Records one thing heard: the frame, any characters heard before or instead of it as noise,
    // and whether it came late. Every event gets the same fixed wall clock.
    void rx(double t, long round, std::size_t step, const std::string& frame, bool is_late,
            const std::string& noise = "")
    {
        io::Received got{noise, frame, 1800000000, is_late};
        io::frame_event(line, "rx", t, round, step, frame, &got);
        put();
    }
    // Writes one request and what the host heard for it, in this order. First the request, then
    // any frame held back from the previous request, marked late and 0.01 s on. Then this
    // request's own reply 0.1 s on, and for lost, late and cut a time-out 2 s after the request. A
    // lost request hears nothing before its time-out; a late one hears nothing and hands its frame
    // on.
    void exchange(const std::string& token, double t, long round, std::size_t step)
    {
        const auto colon = token.find(':');
        // The CID2 is read as hex, so "46" gives 0x46.
        const auto cid2 = static_cast<std::uint8_t>(std::stoi(token.substr(0, colon), nullptr, 16));
        // A token with no colon is ok, so "41" means the same as "41:ok".
        const std::string kind = colon == std::string::npos ? "ok" : token.substr(colon + 1);
        io::frame_event(line, "tx", t, round, step, protocol::encode_frame(0x21, 1, 0x2A, cid2, {}),
                        nullptr);
        put();
        // The held frame goes out once, with the request that follows. Because the Writer lives
        // across rounds, a late frame on a round's last request comes with the next round's first
        // request; after the last round, nothing brings it.
        if (!late.empty()) rx(t + 0.01, round, step, late, true);
        late.clear();
        const std::string frame = reply_to(cid2);
        if (kind == "ok") rx(t + 0.1, round, step, frame, false);
        if (kind == "chksum") rx(t + 0.1, round, step, bad_checksum(frame), false);
        if (kind == "rtn")
            rx(t + 0.1, round, step, protocol::encode_frame(0x21, 1, 0x2A, 2, {}), false);
        // A cut reply is heard as noise only: its first 20 characters, with no frame at all.
        if (kind == "cut") rx(t + 0.1, round, step, "", false, frame.substr(0, 20));
        if (kind == "lost" || kind == "late" || kind == "cut") {
            io::frame_event(line, "timeout", t + 2, round, step, "", nullptr);
            put();
        }
        // Held only after this request's own events are written, so it reaches the next request
        // and never this one.
        if (kind == "late") late = frame;
    }
};

// The session line comes first, then each round between a "round" clock event and a "read" clock
// event. Requests sit at 3k + 0.5·step s, for zero-based round k and step 1..4. Round 1 asks at
// 0.5, 1.0, 1.5 and 2.0 s, with its last reply heard at 2.1 s; round 4 runs from 9.5 s to 11.1 s.
std::string recording_of(const std::vector<std::string>& rounds)
{
    Writer w;
    io::session_event(w.line, 1, Json::Value(Json::objectValue), "", 1800000000, "test", 4800,
                      2000);
    w.put();
    for (std::size_t k = 0; k < rounds.size(); ++k) {
        const long round = static_cast<long>(k) + 1;
        io::clock_event(w.line, "round", round, 1800000000);
        w.put();
        std::istringstream in(rounds[k]);
        std::size_t step = 0;
        // step counts the tokens read so far, so step + 1 is the request's place in its round,
        // starting at 1.
        for (std::string token; in >> token; ++step)
            w.exchange(token, 3.0 * static_cast<double>(k) + 0.5 * static_cast<double>(step + 1),
                       round, step + 1);
        io::clock_event(w.line, "read", round, 1800000000);
        w.put();
    }
    return w.text;
}

// A round of all four requests, each answered in time.
const std::string kClean = "41 43 44 46";

// Written in binary so the newlines stay as written. Rows reuse one file name and remove the file
// afterwards.
std::string file_of(const std::string& text, const std::string& name)
{
    const std::string path = testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// What a made case holds: its rounds' numbers, the marked reply's round,
// request and fault, its checks, and the case read back.
struct MadeCase {
    // The made case, as the catalogue's reader took it back.
    conform::Catalogue catalogue;
    // The recording's round numbers, in the order the case holds them.
    std::vector<long> rounds;
    long fault_round = 0;
    // The one reply marked with a fault.
    RecordedReply fault;
    // Each check's kind, followed by "=after" when the row has an after member.
    std::vector<std::string> checks;
};

// Makes a case of the recording and reads its text back with parse_catalogue, so each row checks
// both what case_from writes and that the reader accepts it. An empty at leaves the place default,
// which the rows show picks the first round with a fault. around is the number of rounds taken on
// each side, clipped at the recording's ends: around 1 at round 3 of 5 gives rounds 2 3 4, and
// around 2 at round 1 gives 1 2 3.
MadeCase made(const std::string& path, const std::string& at, int around, const std::string& id = "")
{
    conform::CaseFrom how;
    how.recording = path;
    // place_of is dereferenced, so a non-empty at must be a place it accepts.
    how.at = at.empty() ? conform::FaultPlace{} : *conform::place_of(at);
    how.around = around;
    how.id = id;
    MadeCase m;
    m.catalogue = conform::parse_catalogue(conform::case_from(how).text, "made.json");
    const conform::Stimulus& s = m.catalogue.cases.at(0).stimulus;
    EXPECT_EQ(s.kind, conform::Stimulus::Kind::Replies);
    for (const conform::ReplyRound& r : s.replies) m.rounds.push_back(r.round);
    // Gives the index of the marked reply's round and of the reply within that round.
    const auto [i, j] = conform::marked_reply(s.replies);
    m.fault_round = s.replies[i].round;
    m.fault = s.replies[i].replies[j];
    for (const conform::CheckRow& c : m.catalogue.cases[0].checks)
        m.checks.push_back(c.kind +
                           (c.row.isMember("after") ? "=" + c.row["after"].asString() : ""));
    return m;
}

// What a case made of the recording holds, for a row: the rounds taken,
// the marked reply's round, request and fault, and the checks.
std::string shape(const MadeCase& m)
{
    std::string s = "rounds";
    for (const long r : m.rounds) s += " " + std::to_string(r);
    // Produces, for example, "rounds 2 3 4; 3/46 lost; next_request=lost repeats recovers": the
    // fault's round, its request in hex and the fault's name, then the checks in order.
    s += "; " + std::to_string(m.fault_round) + "/" + protocol::hex(m.fault.cid2) + " " +
         m.fault.fault + ";";
    for (const std::string& c : m.checks) s += " " + c;
    return s;
}

// A recording, the place and the rounds asked, and the case made of it.
struct Marked {
    const char* name;
    std::vector<std::string> rounds;
    const char* at;
    int around;
    std::string made;
};

// A lost or late reply gives a case checked as lost, with repeats; a bad CHKSUM or error return is
// checked as refused, without repeats. A late 46 in the last round is marked lost, since no later
// request brought its frame. 7.9 s falls among round 3's requests (6.5 .. 8.0 s), and 9.9 s falls
// in its last request's time-out wait, which ends at 10.0 s.
std::vector<Marked> marked_rows()
{
    const std::string lost = " next_request=lost repeats recovers";
    const std::string refused = " next_request=refused recovers";
    return {
        {"a lost 46 between clean rounds",
         {kClean, kClean, "41 43 44 46:lost", kClean, kClean},
         "3",
         1,
         "rounds 2 3 4; 3/46 lost;" + lost},
        {"a late 43: its frame came with the next request",
         {kClean, "41 43:late", kClean},
         "2",
         1,
         "rounds 1 2 3; 2/43 late;" + lost},
        {"a bad CHKSUM on 44",
         {kClean, "41 43 44:chksum", kClean},
         "2",
         1,
         "rounds 1 2 3; 2/44 refused;" + refused},
        {"an error return on 41",
         {kClean, "41:rtn", kClean},
         "2",
         0,
         "rounds 2; 2/41 refused;" + refused},
        {"part of a frame, then the time-out",
         {"41 43:cut", kClean},
         "1",
         1,
         "rounds 1 2; 1/43 lost;" + lost},
        {"at the very first round: none before it",
         {"41:lost", kClean, kClean, kClean},
         "1",
         2,
         "rounds 1 2 3; 1/41 lost;" + lost},
        {"at the very last round, its last request",
         {kClean, kClean, "41 43 44 46:lost"},
         "3",
         2,
         "rounds 1 2 3; 3/46 lost;" + lost},
        {"a late 46 in the last round: nothing brought its frame",
         {kClean, "41 43 44 46:late"},
         "2",
         1,
         "rounds 1 2; 2/46 lost;" + lost},
        {"no place given: the first round with a fault",
         {kClean, kClean, kClean, "41 43 44:chksum", "41 46:lost"},
         "",
         1,
         "rounds 3 4 5; 4/44 refused;" + refused},
        {"a time within a round",
         {kClean, kClean, "41 43 44 46:lost", kClean},
         "7.9s",
         0,
         "rounds 3; 3/46 lost;" + lost},
        {"a time within the last round, its time-out's wait",
         {kClean, kClean, "41 43 44 46:lost"},
         "9.9s",
         1,
         "rounds 2 3; 3/46 lost;" + lost},
    };
}

TEST(CaseFrom, TheFaultIsMarkedWhereTheHostMetIt)
{
    // Every row writes to the same file name, so each file is removed before the next row writes
    // it.
    for (const Marked& r : marked_rows()) {
        const std::string path = file_of(recording_of(r.rounds), "vx40-case-from.jsonl");
        const MadeCase m = made(path, r.at, r.around);
        EXPECT_EQ(shape(m), r.made) << r.name;
        // Every made case is for unit 01, the address the Writer puts in its requests.
        EXPECT_EQ(m.catalogue.cases[0].unit, std::optional<std::uint8_t>(0x01)) << r.name;
        std::remove(path.c_str());
    }
}

TEST(CaseFrom, TheRepliesAreAsTheHostHeardThem)
{
    const std::string path = file_of(
        recording_of({kClean, "41 43:late", "41 43 44:chksum", kClean}), "vx40-case-heard.jsonl");
    // Round 2 with one round on each side and an id given: rounds 1, 2 and 3 of the four.
    const MadeCase m = made(path, "2", 1, "site-late-43");
    EXPECT_EQ(m.catalogue.cases[0].id, "site-late-43");
    EXPECT_EQ(m.catalogue.version, 2);
    const auto& rounds = m.catalogue.cases[0].stimulus.replies;
    ASSERT_EQ(rounds.size(), 3U);
    // Round 1 whole and plain; the late frame is 43's, not the next 41's.
    ASSERT_EQ(rounds[0].replies.size(), 4U);
    EXPECT_EQ(rounds[0].replies[3].frame, reply_to(0x46));
    // Round 2 holds only the 41 and 43 it asked. The 43's frame, heard with round 3's 41, is kept
    // on the 43 and marked late.
    ASSERT_EQ(rounds[1].replies.size(), 2U);
    EXPECT_EQ(rounds[1].replies[1].frame, reply_to(0x43));
    EXPECT_TRUE(rounds[1].replies[1].late);
    // Round 3's 41 gets its own reply, not the late frame heard with its request.
    EXPECT_EQ(rounds[2].replies[0].frame, reply_to(0x41));
    EXPECT_FALSE(rounds[2].replies[0].late);
    // Another fault in the rounds taken is played as heard, not marked.
    EXPECT_EQ(rounds[2].replies[2].frame, bad_checksum(reply_to(0x44)));
    EXPECT_EQ(rounds[2].replies[2].fault, "");
    EXPECT_EQ(m.catalogue.cases[0].stimulus.text, "43 late as recorded (round 2)");
    EXPECT_EQ(m.catalogue.cases[0].stimulus.cid2, 0x43);
    // MadeCase from the recording's name when no id is given.
    const MadeCase named = made(path, "2", 0);
    EXPECT_EQ(named.catalogue.cases[0].id, "vx40-case-heard-r2-43-late");
    std::remove(path.c_str());
}

// Returns the refusal's message, or an empty string when case_from accepts the recording. around
// stays at its default.
std::string refusal(const std::string& path, const std::string& at, const std::string& id = "")
{
    conform::CaseFrom how;
    how.recording = path;
    if (!at.empty()) how.at = *conform::place_of(at);
    how.id = id;
    try {
        conform::case_from(how);
        return "";
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
}

TEST(CaseFrom, BadRecordingsAndPlacesAreRefusedNamingThem)
{
    // Four rounds, with a lost 46 in round 2.
    const std::string whole = recording_of({kClean, "41 43 44 46:lost", kClean, kClean});
    // Cut in its fourth round: three whole rounds read.
    const std::string torn = whole.substr(0, whole.rfind("\"tx\"") + 10);
    struct Row {
        const char* name;
        std::string text;
        const char* at;
        const char* id;
        const char* says;
    };
    const Row rows[] = {
        {"a round out of range", whole, "9", "",
         "round 9: out of range: the recording has 4 whole round(s)"},
        {"a clean round asked", whole, "3", "",
         "round 3: no fault there: every request answered in time"},
        {"no fault in any", recording_of({kClean, kClean}), "", "",
         "its rounds: no fault in any: every request answered in time by a frame the host "
         "takes; the recording has 2 whole round(s)"},
        {"a time before its first round", whole, "0.1s", "",
         "0.100 s: before its first whole round (round 1, 0.500 s .. 2.100 s)"},
        {"a time after its last round", whole, "12.2s", "",
         "12.200 s: after its last whole round (round 4, 9.500 s .. 11.100 s); the recording has "
         "4 whole round(s)"},
        {"a truncated file: the round asked is cut", torn, "4", "",
         "round 4: out of range: the recording has 3 whole round(s) (line 3"},
        {"a file cut in its session line", whole.substr(0, 30), "", "", "no session line"},
        {"an empty file", "", "", "", "no session line: not a recording"},
        {"not a recording", "{\"event\": \"round\"}\n", "", "",
         "line 1: the session line must come first"},
        {"a bad id", whole, "2", "Lost 46", "--id Lost 46: 1..40 of a-z, 0-9 and -"},
    };
    for (const Row& r : rows) {
        const std::string path = file_of(r.text, "vx40-case-bad.jsonl");
        const std::string said = refusal(path, r.at, r.id);
        // Refusals of a recording or a place start by naming the file, as "recording <path>:". The
        // bad-id row is checked only for its reason; rfind at position 0 tests for a prefix.
        if (std::string(r.id).empty()) {
            EXPECT_EQ(said.rfind(std::string("recording ") + path + ":", 0), 0U)
                << r.name << ": " << said;
        }
        EXPECT_NE(said.find(r.says), std::string::npos) << r.name << ": " << said;
        std::remove(path.c_str());
    }
    // A file that does not exist is refused as unreadable.
    EXPECT_NE(refusal(testing::TempDir() + "vx40-no-such.jsonl", "").find("cannot read"),
              std::string::npos);
}

// place_of takes a positive whole number as a round, or a number followed directly by s as
// seconds. Every other row is refused: round 0, a sign, a bare decimal, a space before s, an
// exponent, and a round too large to hold. Seconds print with three decimals.
TEST(CaseFrom, PlacesAreARoundOrATime)
{
    const std::pair<const char*, const char*> rows[] = {
        {"15", "round 15"}, {"12.5s", "12.500 s"},
        {"0s", "0.000 s"},  {"0", ""},
        {"-3", ""},         {"1.5", ""},
        {"s", ""},          {"12.5 s", ""},
        {"x", ""},          {"", ""},
        {"3e2s", ""},       {"99999999999999999999", ""},
    };
    for (const auto& [text, place] : rows) {
        const auto p = conform::place_of(text);
        const std::string said = !p         ? ""
                                 : p->round ? "round " + std::to_string(*p->round)
                                            : conform::seconds_text(*p->seconds);
        EXPECT_EQ(said, place) << text;
    }
}

// A catalogue of version 2 whose one case has these recorded replies.
std::string recorded_case(const std::string& replies, int version = 2)
{
    // Builds a catalogue with one case, id r, with one recovers check; the replies text is
    // inserted as it stands.
    return "{\"catalogue\": " + std::to_string(version) +
           R"(, "cases": [{"id": "r", "title": "t", "checks": [{"check": "recovers"}],
               "stimulus": {"replies": )" +
           replies + "}}]}";
}

TEST(CaseFrom, RepliesWrittenByHandAreRefusedNamingTheirField)
{
    // A whole frame as a JSON string, for rows that need a reply the reader accepts.
    const std::string frame = R"("~21012A00000000FDA4\r")";
    const std::string ok = R"({"request": "41", "reply": )" + frame + "}";
    const std::string lost = R"({"request": "46", "fault": "lost"})";
    // Wraps replies in a single round numbered 3.
    const auto round = [](const std::string& replies) {
        return R"([{"round": 3, "replies": [)" + replies + "]}]";
    };
    // Each message is looked for after the reader's prefix naming the file and case. It names the
    // field by its path, as in stimulus.replies[0].replies[0].fault.
    const std::pair<std::string, const char*> rows[] = {
        {recorded_case(round(ok + ", " + lost), 1),
         "stimulus.replies: replies as recorded need the catalogue's version 2"},
        {recorded_case(round(ok)), "stimulus.replies: no reply marked with a \"fault\""},
        {recorded_case(round(lost + ", " + lost)), "stimulus.replies: 2 replies marked"},
        {recorded_case("[]"), "stimulus.replies: a list of 1..21 rounds"},
        {recorded_case(R"([{"round": 0, "replies": [)" + lost + "]}]"),
         "stimulus.replies[0].round: the recording's round"},
        {recorded_case(R"([{"round": 1, "replies": []}])"),
         "stimulus.replies[0].replies: a list of 1..16 replies"},
        {recorded_case(round(R"({"request": "47", "fault": "lost"})")),
         "stimulus.replies[0].replies[0].request: 41, 43, 44 or 46"},
        {recorded_case(round(R"({"request": "46", "reply": "~2101", "fault": "lost"})")),
         "stimulus.replies[0].replies[0].reply: one frame as heard"},
        {recorded_case(
             round(R"({"request": "46", "reply": "x~21012A00000000FDA4\r", "fault": "refused"})")),
         "stimulus.replies[0].replies[0].reply: one frame as heard"},
        {recorded_case(round(R"({"request": "46", "noise": "2g", "fault": "lost"})")),
         "stimulus.replies[0].replies[0].noise: characters as hex digits"},
        {recorded_case(round(R"({"request": "46", "late": true, "fault": "lost"})")),
         "stimulus.replies[0].replies[0].late: a late reply needs its \"reply\""},
        {recorded_case(round(R"({"request": "46", "reply": )" + frame + R"(, "fault": "lost"})")),
         "stimulus.replies[0].replies[0].fault: \"lost\" marks a request given no reply"},
        {recorded_case(round(R"({"request": "46", "reply": )" + frame + R"(, "fault": "late"})")),
         "stimulus.replies[0].replies[0].fault: \"late\" marks a reply that came after"},
        {recorded_case(round(R"({"request": "46", "fault": "dropped"})")),
         "stimulus.replies[0].replies[0].fault: one of lost, late, refused"},
        {recorded_case(round(R"({"request": "46", "fault": "lost", "why": 1})")),
         "stimulus.replies[0].replies[0].why: not a field here"},
    };
    // A row the reader accepts leaves said empty, so the find fails and the row fails.
    for (const auto& [text, says] : rows) {
        std::string said;
        try {
            conform::parse_catalogue(text, "t.json");
        } catch (const std::invalid_argument& e) {
            said = e.what();
        }
        EXPECT_NE(said.find(std::string("catalogue t.json: case r: ") + says), std::string::npos)
            << text << "\n"
            << said;
    }
    // A case the reader accepts. Its noise is read as hex digit pairs, one character each, so 2a78
    // gives "*x". The late reply keeps its frame and flag, and the stimulus text names its
    // request, fault and round.
    const conform::Catalogue read = conform::parse_catalogue(
        recorded_case(round(ok + R"(, {"request": "43", "noise": "2a78", "reply": )" + frame +
                            R"(, "late": true, "fault": "late"})")),
        "t.json");
    const RecordedReply& late = read.cases[0].stimulus.replies[0].replies[1];
    EXPECT_EQ(late.noise, "*x");
    EXPECT_TRUE(late.late);
    EXPECT_EQ(late.frame, "~21012A00000000FDA4\r");
    EXPECT_EQ(read.cases[0].stimulus.text, "43 late as recorded (round 3)");
}

}  // namespace
