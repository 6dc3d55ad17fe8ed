/*
 * Turns a request's path and query into a route's answer. The query is split into decoded
 * parameters, and each route's pattern is fitted to the path segment by segment. The first route
 * whose pattern and method both fit answers. A path that fits only routes of other methods gets a
 * 405 naming those methods, and a path that fits none gets a 404. Every answer is JSON, written
 * compactly and ended with a new line.
 */
#include "routing.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <json/writer.h>

#include "number.h"

namespace control {

namespace {

// "%41" and "+" as a query's text gives them.
std::string decoded(const std::string& text)
{
    // '+' becomes a space and "%XX" becomes its byte. A '%' without two hex digits after it stays
    // as it is, so "a%41+b%zz" gives "aA b%zz".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            const auto byte = io::hex_byte(text.substr(i + 1, 2));
            out += byte ? static_cast<char>(*byte) : '%';
            if (byte) i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::vector<std::string> segments(const std::string& path)
{
    std::vector<std::string> parts;
    // Counting starts past the leading '/', and each '/' ends one segment, so a trailing '/'
    // leaves an empty last one. "/api/units/" gives api, units and "", and "/" gives one empty
    // segment.
    std::size_t at = 1;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The captures when `path` fits `pattern`.
std::optional<std::vector<std::string>> fits(const std::string& pattern, const std::string& path)
{
    const auto want = segments(pattern);
    const auto got = segments(path);
    // Literal segments are compared undecoded, and only captures are decoded. An empty segment
    // never fills a {}, so "/api/units//commands/x" misses "/api/units/{}/commands/{}".
    if (want.size() != got.size()) return std::nullopt;
    std::vector<std::string> captures;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "{}") {
            if (got[i].empty()) return std::nullopt;
            captures.push_back(decoded(got[i]));
        } else if (want[i] != got[i]) {
            return std::nullopt;
        }
    }
    return captures;
}

}  // namespace

std::map<std::string, std::string> query_of(const std::string& text)
{
    std::map<std::string, std::string> q;
    std::size_t at = 0;
    // The check on empty text keeps "" from giving one empty part. Empty parts, as in "a=1&&b",
    // are skipped, and a part with no '=' gets "" as its value. A key given twice keeps its last
    // value: "a=1&a=2" gives a=2.
    while (at <= text.size() && !text.empty()) {
        const std::size_t end = std::min(text.find('&', at), text.size());
        const std::string part = text.substr(at, end - at);
        const std::size_t eq = part.find('=');
        if (!part.empty()) {
            q[decoded(part.substr(0, eq))] =
                eq == std::string::npos ? "" : decoded(part.substr(eq + 1));
        }
        at = end + 1;
    }
    return q;
}

Response answer(const std::vector<Route>& routes, const Request& r)
{
    std::string allowed;
    // Routes are tried in order. A route that fits the path but not the method only adds its
    // method to the 405's list, so the request is refused only when no fitting route takes its
    // method.
    for (const Route& route : routes) {
        const auto captures = fits(route.pattern, r.path);
        if (!captures) continue;
        if (route.method != r.method) {
            allowed += (allowed.empty() ? "" : ", ") + route.method;
            continue;
        }
        try {
            return route.answer(r, *captures);
        } catch (const std::exception& e) {
            return error_response(500, e.what());
        }
    }
    if (!allowed.empty()) {
        Response refusal = error_response(405, r.method + " " + r.path + ": use " + allowed);
        refusal.allow = allowed;
        return refusal;
    }
    return error_response(404, r.path + ": no such resource (the API: /openapi.json)");
}

Response json_response(const Json::Value& v, unsigned status)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    b["precision"] = 10;  // 219.8, not 219.80000000000001
    Response r = content(Json::writeString(b, v) + "\n", "application/json");
    r.status = status;
    return r;
}

Response content(std::string body, std::string type)
{
    Response r;
    r.body = std::move(body);
    r.type = std::move(type);
    return r;
}

Response error_response(unsigned status, const std::string& reason)
{
    Json::Value v(Json::objectValue);
    v["error"] = printable(reason);
    return json_response(v, status);
}

}  // namespace control
