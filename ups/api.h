// vx40-ups's control interface: the typed commands' table as resources
// (one handler each way: a command given as JSON is the typed command's
// words), the units' state, the scenario loaded and driven, the status and
// summary, the live page; for the simulator and for the tap.
#pragma once

#include <string>
#include <vector>

#include "event_log.h"
#include "http_server.h"
#include "server.h"
#include "tap.h"

namespace ups {

// What every program's interface says of itself at GET /api.
struct ApiAbout {
    std::string mode;     // "serving", "replaying" or "tap"
    std::string started;  // the start line
};

// The typed words a JSON body gives for a command of the table: one field
// per argument of its usage, lower case ("CID KIND..." takes "cid" and
// "kind", a text, a number or a list of them; "[FILE]" may be left out).
// Nothing, with the reason in `why`, for a body that is not such an object.
std::optional<std::string> command_words(const CommandInfo& c, const std::string& body,
                                         std::string& why);

std::vector<control::Route> serving_routes(Server& server, const control::EventLog& events,
                                           const ApiAbout& about);
std::vector<control::Route> tap_routes(Tap& tap, const control::EventLog& events,
                                       const ApiAbout& about);

}  // namespace ups
