/*
 * One shared Connection per accepted socket, registered in the server's open_ map under its id
 * until it closes. begin starts the deadline watcher, then either answers 503 or reads. Each
 * request read goes through refused and then a route or the event stream. Each respond, once
 * written, reads the next request on keep-alive or closes. deadline_ is re-armed before every read
 * and write, and watch closes the connection only when the expiry has truly passed.
 */
#include "connection.h"

#include <sys/socket.h>

#include <cerrno>

#include "access.h"
#include "routing.h"

namespace control {

namespace net = boost::asio;
namespace http = boost::beast::http;

Connection::Connection(HttpServer::Impl& server, Proto::socket socket, std::uint64_t id)
    : server_(server),
      socket_(std::move(socket)),
      deadline_(server.ioc_),
      tick_(server.ioc_),
      id_(id)
{
    // open_ holds a raw pointer and does not own the object. Both close and the destructor erase
    // the entry, so it never outlives the object.
    server_.open_[id_] = this;
}

Connection::~Connection()
{
    server_.open_.erase(id_);
}

void Connection::begin(bool over_limit)
{
    // The watch starts before the 503 too, so even that write has a deadline.
    watch();
    if (over_limit) {
        respond(error_response(503, "too many clients (" + std::to_string(server_.limits_.clients) +
                                        "); try again when one has gone"),
                false);
        return;
    }
    read();
}

void Connection::let_go_if_gone()
{
    // Idle means waiting with no byte of a next request parsed or buffered. A client part-way
    // through sending a request is not probed.
    const bool idle = waiting_ && !parser_->got_some() && buffer_.size() == 0;
    if ((idle || streaming_) && peer_closed()) close();
}

bool Connection::peer_closed()
{
    char byte = 0;
    // Peeks one byte without blocking or consuming it, so the data stays for the parser. A return
    // of 0 is an orderly close; errors other than "nothing yet" or EINTR count as gone.
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void Connection::close()
{
    // Frees the slot at once, though the object lives on until its pending handlers release their
    // shared_ptr.
    server_.open_.erase(id_);  // the slot is free with the socket
    waiting_ = streaming_ = false;
    boost::system::error_code ignored;
    socket_.shutdown(Proto::socket::shutdown_both, ignored);
    socket_.close(ignored);
    // Cancelling runs the timers' handlers, and watch's handler then finds the socket closed and
    // stops.
    deadline_.cancel();
    tick_.cancel();
}

// The connection's deadline: when it passes, the connection is closed (and,
// for a stream whose client stopped reading, that is said).
void Connection::watch()
{
    // Re-arming deadline_ cancels this wait, so the handler ignores the error code. It compares
    // the expiry itself and waits again if the expiry is still ahead.
    deadline_.async_wait([self = shared_from_this()](boost::system::error_code) {
        if (!self->socket_.is_open()) return;
        if (self->deadline_.expiry() <= Clock::now()) {
            // overdue_ is set only while streaming, in pump; an idle timeout closes silently.
            if (!self->overdue_.empty() && self->server_.say_) self->server_.say_(self->overdue_);
            self->close();
            return;
        }
        self->watch();
    });
}

void Connection::read()
{
    // A fresh parser is made per request, but buffer_ is kept, so bytes beyond the previous
    // request are parsed next.
    parser_.emplace();
    parser_->body_limit(server_.limits_.body);
    waiting_ = true;
    overdue_.clear();
    // One idle limit covers reading the whole request, header and body alike.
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
    // Ends and aborts close silently. The is_open check also covers a close made while the read
    // was pending.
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
    // "/api/units?x=1" gives path "/api/units" and query text "x=1".
    const std::size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = query_of(target.substr(q + 1));
    r.body = req.body();
    r.content_type = std::string(req[http::field::content_type]);
    // A refusal keeps the connection open if the client asked for keep-alive.
    if (auto refusal = refused(req, r, server_.where_, server_.token_)) {
        respond(*refusal, req.keep_alive());
        return;
    }
    // This applies only when start gave an event log; otherwise the request goes to the routes.
    if (r.method == "GET" && r.path == "/api/events" && server_.events_ != nullptr) {
        events(std::string(req["Last-Event-ID"]), r.query);
        return;
    }
    respond(answer(server_.routes_, r), req.keep_alive());
}

void Connection::respond(const Response& r, bool keep_alive)
{
    // The response is reset, so no header from the previous answer carries over.
    response_ = {};
    response_.version(11);
    response_.result(r.status);
    response_.set(http::field::content_type, r.type);
    response_.set(http::field::cache_control, "no-store");
    if (r.status == 401) response_.set(http::field::www_authenticate, "Bearer");
    if (!r.allow.empty()) response_.set(http::field::allow, r.allow);
    response_.keep_alive(keep_alive);
    response_.body() = r.body;
    // Sets Content-Length from the body.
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

}  // namespace control
