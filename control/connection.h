// One client's connection: requests read and answered in turn within the
// limits (a body's and a header's size, an idle time), or one event stream
// (event_stream.cpp). It holds a slot of the server's while its socket is
// open.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server_impl.h"

namespace control {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& server, Proto::socket socket, std::uint64_t id);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Reads its first request, or answers 503 and closes when `over_limit`.
    void begin(bool over_limit);
    // Closed when its client has gone while it waits for a request (none
    // begun) or streams events.
    void let_go_if_gone();
    // An event stream with events before `next` not yet sent (or being sent).
    bool behind(std::uint64_t next) const { return streaming_ && (next_ < next || writing_); }

private:
    using Clock = std::chrono::steady_clock;
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    // The client's end is closed (or reset): nothing left to read, and no
    // more to come.
    bool peer_closed();
    void close();
    void watch();
    void read();
    void on_read(boost::system::error_code ec);
    void respond(const Response& r, bool keep_alive);
    // Event streams (event_stream.cpp).
    void events(const std::string& last_event_id, const std::map<std::string, std::string>& query);
    void stream(std::uint64_t from);
    void watch_peer();
    void pump();

    HttpServer::Impl& server_;
    Proto::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    std::shared_ptr<boost::beast::http::response_serializer<boost::beast::http::empty_body>> head_;
    boost::beast::http::response<boost::beast::http::empty_body> stream_head_;
    std::string pending_;
    boost::asio::steady_timer deadline_;
    boost::asio::steady_timer tick_;
    std::string overdue_;  // what an expired deadline means ("" for an idle close)
    std::uint64_t id_;
    bool waiting_ = false;    // for the next request
    bool streaming_ = false;  // events
    std::uint64_t next_ = 0;
    bool writing_ = false;  // events being written
    Clock::time_point last_sent_ = Clock::now();
};

}  // namespace control
