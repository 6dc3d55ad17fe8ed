// What vx40-ups serves on its line, read before any line is opened: units,
// each with its scenario (the built-in demo by default), or a recording; or,
// for the tap, its scenario, the host's settings and the units behind it.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "replayer.h"
#include "scenario.h"
#include "server.h"

namespace ups {

// What the line serves: units, each with a scenario (the built-in demo by
// default), or a recording; CLI::ValidationError naming what cannot be read.
struct Script {
    std::vector<std::unique_ptr<Unit>> units;
    std::unique_ptr<Replayer> replay;
    emulator::Scenario tap_scenario;      // with --tap
    std::vector<std::string> unit_lines;  // several units: a line each, under the start line
    Json::Value settings;                 // with --tap
    std::vector<std::uint8_t> tap_units;  // with --tap on a bus
    std::uint8_t ver = 0x21;
    std::string described;  // for the start line
};

// What the options name, read; CLI::ValidationError naming what cannot be.
Script load(const Options& o);

}  // namespace ups
