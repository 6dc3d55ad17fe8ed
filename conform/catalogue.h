// The catalogue of cases, as data: a JSON file, versioned, the built-in
// default (default-catalogue.json, built in) or the user's own. A case: its
// id and title, its precondition (clean rounds seen), its stimulus (one
// wire fault on one request as vx40-ups's fault table takes it, a short
// reply, the request given back, a silence, or a state raised then
// cleared), its checks (rows of a kind and its parameters, see checks.h),
// its time window, in the host's round cycles, and on a bus the unit the
// stimulus falls on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "ups.h"
#include "wire_fault.h"

namespace conform {

struct Stimulus {
    enum class Kind { None, Fault, Short, Echo, Silent, State };
    Kind kind = Kind::None;
    std::uint8_t cid2 = 0;  // the request it falls on (Fault, Short, Echo)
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
// The built-in catalogue.
Catalogue default_catalogue();

}  // namespace conform
