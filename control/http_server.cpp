#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <thread>

#include <json/writer.h>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "control_assets.h"
#include "description.h"
#include "number.h"
#include "serial.h"
#include "unicode_categories.h"

namespace control {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Proto = net::generic::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

std::string lower(std::string text)
{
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
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && port.front() != ':') return false;
    } else if (const std::size_t colon = host.find(':'); colon != std::string::npos) {
        port = host.substr(colon);
        host = host.substr(0, colon);
    }
    if (!port.empty() && !io::whole_number(port.substr(1), 0, 65535, 10)) return false;
    if (lower(host) == "localhost") return true;
    boost::system::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// The token as an Authorization header gives it (the scheme in any case),
// or as a page's query does.
bool token_given(const std::string& authorization, const std::map<std::string, std::string>& query,
                 const std::string& token)
{
    const auto q = query.find("token");
    if (q != query.end() && q->second == token) return true;
    if (authorization.size() <= 7 || lower(authorization.substr(0, 7)) != "bearer ") return false;
    const std::size_t at = authorization.find_first_not_of(' ', 7);
    return at != std::string::npos && authorization.substr(at) == token;
}

// "application/json", in any case, with parameters or none.
bool json_type(const std::string& content_type)
{
    std::string type = lower(content_type.substr(0, content_type.find(';')));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    return type == "application/json";
}

}  // namespace

namespace {

// The code point of the UTF-8 sequence at `i` and its length; 0 for a length
// when it is no well-formed one (cut, overlong, a surrogate, past U+10FFFF).
std::pair<std::uint32_t, std::size_t> code_point(const std::string& text, std::size_t i)
{
    const auto c = static_cast<unsigned char>(text[i]);
    static const struct {
        unsigned char mask, lead;
        std::size_t n;
        std::uint32_t least;
    } kinds[] = {{0x80, 0x00, 1, 0},
                 {0xE0, 0xC0, 2, 0x80},
                 {0xF0, 0xE0, 3, 0x800},
                 {0xF8, 0xF0, 4, 0x10000}};
    for (const auto& k : kinds) {
        if ((c & k.mask) != k.lead) continue;
        if (i + k.n > text.size()) return {0, 0};
        std::uint32_t cp = c & static_cast<unsigned char>(~k.mask);
        for (std::size_t j = 1; j < k.n; ++j) {
            const auto b = static_cast<unsigned char>(text[i + j]);
            if ((b & 0xC0) != 0x80) return {0, 0};
            cp = (cp << 6) | (b & 0x3Fu);
        }
        const bool bad = cp < k.least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
        return {cp, bad ? 0 : k.n};
    }
    return {0, 0};
}

// The category of a code point among those a word may not hold, if it is one.
std::optional<unicode::Category> refused_category(std::uint32_t cp)
{
    const auto* end = std::end(unicode::kRanges);
    const auto* at =
        std::upper_bound(std::begin(unicode::kRanges), end, cp,
                         [](std::uint32_t c, const unicode::Range& r) { return c < r.first; });
    if (at == std::begin(unicode::kRanges) || cp > std::prev(at)->last) return std::nullopt;
    return std::prev(at)->category;
}

// Control and format characters (those unseen, or turning a text's
// direction), and those that end a line or a paragraph.
bool control_character(std::uint32_t cp)
{
    const auto c = refused_category(cp);
    return c && *c != unicode::Category::Zs;
}

}  // namespace

// Bytes that are no UTF-8, and control characters but the new line, as '?'.
std::string printable(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, n] = code_point(text, i);
        if (n == 0 || (control_character(cp) && cp != '\n')) {  // lines stay lines
            out += '?';
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

bool printable_word(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto [cp, n] = code_point(text, i);
        if (n == 0 || refused_category(cp)) return false;
        i += n;
    }
    return !text.empty();
}

