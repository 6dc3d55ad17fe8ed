// vx40-conform's command line: its options, read and checked together, and
// what the run plays from them (the catalogue's cases, the host's profile,
// the baseline), each bad input refused as a bad option naming it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "baseline.h"
#include "case_from.h"
#include "catalogue.h"
#include "profile.h"

namespace CLI {
class App;
}

namespace conform {

struct Options {
    std::string port;
    bool pty = false;
    std::string link;
    unsigned baud = 4800;
    bool line_rate = false;
    std::string catalogue;
    std::string profile;
    std::vector<std::string> cases;
    bool list = false;
    std::string captures = "conform-captures";
    std::string json;
    std::string junit;
    std::uint32_t seed = 1;
    std::string reply_delay;
    std::string settings;
    std::uint32_t device_id = 1;
    int wait_s = 60;
    bool quiet = false;
    std::string baseline;
    std::string serve;
    std::string token;
    std::string token_text;  // the token's text, read with the options
    std::string learn;       // the profile learnt from the line goes here
    bool learn_only = false;
    // --case-from: a recording made into a case, no line served.
    std::string case_from;
    std::string at;
    int rounds_around = 1;
    std::string case_id;
    std::string out;
};

// What the run plays and against what.
struct Plan {
    Catalogue catalogue;
    Profile profile;
    std::vector<const Case*> cases;
    Json::Value settings{Json::objectValue};
    std::optional<Baseline> baseline;
};

void declare_options(CLI::App& app, Options& o);
// The plan of the options; CLI::ValidationError naming a bad input.
Plan plan(const Options& o);
// --serve and --token read with the options: a bad one is a bad option.
void check_control(Options& o);
// The case --case-from asks for; CLI::ValidationError for a bad --at.
CaseFrom case_request(const Options& o);
// "MS" or "MS..MS", each 0..60000; CLI::ValidationError otherwise.
std::pair<int, int> delay_range(const std::string& text);

}  // namespace conform
