/*
 * Parses the --serve address and reads the --token file at start-up, then screens each request
 * before any route sees it. parse_listen turns "unix:PATH" or "[HOST:]PORT" into a Listen and
 * records whether the address is loopback. Both checked_token and the server's constructor refuse
 * an off-loopback address that has no token. For each request, refused applies its checks in a
 * fixed order: the Host header's count, then either the token or (without a token, over TCP) a
 * loopback Host, then JSON for POST and PUT. It returns the first failing check's error response,
 * or nothing.
 */
#include "access.h"

#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include <boost/asio/ip/address.hpp>

#include "number.h"

namespace control {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string lowered(std::string text)
{
    // Each byte goes through unsigned char, because std::tolower on a negative char is undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A Host header naming this machine's loopback: "localhost" or a loopback
// address, with or without a port; nothing else, however it begins.
bool loopback_host(const std::string& header)
{
    std::string host = header;
    std::string port;
    // A bracketed host gives "[::1]:8080" as host "::1" and port ":8080". Text after ']' that does
    // not begin with ':' is refused, so "[::1]x" fails.
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port.front() != ':') return false;
    } else if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
        // Without brackets, the first colon splits the header: "localhost:8080" gives "localhost"
        // and ":8080". A bare "::1" splits into "" and "::1", so it passes only if what follows
        // the first colon reads as a port.
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    // The ':' is dropped and the rest must be a base-10 whole number from 0 to 65535, or the Host
    // is refused.
    if (!port.empty() && !io::whole_number(port.substr(1), 0, 65535, 10)) return false;
    if (lowered(host) == "localhost") return true;
    boost::system::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// The token as an Authorization header gives it (the scheme in any case),
// or as a page's query does.
bool token_given(const std::string& authorization, const std::map<std::string, std::string>& query,
                 const std::string& token)
{
    // An exact match of the query's token is enough on its own, whatever the header says.
    const auto q = query.find("token");
    if (q != query.end() && q->second == token) return true;
    // The header must be longer than 7 characters, so "Bearer " with nothing after it fails. The
    // scheme is compared in lower case.
    if (authorization.size() <= 7 || lowered(authorization.substr(0, 7)) != "bearer ") return false;
    // Extra spaces after the scheme are skipped: "Bearer   abc" is compared as "abc". A header of
    // only spaces gives npos and fails.
    const std::size_t at = authorization.find_first_not_of(' ', 7);
    return at != std::string::npos && authorization.substr(at) == token;
}

// "application/json", in any case, with parameters or none.
bool json_type(const std::string& content_type)
{
    // The type is cut at ';' and lowered, so "Application/JSON; charset=utf-8" passes. Leading
    // spaces are kept, so " application/json" fails, and an empty header fails too.
    std::string type = lowered(content_type.substr(0, content_type.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type == "application/json";
}

}  // namespace

// The exception is returned rather than thrown, so checked_token and the HttpServer constructor
// throw the same message.
std::invalid_argument off_loopback(const std::string& given)
{
    return std::invalid_argument("--serve " + given +
                                 ": not a loopback address; serving there needs --token FILE");
}

std::string checked_token(const std::string& serve, const std::string& token_file,
                          std::string& warning)
{
    // An empty token means none; read_token's own errors propagate from here.
    const std::string token = token_file.empty() ? "" : read_token(token_file, warning);
    // parse_listen also rejects a malformed --serve here with its own message. An empty serve
    // skips the loopback check.
    if (!serve.empty() && !parse_listen(serve).loopback && token.empty()) throw off_loopback(serve);
    return token;
}

Listen parse_listen(const std::string& given)
{
    Listen l;
    l.given = given;
    const auto bad = [&given](const std::string& why) {
        return std::invalid_argument("--serve " + given + ": " + why);
    };
    if (given.rfind("unix:", 0) == 0) {
        l.unix_socket = true;
        l.path = given.substr(5);
        if (l.path.empty()) throw bad("expected unix:PATH");
        // sun_path also holds the terminating NUL, so the longest path allowed is one byte less
        // than its size.
        if (l.path.size() >= sizeof(sockaddr_un::sun_path)) {
            throw bad("a Unix socket's path is at most " +
                      std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
        }
        return l;
    }
    std::string port = given;
    // Splitting at the last colon keeps an IPv6 address whole: "[::1]:8080" gives "[::1]" and
    // "8080", and the brackets are stripped below.
    const std::size_t colon = given.rfind(':');
    if (colon != std::string::npos) {
        l.host = given.substr(0, colon);
        port = given.substr(colon + 1);
        // The size must exceed 2, so "[]" keeps its brackets and then fails as an IP address.
        if (l.host.size() > 2 && l.host.front() == '[' && l.host.back() == ']')
            l.host = l.host.substr(1, l.host.size() - 2);
        // ":8080" is refused here, because a colon needs a host before it.
        if (l.host.empty()) throw bad("expected [HOST:]PORT or unix:PATH");
    }
    const auto number = io::whole_number(port, 0, 65535, 10);
    if (!number) throw bad("\"" + port + "\" is not a port 0..65535");
    l.port = static_cast<std::uint16_t>(*number);
    boost::system::error_code ec;
    const auto address = net::ip::make_address(l.host == "localhost" ? "127.0.0.1" : l.host, ec);
    if (ec)
        throw bad("\"" + l.host + "\" is not an IP address (give one: 127.0.0.1, ::1, 0.0.0.0)");
    // This flag decides whether the server demands a token.
    l.loopback = address.is_loopback();
    return l;
}

std::string read_token(const std::string& file, std::string& warning)
{
    struct stat st {};
    // A failed stat does not throw here; opening the file below reports the error. st then stays
    // zeroed, so the permission warning cannot fire.
    if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::invalid_argument("--token " + file + ": not a regular file");
    }
    std::ifstream in(file);
    if (!in) {
        throw std::invalid_argument("--token " + file + ": cannot read: " + std::strerror(errno));
    }
    std::string token;
    // Only the first line is the token. Trailing whitespace, including a '\r', is trimmed before
    // the length is checked.
    std::getline(in, token);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    if (token.size() < 16) {
        throw std::invalid_argument("--token " + file +
                                    ": its first line is the token, at least 16 characters");
    }
    // Group or other read permission only sets a warning; otherwise `warning` is left as it was.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        warning = "--token " + file + ": others can read it (chmod 600 " + file + ")";
    }
    return token;
}

std::optional<Response> refused(const http::request<http::string_body>& req, const Request& r,
                                const Listen& where, const std::string& token)
{
    if (req.count(http::field::host) > 1) return error_response(400, "more than one Host header");
    // HTTP/1.0 may omit Host, and so may any request over a Unix socket.
    if (req.version() >= 11 && req.count(http::field::host) == 0 && !where.unix_socket) {
        return error_response(400, "an HTTP/1.1 request names its Host");
    }
    // With a token, the Host header is not checked: any Host passes once the token matches.
    if (!token.empty()) {
        if (!token_given(std::string(req[http::field::authorization]), r.query, token)) {
            return error_response(401,
                                  "a bearer token is needed (Authorization: Bearer "
                                  "TOKEN, or ?token=TOKEN for a page)");
        }
    } else if (!where.unix_socket) {
        // Without a token only this machine's own pages and programs: a
        // page of another site reaching a loopback port by a name of its
        // own (DNS rebinding) is refused.
        const std::string host(req[http::field::host]);
        // A request without a Host, possible only for HTTP/1.0 here, passes this check.
        if (req.count(http::field::host) != 0 && !loopback_host(host)) {
            return error_response(403, "Host " + host + ": served to this machine only");
        }
    }
    // Every POST and PUT says its body is JSON, with or without a body: a
    // page of another site cannot send that without the browser asking first.
    if ((r.method == "POST" || r.method == "PUT") && !json_type(r.content_type)) {
        // This check runs after the token check, so a request lacking both the token and JSON gets
        // 401, not 415.
        return error_response(415,
                              "the body must be JSON (Content-Type: application/json), "
                              "with or without a body");
    }
    return std::nullopt;
}

}  // namespace control
