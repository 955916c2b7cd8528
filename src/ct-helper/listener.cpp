#include "ct-helper/listener.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-helper/fatal.hpp"
#include "ct-helper/os/pipe_socket.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kTickInterval = 10s;
constexpr auto kAcceptRetry = 100ms;
constexpr auto kShutdownWait = 5s;
constexpr auto kCancelledWait = 1s;

using Acceptor = asio::local::stream_protocol::acceptor;

asio::awaitable<void> accept_loop(Acceptor& acceptor, PipeHandler& handler) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error == asio::error::operation_aborted)
            co_return;
        if (error) {
            // Out of descriptors and the like: wait a little, then accept again.
            pause.expires_after(kAcceptRetry);
            co_await pause.async_wait(asio::use_awaitable);
            continue;
        }
        co_await handler.admit(std::move(socket));
    }
}

asio::awaitable<void> tick_loop(PipeHandler& handler) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        co_await handler.tick();
        const auto now = std::chrono::steady_clock::now();
        next += kTickInterval;
        while (next <= now)
            next += kTickInterval;  // missed ticks are skipped
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

asio::awaitable<void> run_listener(ListenerSetup setup, std::unique_ptr<PipeHandler> handler) {
    if (setup.shutdown->is_raised())
        co_return;
    const std::string path = setup.socket_path.string();
    if (!setup.client_uid)
        fatal_exit("cannot create " + path + ": the client SID names no user");
    auto security = os::PipeSecurity::build(*setup.client_uid);
    if (!security)
        fatal_exit("cannot create " + path + ": " + security.error().message);

    co_await handler->start();

    auto instance = os::create_pipe_instance(setup.socket_path, *security);
    if (!instance)
        fatal_exit("cannot bind " + path + ": " + instance.error().message);
    Acceptor acceptor(co_await asio::this_coro::executor);
    boost::system::error_code assigned;
    acceptor.assign(asio::local::stream_protocol(), instance->listening.release(), assigned);
    if (assigned)
        fatal_exit("cannot bind " + path + ": " + assigned.message());

    // Serve until the shutdown signal, which cancels the accept loop (and a connection the
    // handler is dealing with inline) and the tick.
    co_await ((accept_loop(acceptor, *handler) && tick_loop(*handler)) || wait_raised(*setup.shutdown));

    // Shutdown, in order: wake the live sessions, give the connection tasks 5 seconds,
    // cancel the rest, close the socket, then what the handler started.
    if (setup.sessions)
        setup.sessions->disconnect_all();
    if (!co_await setup.tasks->wait_empty(kShutdownWait)) {
        setup.tasks->cancel_all();
        co_await setup.tasks->wait_empty(kCancelledWait);
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    os::close_pipe_instance(*instance);
    handler->stop();
}

}  // namespace ct::helper
