// The catalogue of cases, as data: a JSON file, versioned, the built-in
// default (default-catalogue.json, built in) or the user's own. A case: its
// id and title, its precondition (clean rounds seen), its stimulus (one
// wire fault on one request as vx40-ups's fault table takes it, a short
// reply, the request given back, a silence, a state raised then cleared,
// or the replies of recorded rounds with a fault marked in them), its checks (rows of a kind and
// its parameters, see checks.h), its time window, in the host's round cycles, and on a bus the unit
// the stimulus falls on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "replies.h"
#include "ups.h"
#include "wire_fault.h"

namespace conform {

struct Stimulus {
    enum class Kind { None, Fault, Short, Echo, Silent, State, Replies };
    Kind kind = Kind::None;
    std::uint8_t cid2 = 0;  // the request it falls on (Fault, Short, Echo; Replies: the marked one)
    // Fault: the row as typed ("drop", "chksum", "rtn=2 rtn_info"); none
    // for a dropped reply.
    std::string words;
    std::optional<emulator::WireFault> fault;
    bool late = false;            // the reply goes after the host's time-out: lost to the host
    std::size_t short_hex = 0;    // Short: INFO hex characters sent
    int silent_s = 0;             // Silent: at least this long ...
    int silent_cycles = 0;        // ... and this many of the host's round cycles
    emulator::RoundScript raise;  // State: from the next round ...
    emulator::RoundScript clear;  // ... cleared after `rounds`
    int rounds = 1;
    std::vector<ReplyRound> replies;  // Replies: the rounds as recorded, one reply marked
    // For a person and the reports: "46 drop", "silent 30 s", ...
    std::string text;
};

// One check row: its kind and the row as given (its parameters).
struct CheckRow {
    std::string kind;
    Json::Value row;
};

struct Case {
    std::string id;
    std::string title;
    int clean_before = 1;  // the precondition: clean rounds seen before the stimulus
    Stimulus stimulus;
    std::vector<CheckRow> checks;
    int window_cycles = 4;  // after the stimulus, the host's round cycles the checks may take
    int clean_after = 1;    // clean rounds the run waits for after the stimulus
    // A profile's feature the case needs: "echo" (a line that gives back
    // what is sent), "bus" (two units or more), or "".
    std::string needs;
    // The unit the stimulus falls on (its address); none: the profile's first.
    std::optional<std::uint8_t> unit;
};

// The catalogue format's versions read; the latest is written. Version 2
// adds replies as recorded.
inline constexpr int kCatalogueVersion = 2;

struct Catalogue {
    int version = 1;
    std::string name;
    std::string source;  // "built-in" or the file's path
    std::string digest;  // SHA-256 of its text
    std::vector<Case> cases;
    const Case* find(const std::string& id) const;
};

// The catalogue's fault, as one line naming the file, the case and the
// field: "catalogue FILE: case lost-46: stimulus.fault: ..." (std::invalid_argument).
Catalogue read_catalogue(const std::string& path);
Catalogue parse_catalogue(const std::string& text, const std::string& source);
// A case's id: 1 to 40 of a-z, 0-9 and -.
bool good_case_id(const std::string& id);
// The built-in catalogue.
Catalogue default_catalogue();

}  // namespace conform
