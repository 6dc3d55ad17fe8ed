// conform/: vx40-conform, the host graded from the line: a catalogue of
// field faults played at a host through the emulated UPS, each case judged
// by properties of the line. Built on emulator/, io/, protocol/ and
// vocabulary/; nothing below includes it.
//
// The host's profile: what the host's protocol layer is declared to do
// (how long it waits for a reply, whether it asks again, what follows a
// lost or a refused reply, how it paces requests and rounds). Every window
// a check judges is made from it and its margins, never from constants.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace conform {

// What the host does when a request goes unanswered (after its retries)
// or when it refuses a reply.
enum class After {
    NewRound,     // the round ends: the next round begins with 2A41
    NextRequest,  // the round goes on with its next request
    AsLost,       // (a refused reply) ignored: the host waits out its time-out
};

struct Profile {
    int version = 1;
    std::string name;
    std::string source;           // "built-in" or the file's path
    int reply_timeout_ms = 2000;  // from a request to the host giving up on it
    int retries = 0;              // a lost reply's request asked again this many times
    After after_lost = After::NewRound;
    After after_refused = After::NewRound;
    int round_gap_ms = 1000;  // from a round's end to the next round's 2A41
    int round_period_ms = 0;  // or from a round's 2A41 to the next (0: by the gap)
    int request_gap_ms = 0;   // from a reply to the round's next request
    std::vector<std::uint8_t>
        units;           // the addresses the host polls, in its order (a bus: 2 or more)
    bool echo = true;    // an echoing line is one this host may meet
    int early_ms = 250;  // a figure may come this much sooner than its window says
    int late_ms = 700;   // ... or this much later (the host's and our scheduling)
    Json::Value json;    // as read, for the reports
};

// A profile file (or text) read; std::invalid_argument naming the file and
// the field: "profile FILE: reply_timeout_ms: a whole number 1..600000".
Profile read_profile(const std::string& path);
Profile parse_profile(const std::string& text, const std::string& source);
// The built-in profile: vx40-bench as it runs by default (a 2 s time-out,
// no retry, the round ended at a lost or refused reply, 1 s between rounds).
Profile default_profile();

// Milliseconds the line takes for `chars` characters at `baud` (ten bits each).
double chars_ms(std::size_t chars, unsigned baud);
// Characters of one round of four requests and their replies.
std::size_t round_chars();
// One unit's part of a round at `baud`: its four exchanges and request gaps.
double part_ms(const Profile& p, unsigned baud);
// The longest a round of this host should take from one 2A41 to the next
// (on a bus, every unit's part in turn), with its replies at `baud`: the
// upper bound that paces a case's phases.
double cycle_ms(const Profile& p, unsigned baud);
// The longest the host may spend on a lost reply before it asks anything
// again in its round: its time-out, once and once per retry.
double lost_ms(const Profile& p);

const char* after_name(After a);
// "01, 02, 03": addresses as the reports give them.
std::string unit_list(const std::vector<std::uint8_t>& units);

}  // namespace conform
