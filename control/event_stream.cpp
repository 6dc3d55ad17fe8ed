// A connection's event stream: Server-Sent Events from the point a client
// names, until it goes, falls behind what is kept, or stops reading.
#include <boost/asio/write.hpp>

#include "connection.h"
#include "number.h"

namespace control {

namespace net = boost::asio;
namespace http = boost::beast::http;

void Connection::events(const std::string& last, const std::map<std::string, std::string>& query)
{
    // A client that reconnects gives the last event it had; a new one
    // names where to begin (from=N; 0 the oldest kept), or takes only
    // what comes next.
    const bool named = query.count("from") != 0;
    const auto from = io::whole_number(!last.empty() ? last
                                       : named       ? query.at("from")
                                                     : "0",
                                       0, 1000000000000000000LL, 10);
    if (!from) {
        respond(error_response(400, !last.empty() ? "Last-Event-ID: expected an event number 0.. "
                                                    "(the last event a client had)"
                                                  : "from: expected an event number 0.. (0: the "
                                                    "oldest kept; none: only new events)"),
                false);
        return;
    }
    const auto n = static_cast<std::uint64_t>(*from);
    stream(!last.empty() ? n + 1 : named ? n : server_.events_->next());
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
    writing_ = true;
    net::async_write(
        socket_, net::buffer(pending_),
        [self = shared_from_this(), lost = s.lost](boost::system::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec || lost) {
                self->close();
                return;
            }
            self->pump();
        });
}

}  // namespace control
