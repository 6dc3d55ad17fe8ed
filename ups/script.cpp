/*
 * Turns the parsed options into a Script in one of three exclusive modes, tried in order. --tap
 * loads the tap's scenario, settings and unit addresses. --replay opens a recording behind a
 * Replayer. Otherwise each --unit, or the lone --adr, becomes a Unit with its scenario. A
 * std::invalid_argument raised while reading is rethrown as CLI::ValidationError, so it is
 * reported like a bad option.
 */
#include "script.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "json_text.h"
#include "number.h"
#include "recording.h"
#include "text.h"

namespace ups {

namespace {

emulator::Scenario scenario_of(const std::string& file)
{
    return file.empty() ? emulator::demo_scenario() : emulator::read_scenario(file);
}

// The units behind the tap: addresses only, each once.
std::vector<std::uint8_t> tap_units(const Options& o)
{
    std::vector<std::uint8_t> units;
    for (const std::string& u : o.units) {
        const auto adr = io::hex_byte(u);
        if (!adr) {
            throw CLI::ValidationError("--unit " + u +
                                       ": with --tap, the address of a unit behind it, a byte "
                                       "in hex (the UPS's replies are its own: no scenario)");
        }
        // A repeated address is refused, naming the second word that gave it.
        if (std::find(units.begin(), units.end(), *adr) != units.end()) {
            throw CLI::ValidationError("--unit " + u + ": a second unit at " + protocol::hex(*adr));
        }
        units.push_back(*adr);
    }
    return units;
}

// The tap's: its scenario (what passes is changed only when one is given),
// the host's settings for the recording, the units behind it.
void load_tap(const Options& o, Script& s)
{
    if (!o.scenario.empty()) s.tap_scenario = emulator::read_scenario(o.scenario);
    s.settings = Json::Value(Json::objectValue);
    if (!o.settings.empty()) s.settings = io::read_json_object("settings", o.settings);
    s.described = o.scenario.empty() ? "unchanged" : "changed by " + o.scenario;
    s.tap_units = tap_units(o);
    for (const std::uint8_t adr : s.tap_units) {
        // Addresses were checked distinct, so only the first matches front() and takes "; units ";
        // units 01 and 02 give "unchanged; units 01, 02".
        s.described += (adr == s.tap_units.front() ? "; units " : ", ") + protocol::hex(adr);
    }
}

// The units on the line, each at its address with its scenario (its own,
// --scenario's or the demo), said for the start line.
void load_units(const Options& o, Script& s)
{
    std::vector<std::string> units = o.units;
    // With no --unit the single unit is --adr, which has no colon, so it takes --scenario or the
    // demo.
    if (units.empty()) units.push_back(o.adr);
    for (const std::string& u : units) {
        const auto colon = u.find(':');
        const auto adr = io::hex_byte(u.substr(0, colon));
        // Catches a trailing colon with no file name; with no colon, npos + 1 wraps to 0 and
        // matches only an empty word, and substr(0, npos) takes the whole word.
        if (!adr || colon + 1 == u.size()) {
            throw CLI::ValidationError("--unit " + u +
                                       ": expected ADR or ADR:SCENARIO, ADR a byte in hex");
        }
        for (const auto& other : s.units) {
            if (other->ups.adr() == *adr) {
                throw CLI::ValidationError("--unit " + u + ": a second unit at " +
                                           protocol::hex(*adr));
            }
        }
        const std::string file = colon == std::string::npos ? o.scenario : u.substr(colon + 1);
        emulator::Scenario scenario = scenario_of(file);
        const std::string name = (file.empty() ? std::string("the built-in demo") : file) + ", " +
                                 std::to_string(scenario.rounds.size()) + " rounds";
        // One unit is described whole on the start line. Several give a comma list of addresses
        // there and a line each in unit_lines, such as "  unit 02: VER 21, the built-in demo, 3
        // rounds".
        if (units.size() == 1) {
            s.described =
                "ADR " + protocol::hex(*adr) + " VER " + protocol::hex(s.ver) + " (" + name + ")";
        } else {
            s.described += (s.described.empty() ? "" : ", ") + protocol::hex(*adr);
            s.unit_lines.push_back("  unit " + protocol::hex(*adr) + ": VER " +
                                   protocol::hex(s.ver) + ", " + name);
        }
        // Heap-held because a Unit must not move: its LineUps keeps the address of the scenario's
        // rounds.
        s.units.push_back(std::make_unique<Unit>(*adr, s.ver, std::move(scenario)));
    }
}

}  // namespace

Script load(const Options& o)
{
    Script s;
    // Dereferenced without a check: o.ver must already be a valid hex byte.
    s.ver = *io::hex_byte(o.ver);
    try {
        if (!o.tap.empty()) {
            load_tap(o, s);
            return s;
        }
        if (!o.replay.empty()) {
            // Read through once for faults; served as it is read again.
            std::string warning;
            s.replay = std::make_unique<Replayer>(io::open_recording(o.replay, warning));
            // A warning does not stop the run; it goes to standard error and the recording is
            // still served.
            if (!warning.empty()) {
                std::cerr << "vx40-ups: warning: recording " << o.replay << ": " << warning << '\n';
            }
            s.described = "the recording " + o.replay;
            return s;
        }
        load_units(o, s);
    } catch (const std::invalid_argument& e) {
        throw CLI::ValidationError(e.what());
    }
    return s;
}

}  // namespace ups
