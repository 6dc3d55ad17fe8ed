/*
 * HttpServer wraps Impl. The constructor refuses an off-loopback address without a token and binds
 * the address. start adds /openapi.json to the routes, records the event log and message callback,
 * begins accepting, and runs the io_context on its own thread, where every connection lives. stop
 * waits up to `drain` for streams to send what was appended, then stops and joins that thread,
 * closes the acceptor and removes any socket file it bound.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "access.h"
#include "connection.h"
#include "control_assets.h"
#include "description.h"
#include "serial.h"
#include "server_impl.h"

namespace control {

namespace net = boost::asio;

void HttpServer::Impl::bind()
{
    boost::system::error_code ec;
    Proto::endpoint endpoint;
    if (where_.unix_socket) {
        // A socket file an earlier run left (no one listens there) is taken again.
        struct stat st {};
        // lstat does not follow a symbolic link, so a link at the path counts as "is no socket".
        if (lstat(where_.path.c_str(), &st) == 0) {
            net::local::stream_protocol::socket probe(ioc_);
            // A successful connect means a live listener, so the path is refused.
            probe.connect(net::local::stream_protocol::endpoint(where_.path), ec);
            if (!S_ISSOCK(st.st_mode) || !ec) {
                throw std::invalid_argument(
                    "--serve " + where_.given + ": " +
                    (S_ISSOCK(st.st_mode) ? "another program serves there"
                                          : "is there, and is no socket; give another path"));
            }
            // The stale file is removed first, because binding to an existing path fails.
            unlink(where_.path.c_str());
        }
        endpoint = Proto::endpoint(net::local::stream_protocol::endpoint(where_.path));
    } else {
        const auto address =
            net::ip::make_address(where_.host == "localhost" ? "127.0.0.1" : where_.host);
        endpoint = Proto::endpoint(net::ip::tcp::endpoint(address, where_.port));
    }
    // The mask applies while bind creates the file, so it is made readable and writable by its
    // owner only. The mask is restored whether or not bind failed.
    const mode_t old = umask(0177);  // the socket file: its owner's alone
    acceptor_.open(endpoint.protocol(), ec);
    // reuse_address is set for TCP only; it lets a restart bind a port still in TIME_WAIT.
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
        // A closed acceptor ends the chain of accepts.
        if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            // At the limit, gone clients are probed first, so their slots count as free before the
            // decision.
            if (open_.size() >= limits_.clients) let_go_of_gone();
            const bool over = open_.size() >= limits_.clients;
            // An over-limit client still gets a 503 answer, and it holds a slot while that is
            // written.
            std::make_shared<Connection>(*this, std::move(socket), next_client_++)->begin(over);
        }
        accept();
    });
}

void HttpServer::Impl::let_go_of_gone()
{
    // The pointers are copied first, because let_go_if_gone may close a connection, which erases
    // it from open_ mid-iteration.
    std::vector<Connection*> open;
    for (const auto& [id, c] : open_) open.push_back(c);
    for (Connection* c : open) c->let_go_if_gone();
}

HttpServer::HttpServer(const Listen& where, std::string token, Limits limits)
    : impl_(std::make_unique<Impl>(where, std::move(token), limits))
{
    // Checked before bind, so nothing is bound when the address is refused.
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
    // described throws std::logic_error if openapi.json lacks any of these, so start fails before
    // accepting.
    for (const Route& r : routes) served.push_back({r.method, r.pattern});
    // The description text is built once here and captured by the route.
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

namespace {

// Whether every open stream has sent each event appended so far, asked on
// the server's thread (where the connections live).
bool streams_drained(HttpServer::Impl& impl)
{
    // Shared: an answer that comes after this stopped waiting has its promise.
    const auto answer = std::make_shared<std::promise<bool>>();
    auto drained = answer->get_future();
    // open_ holds request connections and streams alike; behind is true only for a stream.
    boost::asio::post(impl.ioc_, [&impl, answer] {
        const std::uint64_t next = impl.events_ != nullptr ? impl.events_->next() : 0;
        bool all = true;
        for (const auto& [id, c] : impl.open_) all = all && !c->behind(next);
        answer->set_value(all);
    });
    // A server thread that is no longer running answers nothing: not waited for.
    return drained.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready ||
           drained.get();
}

}  // namespace

void HttpServer::stop(std::chrono::milliseconds drain)
{
    // Nothing to do when impl_ is null.
    if (!impl_) return;
    const auto until = std::chrono::steady_clock::now() + drain;
    // Polls every 10 ms until the streams have caught up, the drain time passes, or the thread has
    // ended.
    while (impl_->thread_.joinable() && std::chrono::steady_clock::now() < until &&
           !streams_drained(*impl_)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (impl_->thread_.joinable()) {
        impl_->ioc_.stop();
        impl_->thread_.join();
    }
    boost::system::error_code ignored;
    // Closed only after the thread has joined, so no handler runs alongside.
    impl_->acceptor_.close(ignored);
    if (impl_->bound_socket_file_) {
        // Only a socket file this server bound is removed, and only once.
        unlink(impl_->where_.path.c_str());
        impl_->bound_socket_file_ = false;
    }
}

}  // namespace control