namespace {

// "%41" and "+" as a query's text gives them.
std::string decoded(const std::string& text)
{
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

std::map<std::string, std::string> query_of(const std::string& text)
{
    std::map<std::string, std::string> q;
    std::size_t at = 0;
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

std::vector<std::string> segments(const std::string& path)
{
    std::vector<std::string> parts;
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

namespace {

std::invalid_argument off_loopback(const std::string& given)
{
    return std::invalid_argument("--serve " + given +
                                 ": not a loopback address; serving there needs --token FILE");
}

}  // namespace

std::string checked_token(const std::string& serve, const std::string& token_file,
                          std::string& warning)
{
    const std::string token = token_file.empty() ? "" : read_token(token_file, warning);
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
        if (l.path.size() >= sizeof(sockaddr_un::sun_path)) {
            throw bad("a Unix socket's path is at most " +
                      std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes");
        }
        return l;
    }
    std::string port = given;
    const std::size_t colon = given.rfind(':');
    if (colon != std::string::npos) {
        l.host = given.substr(0, colon);
        port = given.substr(colon + 1);
        if (l.host.size() > 2 && l.host.front() == '[' && l.host.back() == ']')
            l.host = l.host.substr(1, l.host.size() - 2);
        if (l.host.empty()) throw bad("expected [HOST:]PORT or unix:PATH");
    }
    const auto number = io::whole_number(port, 0, 65535, 10);
    if (!number) throw bad("\"" + port + "\" is not a port 0..65535");
    l.port = static_cast<std::uint16_t>(*number);
    boost::system::error_code ec;
    const auto address = net::ip::make_address(l.host == "localhost" ? "127.0.0.1" : l.host, ec);
    if (ec)
        throw bad("\"" + l.host + "\" is not an IP address (give one: 127.0.0.1, ::1, 0.0.0.0)");
    l.loopback = address.is_loopback();
    return l;
}

std::string read_token(const std::string& file, std::string& warning)
{
    struct stat st {};
    if (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::invalid_argument("--token " + file + ": not a regular file");
    }
    std::ifstream in(file);
    if (!in) {
        throw std::invalid_argument("--token " + file + ": cannot read: " + std::strerror(errno));
    }
    std::string token;
    std::getline(in, token);
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
        token.pop_back();
    if (token.size() < 16) {
        throw std::invalid_argument("--token " + file +
                                    ": its first line is the token, at least 16 characters");
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        warning = "--token " + file + ": others can read it (chmod 600 " + file + ")";
    }
    return token;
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

namespace {
class Connection;
}  // namespace

// The listening socket, the routes, the open connections and the thread.
class HttpServer::Impl {
public:
    Impl(const Listen& where, std::string token, Limits limits)
        : where_(where), token_(std::move(token)), limits_(limits)
    {
    }
    void bind();
    void accept();
    // The connections whose clients have gone, closed now: their slots free
    // for a client that comes before their own handlers have run.
    void let_go_of_gone();
    Response answer(const Request& r) const;
    // A reason to refuse the request before any route, or nothing.
    std::optional<Response> refused(const http::request<http::string_body>& req,
                                    const Request& r) const;

    Listen where_;
    std::string token_;
    Limits limits_;
    std::vector<Route> routes_;
    const EventLog* events_ = nullptr;
    std::function<void(const std::string&)> say_;
    // Every connection whose socket is open, by its number: a client holds
    // its slot until its socket is closed, not until the object goes.
    std::map<std::uint64_t, Connection*> open_;
    std::uint64_t next_client_ = 1;
    bool bound_socket_file_ = false;
    // Declared after what the connections reach: the context goes first,
    // and the connections its handlers still hold with it.
    net::io_context ioc_{1};
    net::basic_socket_acceptor<Proto> acceptor_{ioc_};
    std::thread thread_;
};

namespace {

// One client's connection: requests answered in turn, or one event stream.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& server, Proto::socket socket, std::uint64_t id)
        : server_(server),
          socket_(std::move(socket)),
          deadline_(server.ioc_),
          tick_(server.ioc_),
          id_(id)
    {
        server_.open_[id_] = this;
    }
    ~Connection() { server_.open_.erase(id_); }
    void begin(bool over_limit)
    {
        watch();
        if (over_limit) {
            respond(
                error_response(503, "too many clients (" + std::to_string(server_.limits_.clients) +
                                        "); try again when one has gone"),
                false);
            return;
        }
        read();
    }

    // Closed when its client has gone while it waits for a request (none
    // begun) or streams events.
    void let_go_if_gone()
    {
        const bool idle = waiting_ && !parser_->got_some() && buffer_.size() == 0;
        if ((idle || streaming_) && peer_closed()) close();
    }

private:
    // The client's end is closed (or reset): nothing left to read, and no
    // more to come.
    bool peer_closed()
    {
        char byte = 0;
        const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    void watch();
    void close()
    {
        server_.open_.erase(id_);  // the slot is free with the socket
        waiting_ = streaming_ = false;
        boost::system::error_code ignored;
        socket_.shutdown(Proto::socket::shutdown_both, ignored);
        socket_.close(ignored);
        deadline_.cancel();
        tick_.cancel();
    }
    void read();
    void on_read(boost::system::error_code ec);
    void respond(const Response& r, bool keep_alive);
    void stream(std::uint64_t from);
    void watch_peer();
    void pump();

    HttpServer::Impl& server_;
    Proto::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    std::shared_ptr<http::response_serializer<http::empty_body>> head_;
    http::response<http::empty_body> stream_head_;
    std::string pending_;
    net::steady_timer deadline_;
    net::steady_timer tick_;
    std::string overdue_;  // what an expired deadline means ("" for an idle close)
    std::uint64_t id_;
    bool waiting_ = false;    // for the next request
    bool streaming_ = false;  // events
    std::uint64_t next_ = 0;
    Clock::time_point last_sent_ = Clock::now();
};

// The connection's deadline: when it passes, the connection is closed (and,
// for a stream whose client stopped reading, that is said).
void Connection::watch()
{
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code) {
        if (!self->socket_.is_open()) return;
        if (self->deadline_.expiry() <= Clock::now()) {
            if (!self->overdue_.empty() && self->server_.say_) self->server_.say_(self->overdue_);
            self->close();
            return;
        }
        self->watch();
    });
}

void Connection::read()
{
    parser_.emplace();
    parser_->body_limit(server_.limits_.body);
    waiting_ = true;
    overdue_.clear();
    deadline_.expires_after(server_.limits_.idle);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                         self->on_read(ec);
                     });
}

void Connection::on_read(boost::system::error_code ec)
{
    waiting_ = false;
    if (ec == http::error::body_limit) {
        respond(error_response(
                    413, "the body is over " + std::to_string(server_.limits_.body) + " bytes"),
                false);
        return;
    }
    if (ec == http::error::header_limit) {
        respond(error_response(431, "the header is too large"), false);
        return;
    }
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
        ec == net::error::eof || ec == net::error::connection_reset || !socket_.is_open()) {
        close();
        return;
    }
    if (ec) {
        respond(error_response(400, "not an HTTP/1.1 request: " + ec.message()), false);
        return;
    }
    const http::request<http::string_body>& req = parser_->get();
    Request r;
    r.method = std::string(req.method_string());
    const std::string target(req.target());
    const std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = query_of(target.substr(q + 1));
    r.body = req.body();
    r.content_type = std::string(req[http::field::content_type]);
    if (auto refusal = server_.refused(req, r)) {
        respond(*refusal, req.keep_alive());
        return;
    }
    if (r.method == "GET" && r.path == "/api/events" && server_.events_ != nullptr) {
        // A client that reconnects gives the last event it had; a new one
        // names where to begin (from=N; 0 the oldest kept), or takes only
        // what comes next.
        const std::string last(req["Last-Event-ID"]);
        const bool named = r.query.count("from") != 0;
        const auto from = io::whole_number(!last.empty() ? last
                                           : named       ? r.query["from"]
                                                         : "0",
                                           0, 1000000000000000000LL, 10);
        if (!from) {
            respond(
                error_response(400, !last.empty() ? "Last-Event-ID: expected an event number 0.. "
                                                    "(the last event a client had)"
                                                  : "from: expected an event number 0.. (0: the "
                                                    "oldest kept; none: only new events)"),
                false);
            return;
        }
        const auto n = static_cast<std::uint64_t>(*from);
        stream(!last.empty() ? n + 1 : named ? n : server_.events_->next());
        return;
    }
    respond(server_.answer(r), req.keep_alive());
}

void Connection::respond(const Response& r, bool keep_alive)
{
    response_ = {};
    response_.version(11);
    response_.result(r.status);
    response_.set(http::field::content_type, r.type);
    response_.set(http::field::cache_control, "no-store");
    if (r.status == 401) response_.set(http::field::www_authenticate, "Bearer");
    if (!r.allow.empty()) response_.set(http::field::allow, r.allow);
    response_.keep_alive(keep_alive);
    response_.body() = r.body;
    response_.prepare_payload();
    overdue_.clear();
    deadline_.expires_after(server_.limits_.idle);
    http::async_write(
        socket_, response_,
        [self = shared_from_this(), keep_alive](boost::system::error_code ec, std::size_t) {
            if (ec || !keep_alive) {
                self->close();
                return;
            }
            self->read();
        });
}

// The events from `from` on, as Server-Sent Events (each "id: N" and
// "data: LINE"), until the client goes, falls behind what is kept, or
// stops reading.
void Connection::stream(std::uint64_t from)
{
    next_ = from;
    streaming_ = true;
    // A small send buffer: a client that stops reading is found out within
    // `stall` of filling it, not after megabytes.
    boost::system::error_code ignored;
    socket_.set_option(net::socket_base::send_buffer_size(64 * 1024), ignored);
    stream_head_ = {};
    stream_head_.version(11);
    stream_head_.result(http::status::ok);
    stream_head_.set(http::field::content_type, "text/event-stream");
    stream_head_.set(http::field::cache_control, "no-store");
    stream_head_.keep_alive(false);
    head_ = std::make_shared<http::response_serializer<http::empty_body>>(stream_head_);
    overdue_.clear();
    deadline_.expires_after(server_.limits_.stall);
    http::async_write_header(
        socket_, *head_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
            if (ec) {
                self->close();
                return;
            }
            self->watch_peer();
            self->pump();
        });
}

