#include "ct-proxy/gateway_listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-async/task_set.hpp"
#include "ct-proxy/os/loopback_peer.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

base::Status enable_tcp_keepalive(int fd) {
    const std::array<std::pair<int, int>, 3> options = {
        std::pair{SOL_SOCKET, SO_KEEPALIVE}, std::pair{IPPROTO_TCP, TCP_KEEPIDLE}, std::pair{IPPROTO_TCP, TCP_KEEPINTVL}};
    const std::array<int, 3> values = {1, 20, 20};
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (::setsockopt(fd, options[i].first, options[i].second, &values[i], sizeof(int)) != 0)
            return base::Error::other(std::strerror(errno));
    }
    return base::ok_status();
}

namespace {

// The HTTP/2 connection preface: a client that opens with it speaks HTTP/2 with prior knowledge.
constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

asio::awaitable<void> serve_gateway_connection(tcp::socket socket, std::shared_ptr<Gateway> gateway,
                                               async::ConnectionPermit permit, HeadWait waiting,
                                               std::chrono::steady_clock::time_point accepted_at) {
    [[maybe_unused]] async::ConnectionPermit held = std::move(permit);
    // The head's time limit runs from the accept: a client that sends nothing, or dribbles
    // its first bytes, gives its permit back like one that stalls inside the head. The first
    // bytes have a shorter limit of their own: a client that means to send a request sends it
    // at once, and one that stays silent holds its permit only that long.
    const auto head_deadline = accepted_at + gateway->settings().head_limit;
    const auto first_bytes_deadline = std::min(head_deadline, accepted_at + gateway->settings().first_bytes_limit);
    boost::system::error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error)
        co_return;
    if (gateway->owner_sid()) {
        // Only a client at 127.0.0.1 can be identified by both ends of its connection.
        if (peer.address() != asio::ip::make_address_v4("127.0.0.1") ||
            !peer_matches_owner(*gateway->owner_sid(), peer.port(), gateway->port()))
            co_return;
    }
    if (gateway->has_approvals() && !enable_tcp_keepalive(socket.native_handle()).ok())
        co_return;
    socket.set_option(tcp::no_delay(true), error);

    // The protocol choice: the first byte that differs from the HTTP/2 preface makes it HTTP/1.1.
    std::string initial;
    while (initial.size() < kHttp2Preface.size()) {
        std::array<char, 24> bytes{};
        const auto want = kHttp2Preface.size() - initial.size();
        const auto space = asio::buffer(bytes.data(), want);
        asio::steady_timer limit(socket.get_executor(), initial.empty() ? first_bytes_deadline : head_deadline);
        auto read = socket.async_read_some(space, asio::as_tuple(asio::use_awaitable));
        auto expired = limit.async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = co_await (std::move(read) || std::move(expired));
        if (first.index() == 1)
            co_return;
        auto [read_error, n] = std::get<0>(first);
        if (read_error)
            co_return;
        initial.append(bytes.data(), n);
        if (!kHttp2Preface.starts_with(initial)) {
            co_await serve_gateway_h1(std::move(socket), std::move(initial), std::move(gateway), head_deadline,
                                      std::move(waiting));
            co_return;
        }
    }
    co_await serve_gateway_h2(std::move(socket), std::move(initial), std::move(gateway), std::move(waiting));
}

struct AcceptLoop {
    std::shared_ptr<Gateway> gateway;
    std::shared_ptr<GatewayListenerCell> cell;
};

asio::awaitable<void> run_accept_loop(tcp::acceptor acceptor, AcceptLoop loop) {
    auto tasks = async::TaskSet::create();
    // Each connection gets a strand of the runtime itself, not one of the loop's strand.
    const auto executor = runtime_executor(co_await asio::this_coro::executor);
    Gateway& gateway = *loop.gateway;
    while (!gateway.shutdown_signalled()) {
        Gateway* g = &gateway;
        auto shutdown = wait_until(gateway.shutdown_changes(), [g] { return g->shutdown_signalled(); });
        auto accepted = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        auto first = co_await (std::move(shutdown) || std::move(accepted));
        if (first.index() == 0)
            break;
        auto [error, socket] = std::move(std::get<1>(first));
        if (error)
            break;
        const auto accepted_at = std::chrono::steady_clock::now();
        auto permit = gateway.connections().try_acquire();
        if (!permit) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto waiting = gateway.awaiting_heads().admit(socket.native_handle());
        if (!waiting) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        tasks->spawn(executor, serve_gateway_connection(std::move(socket), loop.gateway, std::move(*permit),
                                                        std::move(*waiting), accepted_at));
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    tasks->cancel_all();
    while (!co_await tasks->wait_empty(std::chrono::hours(1))) {
    }
}

}  // namespace

base::Result<std::shared_ptr<GatewayListenerCell>> start_gateway_listener(const std::shared_ptr<Gateway>& gateway,
                                                                          const asio::any_io_executor& executor) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol(), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return base::Error::other(error.message());
    const std::uint16_t port = acceptor.local_endpoint(error).port();
    if (error)
        return base::Error::other(error.message());
    gateway->set_port(port);

    auto cell = std::make_shared<GatewayListenerCell>();
    const asio::any_io_executor strand = asio::make_strand(executor);
    asio::co_spawn(strand, run_accept_loop(std::move(acceptor), AcceptLoop{gateway, cell}),
                   [cell](std::exception_ptr) {
                       cell->ended.store(true);
                       cell->ended_changes.notify();
                   });
    return cell;
}

}  // namespace ct::proxy
