// vx40-ups's command line: its options as declared (their help is the
// manual page's and the completion's), and the checks made on them before
// anything is read or opened: the line named one way, no file both read and
// written, a capture never replaced, the control interface's address and
// token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace ups {

struct Options {
    std::string port;
    unsigned baud = 4800;
    bool pty = false;
    std::string link;
    std::string adr = "01";
    std::vector<std::string> units;
    std::string ver = "21";
    std::string scenario;
    std::string replay;
    std::string trace;
    bool debug = false;
    std::string json;
    bool quiet = false;
    bool line_rate = false;
    int late_ms = 2100;
    std::string reply_delay;
    std::uint32_t seed = 1;
    int char_gap_ms = 0;
    bool echo = false;
    bool rs485 = false;
    std::vector<std::string> tap;  // HOST_PORT (or "pty") and UPS_PORT
    std::string settings;
    std::uint32_t device_id = 1;
    std::string record;
    int timeout_s = 2;
    std::string serve;
    std::string token;
    std::string token_text;  // read from --token's file with the options
    std::size_t events_kept = 65536;
};

// The options declared on `app`, each into `o`; CLI::Error for a bad one.
void declare_options(CLI::App& app, Options& o);
// What the options say together, checked once they are read: the line, the
// files, --reply-delay, --rs485. CLI::ValidationError naming what is wrong.
void check_options(const Options& o);
// --serve and --token read with the options: a bad one is a bad option
// (CLI::ValidationError); the token's text kept in `o`.
void check_control(Options& o);
// "MS" or "MS..MS", each 0..60000; the pair, or a CLI::ValidationError.
std::pair<int, int> delay_range(const std::string& text);
// The tap's recordings: one, or on a bus one a unit (FILE-ADR.EXT).
std::vector<std::string> record_paths(const Options& o);

}  // namespace ups