// A stream's client sends nothing more: the socket turning readable is its
// end (or a stray request), and the connection and its slot are let go at
// once, not at the next event.
void Connection::watch_peer()
{
    socket_.async_wait(Proto::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                           if (!ec) self->close();
                       });
}

void Connection::pump()
{
    const EventLog::Slice s = server_.events_->since(next_, 512);
    pending_.clear();
    if (s.lost) {
        const std::string why = "event stream " + std::to_string(id_) +
                                " dropped: its client fell behind (events from " +
                                std::to_string(next_) + " to " + std::to_string(s.next - 1) +
                                " are no longer kept)";
        if (server_.say_) server_.say_(why);
        pending_ = "event: dropped\ndata: {\"error\":\"" + why + "\"}\n\n";
    }
    for (const auto& [n, line] : s.lines) {
        pending_ += "id: " + std::to_string(n) + "\ndata: " + line + "\n\n";
    }
    next_ = s.next;
    if (pending_.empty()) {
        // Nothing new: a comment now and then tells a gone client apart.
        if (Clock::now() - last_sent_ < std::chrono::seconds(15)) {
            deadline_.expires_at(Clock::time_point::max());
            tick_.expires_after(std::chrono::milliseconds(20));
            tick_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
                if (!ec && self->socket_.is_open()) self->pump();
            });
            return;
        }
        pending_ = ":\n\n";
    }
    last_sent_ = Clock::now();
    overdue_ = "event stream " + std::to_string(id_) + " dropped: its client read nothing for " +
               std::to_string(server_.limits_.stall.count()) + " ms";
    deadline_.expires_after(server_.limits_.stall);
    net::async_write(
        socket_, net::buffer(pending_),
        [self = shared_from_this(), lost = s.lost](boost::system::error_code ec, std::size_t) {
            if (ec || lost) {
                self->close();
                return;
            }
            self->pump();
        });
}

}  // namespace

