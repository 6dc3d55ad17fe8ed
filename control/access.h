// Who may ask what: the address served (--serve) and its token, and the
// requests refused before any route (a Host of another machine, no token,
// a body not said to be JSON).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http_server.h"

namespace control {

// --serve naming an address off loopback without a token.
std::invalid_argument off_loopback(const std::string& given);

// A reason to refuse `req` (as `r`) before any route, served at `where`
// with `token` ("" for none), or nothing.
std::optional<Response> refused(
    const boost::beast::http::request<boost::beast::http::string_body>& req, const Request& r,
    const Listen& where, const std::string& token);

}  // namespace control
