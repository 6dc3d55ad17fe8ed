// The tools' HTTP/1.1 server (Boost.Beast): JSON resources by a table of
// routes, the event log as a stream of Server-Sent Events from a point the
// client names, pages; safe by default (a loopback address or a Unix socket
// of mode 0600; any other address only with a bearer token), with limits on
// bodies, clients and a client that does not read.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "event_log.h"

namespace control {

// Where to listen, from --serve: "PORT", "HOST:PORT", "[V6]:PORT" or
// "unix:PATH". std::invalid_argument naming the text and the reason.
struct Listen {
    std::string given;  // the text --serve gave
    bool unix_socket = false;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: one the system chooses (said at start)
    std::string path;        // unix:PATH
    bool loopback = true;
};
Listen parse_listen(const std::string& given);
// --serve and --token as the options give them, checked together: the
// token's text ("" for none), `warning` when others can read its file;
// std::invalid_argument naming the option (a bad address, an unreadable
// token, an address off loopback with no token).
std::string checked_token(const std::string& serve, const std::string& token_file,
                          std::string& warning);
// The bearer token held in FILE (its first line); std::invalid_argument
// for a file that cannot be read or holds none; `warning` when others can
// read it.
std::string read_token(const std::string& file, std::string& warning);

struct Request {
    std::string method;
    std::string path;  // without the query
    std::map<std::string, std::string> query;
    std::string body;
    std::string content_type;
};

struct Response {
    unsigned status = 200;
    std::string body;
    std::string type = "application/json";
    std::string allow;  // a 405's methods
};
// A body of this type, 200.
Response content(std::string body, std::string type);
// A JSON body with this status.
Response json_response(const Json::Value& v, unsigned status = 200);
// A text made fit for a JSON body: bytes that are no UTF-8, and control,
// format and line or paragraph separating characters (Unicode's Cc, Cf, Zl,
// Zp) but the new line, as '?'.
std::string printable(const std::string& text);
// A word as a person types one: well-formed UTF-8 with no control or format
// character, no space and no line or paragraph separator of any kind (by
// the characters' Unicode general category: none of Cc, Cf, Zs, Zl, Zp).
bool printable_word(const std::string& text);
// {"error": reason} with this status (bytes that are no UTF-8, and control
// characters, as '?').
Response error_response(unsigned status, const std::string& reason);

// One resource: its method, its path with {} for a part taken as a capture
// ("/api/units/{}/commands/{}"), and what answers it.
struct Route {
    std::string method;
    std::string pattern;
    std::function<Response(const Request&, const std::vector<std::string>&)> answer;
};

struct Limits {
    std::size_t body = 64 * 1024;
    std::size_t clients = 32;
    std::chrono::milliseconds stall{
        2000};                      // a stream whose client reads nothing that long is dropped
    std::chrono::seconds idle{60};  // a connection with no request that long is closed
};

class HttpServer {
public:
    // Binds (std::invalid_argument naming --serve and why it cannot); serves
    // nothing until start(), so that a refused start leaves every file as
    // it was. Any address but a loopback one needs a token.
    HttpServer(const Listen& where, std::string token, Limits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;
    // "http://127.0.0.1:8080" or "unix:/run/vx40.sock", for the start line.
    std::string url() const;
    // Serves `routes`, GET /api/events from `events` and GET /openapi.json
    // (the API's description cut to what is served here; std::logic_error
    // for a route it does not describe), on a thread of its own; `say` is
    // told what the run should know (a stream dropped).
    void start(std::vector<Route> routes, const EventLog& events,
               std::function<void(const std::string&)> say);
    // Stops serving: every connection closed, the thread joined, a Unix
    // socket's file removed. With `drain`, the event streams are first
    // given up to that long to send every event appended so far (a run's
    // last word); a client that reads nothing is not waited for past it.
    void stop(std::chrono::milliseconds drain = std::chrono::milliseconds(0));

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace control