void HttpServer::Impl::bind()
{
    boost::system::error_code ec;
    Proto::endpoint endpoint;
    if (where_.unix_socket) {
        // A socket file an earlier run left (no one listens there) is taken again.
        struct stat st {};
        if (lstat(where_.path.c_str(), &st) == 0) {
            net::local::stream_protocol::socket probe(ioc_);
            probe.connect(net::local::stream_protocol::endpoint(where_.path), ec);
            if (!S_ISSOCK(st.st_mode) || !ec) {
                throw std::invalid_argument(
                    "--serve " + where_.given + ": " +
                    (S_ISSOCK(st.st_mode) ? "another program serves there"
                                          : "is there, and is no socket; give another path"));
            }
            unlink(where_.path.c_str());
        }
        endpoint = Proto::endpoint(net::local::stream_protocol::endpoint(where_.path));
    } else {
        const auto address =
            net::ip::make_address(where_.host == "localhost" ? "127.0.0.1" : where_.host);
        endpoint = Proto::endpoint(net::ip::tcp::endpoint(address, where_.port));
    }
    const mode_t old = umask(0177);  // the socket file: its owner's alone
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec && !where_.unix_socket) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    umask(old);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw std::invalid_argument("--serve " + where_.given + ": " + ec.message());
    bound_socket_file_ = where_.unix_socket;
    if (where_.unix_socket) chmod(where_.path.c_str(), 0600);
}

