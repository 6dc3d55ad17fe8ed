// What the server's parts share: the listening socket, the routes, the
// open connections (the clients' slots) and the thread that serves them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>

#include "http_server.h"

namespace control {

using Proto = boost::asio::generic::stream_protocol;
class Connection;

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
    boost::asio::io_context ioc_{1};
    boost::asio::basic_socket_acceptor<Proto> acceptor_{ioc_};
    std::thread thread_;
};

}  // namespace control
