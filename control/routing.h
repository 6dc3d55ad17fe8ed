// Requests to routes: a query's parameters, a path fitted to a route's
// pattern and its captures, and the answer (405 naming the methods the path
// has, 404 for no such resource).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "http_server.h"

namespace control {

// A query's text ("a=1&b=%41") as its parameters, decoded.
std::map<std::string, std::string> query_of(const std::string& text);
// The answer of the route that fits `r`, or the refusal.
Response answer(const std::vector<Route>& routes, const Request& r);

}  // namespace control
