// A case's capture: its exchanges as a recording in the bench's format
// (io/recording.h), as the host saw them, so that `vx40-bench --replay`
// plays them at the plug-in and `vx40-ups --replay` serves them to a host.
// A round begins at each 2A41; a request with no reply has its "timeout"
// (at the profile's time-out, or at the host's next request if that came
// first); a reply sent after the time-out is judged by the host's next
// request, as the host judged it: the host went on in the round, it took it
// as its answer; else it was late, and goes with that next request. A
// frame the host heard back from its own request is no reply.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <json/value.h>

#include "line_log.h"

namespace conform {

struct CaptureHead {
    std::uint32_t device_id = 1;
    Json::Value settings{Json::objectValue};
    std::string line;
    unsigned baud = 4800;
    int timeout_ms = 2000;  // the profile's: what the host waits
};

// The recording's lines (each ending in a newline) for the unit's exchanges
// in [from, to) (on a bus, those of `unit`), from the first 2A41 on; its
// rounds in `rounds`.
std::string capture_text(const std::vector<Exchange>& log, std::size_t from, std::size_t to,
                         const CaptureHead& head, long& rounds, UnitFilter unit = {});

}  // namespace conform