void HttpServer::Impl::accept()
{
    acceptor_.async_accept([this](boost::system::error_code ec, Proto::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            if (open_.size() >= limits_.clients) let_go_of_gone();
            const bool over = open_.size() >= limits_.clients;
            std::make_shared<Connection>(*this, std::move(socket), next_client_++)->begin(over);
        }
        accept();
    });
}

void HttpServer::Impl::let_go_of_gone()
{
    std::vector<Connection*> open;
    for (const auto& [id, c] : open_) open.push_back(c);
    for (Connection* c : open) c->let_go_if_gone();
}

std::optional<Response> HttpServer::Impl::refused(const http::request<http::string_body>& req,
                                                  const Request& r) const
{
    if (req.count(http::field::host) > 1) return error_response(400, "more than one Host header");
    if (req.version() >= 11 && req.count(http::field::host) == 0 && !where_.unix_socket) {
        return error_response(400, "an HTTP/1.1 request names its Host");
    }
    if (!token_.empty()) {
        if (!token_given(std::string(req[http::field::authorization]), r.query, token_)) {
            return error_response(401,
                                  "a bearer token is needed (Authorization: Bearer "
                                  "TOKEN, or ?token=TOKEN for a page)");
        }
    } else if (!where_.unix_socket) {
        // Without a token only this machine's own pages and programs: a
        // page of another site reaching a loopback port by a name of its
        // own (DNS rebinding) is refused.
        const std::string host(req[http::field::host]);
        if (req.count(http::field::host) != 0 && !loopback_host(host)) {
            return error_response(403, "Host " + host + ": served to this machine only");
        }
    }
    // Every POST and PUT says its body is JSON, with or without a body: a
    // page of another site cannot send that without the browser asking first.
    if ((r.method == "POST" || r.method == "PUT") && !json_type(r.content_type)) {
        return error_response(415,
                              "the body must be JSON (Content-Type: application/json), "
                              "with or without a body");
    }
    return std::nullopt;
}

Response HttpServer::Impl::answer(const Request& r) const
{
    std::string allowed;
    for (const Route& route : routes_) {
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

HttpServer::HttpServer(const Listen& where, std::string token, Limits limits)
    : impl_(std::make_unique<Impl>(where, std::move(token), limits))
{
    if (!where.loopback && impl_->token_.empty()) throw off_loopback(where.given);
    impl_->bind();
}

HttpServer::~HttpServer()
{
    stop();
}

std::string HttpServer::url() const
{
    if (impl_->where_.unix_socket) return "unix:" + impl_->where_.path;
    boost::system::error_code ec;
    const auto ep = impl_->acceptor_.local_endpoint(ec);
    std::uint16_t port = impl_->where_.port;
    // The port the system chose for port 0: in sockaddr_in and sockaddr_in6 alike.
    if (!ec && ep.size() >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, ep.data(), sizeof in);
        port = ntohs(in.sin_port);
    }
    const std::string host = impl_->where_.host.find(':') != std::string::npos
                                 ? "[" + impl_->where_.host + "]"
                                 : impl_->where_.host;
    return "http://" + host + ":" + std::to_string(port);
}

void HttpServer::start(std::vector<Route> routes, const EventLog& events,
                       std::function<void(const std::string&)> say)
{
    // The description of what is answered here, and nothing else.
    std::vector<Served> served = {{"GET", "/api/events"}, {"GET", "/openapi.json"}};
    for (const Route& r : routes) served.push_back({r.method, r.pattern});
    routes.push_back({"GET", "/openapi.json",
                      [text = described(assets::kOpenApi, served)](
                          const Request&, const std::vector<std::string>&) {
                          return content(text, "application/json");
                      }});
    impl_->routes_ = std::move(routes);
    impl_->events_ = &events;
    impl_->say_ = std::move(say);
    impl_->accept();
    impl_->thread_ = io::thread_without_stops([this] { impl_->ioc_.run(); });
}

void HttpServer::stop()
{
    if (!impl_) return;
    if (impl_->thread_.joinable()) {
        impl_->ioc_.stop();
        impl_->thread_.join();
    }
    boost::system::error_code ignored;
    impl_->acceptor_.close(ignored);
    if (impl_->bound_socket_file_) {
        unlink(impl_->where_.path.c_str());
        impl_->bound_socket_file_ = false;
    }
}

}  // namespace control
