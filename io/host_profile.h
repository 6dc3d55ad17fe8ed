// A host's profile: what its protocol layer does on the line (how long it
// waits for a reply, whether it asks again, what follows a lost or a
// refused reply, how it paces requests and rounds, the units it polls).
// One reader for every program: vx40-conform judges a host by it and
// writes the one it learns, vx40-bench's stand-in host behaves by it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace io {

// What the host does when a request goes unanswered (after its retries)
// or when it refuses a reply.
enum class After {
    NewRound,     // the round ends: the next round begins with 2A41
    NextRequest,  // the round goes on with its next request
    AsLost,       // (a refused reply) ignored: the host waits out its time-out
};

struct HostProfile {
    int version = 1;
    std::string name;
    std::string source;           // "built-in" or the file's path
    int reply_timeout_ms = 2000;  // from a request to the host giving up on it
    int retries = 0;              // a lost reply's request asked again this many times
    After after_lost = After::NewRound;
    After after_refused = After::NewRound;
    int round_gap_ms = 1000;          // from a round's end to the next round's 2A41
    int round_period_ms = 0;          // or from a round's 2A41 to the next (0: by the gap)
    int request_gap_ms = 0;           // from a reply to the round's next request
    std::vector<std::uint8_t> units;  // the addresses the host polls, in its order (a bus: 2+)
    bool echo = true;                 // an echoing line is one this host may meet
    int early_ms = 250;               // a figure may come this much sooner than its window says
    int late_ms = 700;                // ... or this much later (the host's and our scheduling)
    Json::Value json;                 // as read, for the reports
};

// A profile's text read; std::invalid_argument naming the source and the
// field: "profile FILE: reply_timeout_ms: a whole number 1..600000".
HostProfile parse_host_profile(const std::string& text, const std::string& source);
// A profile file read; the same, or "profile FILE: cannot read: reason".
HostProfile read_host_profile(const std::string& path);

// "new_round", "next_request", "as_lost".
const char* after_name(After a);

// The figures a profile's "spread" may speak of, in the order they are
// written: the whole numbers, then the choices.
inline constexpr const char* kProfileFigures[] = {
    "reply_timeout_ms", "retries",    "round_gap_ms",  "round_period_ms",
    "request_gap_ms",   "after_lost", "after_refused", "units"};

}  // namespace io
