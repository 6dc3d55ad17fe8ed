// ups/: vx40-ups, the emulated UPS on a real line, built from emulator/,
// io/, protocol/ and vocabulary/; it hosts no plug-in.
//
// What vx40-ups does with each request and each typed command, and what it
// keeps of them (the trace, one JSON line per request and per command): the
// units and the line here (server.cpp), the typed commands' table and what
// each does in server_commands.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "event_log.h"
#include "line_end.h"
#include "replayer.h"
#include "run_outputs.h"
#include "scenario.h"
#include "serial.h"

namespace ups {

// "41" .. "46" as typed: the CID2 of a request this UPS knows; 0 for anything else.
std::uint8_t known_cid(const std::string& word);
// A typed command's words, in lower case: commands are taken in any case.
std::vector<std::string> typed_words(const std::string& line);

// A typed command as its table gives it, for help and for the control
// interface: its verb, the arguments it takes ("CID KIND...", "[FILE]"
// optional, "..." several), its help, and whether it is said to one unit.
struct CommandInfo {
    std::string verb;
    std::string arguments;
    std::string help;
    bool to_unit = false;
};

// One UPS on the line: its address, its script and state, its own rounds
// and silence. Not moved once made: the UPS reads the scenario's rounds.
struct Unit {
    Unit(std::uint8_t adr, std::uint8_t ver, emulator::Scenario s);
    emulator::Scenario scenario;
    std::string source;  // where the scenario came from, for the control interface
    emulator::LineUps ups;
    std::size_t round = 0;
    bool told_after_script = false;
    std::chrono::steady_clock::time_point silent_until{};
};

class Server {
public:
    // `units`: the UPSs on the line, at distinct addresses; or `replay`, a
    // recording served in their place (then no unit).
    Server(std::vector<std::unique_ptr<Unit>> units, Replayer* replay, Outputs& outputs,
           bool quiet);
    // One request from the line: the answer its unit gives, or nothing
    // (another address, a reply, a silent unit). Nothing is kept yet.
    emulator::Answer answer(const io::Received& request);
    // What went out for it: counted, traced, written as JSON, shown.
    void delivered(const io::Received& request, const emulator::Answer& a,
                   const emulator::Delivery& d);
    // Its own characters heard back on an echoing line.
    void echoed(const io::Received& own);
    // One typed command (or one given through the control interface,
    // `api`); the acknowledgement or the refusal with its reason, also kept
    // in the trace and the JSON, whose event number goes to `event`.
    std::string command(const std::string& line, bool api = false, std::uint64_t* event = nullptr);
    // A scenario given whole (the control interface's load): the unit at
    // `adr` takes its state and its rounds from the first.
    std::string load(std::uint8_t adr, emulator::Scenario s, const std::string& source,
                     std::uint64_t* event = nullptr);
    // Each unit as JSON: address, round, script, values, status bytes,
    // alarms, faults armed, silence.
    Json::Value units_json() const;
    bool has_unit(std::uint8_t adr) const;
    static std::vector<CommandInfo> command_list();
    // Requests, answers and faults so far, each unit's round and state.
    std::string status() const;
    std::string summary() const;

    // The typed commands and their help, from one table.
    static std::string help();

private:
    // The counts: requests = answered + unanswered + not sent whole + not
    // for it (each part said when not zero beyond the first three).
    // Read under mutex_.
    std::string counts() const;
    // What went out for a request, in its parts: counted (its unit; its round
    // in `round`; once a unit, that its script is over, in `after_script`),
    // traced, written as a JSON line.
    Unit* tally(const emulator::Answer& a, const std::string& reply, const emulator::Delivery& d,
                std::size_t& round, std::string& after_script);
    void trace_delivery(const io::Received& request, const emulator::Delivery& d,
                        const std::string& sent, bool late, const std::string& in_round,
                        const std::string& note);
    void json_delivery(const io::Received& request, const emulator::Answer& a,
                       const emulator::Delivery& d, const std::string& sent, bool late,
                       std::size_t round, const Unit* u);
    using Words = std::vector<std::string>;
    // One typed command: its verb, the arguments its help names, how many it
    // takes, whether it is said to one unit (and a recording being served
    // refuses it), its help, and what does it (with the words typed, the
    // verb first).
    struct Command {
        const char* verb;
        const char* arguments;
        std::size_t fewest;
        std::size_t most;
        bool changes_ups;
        std::string help;
        std::function<std::string(Server&, Unit*, const Words&)> run;  // a unit when said to one
    };
    static const std::vector<Command>& commands();
    std::string run(const Words& w);
    std::string set(Unit& u, const Words& w);
    std::string drop(Unit& u, const Words& w);
    std::string fault(Unit& u, const Words& w);
    std::string silent(Unit& u, const Words& w);
    std::string scenario(Unit& u, const Words& w);
    std::string load_into(Unit& u, emulator::Scenario s, const std::string& source);
    // The command's line written to the trace and the JSON.
    void said(const std::string& line, const std::string& said, bool api, std::uint64_t* event);
    Unit* unit_at(std::uint8_t adr);
    std::string unit_list() const;
    // "unit 02 " on a bus of several; "" for one.
    std::string unit_prefix(const Unit* u) const;
    double since_start(io::Clock::time_point t) const;
    void show(const std::string& line);

    std::vector<std::unique_ptr<Unit>> units_;
    Replayer* replay_;
    Outputs& outputs_;
    bool quiet_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    mutable std::mutex mutex_;  // the units, counters and silences, shared with the commands
    std::size_t replay_round_ = 0;
    Unit* last_unit_ = nullptr;    // the unit of the request being answered
    bool last_was_reply_ = false;  // ... or a reply heard, which is no request
    // Requests = answered + unanswered + not sent whole + not for it; faults
    // are those among them that a fault changed on purpose.
    unsigned long requests_ = 0;
    unsigned long answered_ = 0;
    unsigned long unanswered_ = 0;  // for it, and nothing sent: silent, dropped
    unsigned long not_sent_ = 0;
    unsigned long faults_ = 0;
    unsigned long ignored_ = 0;  // not addressed to it, or no frame
    unsigned long replies_ = 0;  // replies heard (a unit's, or its own without --echo)
    unsigned long echoes_ = 0;
};

}  // namespace ups
