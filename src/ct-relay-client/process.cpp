#include "ct-relay-client/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-base/os/write_all.hpp"
#include "ct-platform/os/process_setup.hpp"
#include "ct-relay-client/app.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;

namespace {

int failed_with(const RelayClientError& error) {
    (void)ct::base::os::write_all(STDERR_FILENO, "ct-relay-client: " + code_text(error) + "\n");
    return 1;
}

// Holds the flag's one setter. The first SIGINT gives the signal back to its default action
// before it sets the flag, so that a second one ends the process while the run winds down;
// the setter goes with the watcher, which closes the flag for its observers.
asio::awaitable<void> interrupt_watcher(std::unique_ptr<asio::signal_set> interrupts, ShutdownFlag setter) {
    auto [error, signo] = co_await interrupts->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signo;
    if (error)
        co_return;
    boost::system::error_code ignored;
    interrupts->clear(ignored);
    interrupts.reset();
    setter.set();
}

asio::awaitable<RelayStatus> console_body() {
    ShutdownFlag flag;
    const ShutdownObserver observer = flag.observer();
    // Registered before the run starts, so an early Ctrl+C is never met by the default action.
    auto interrupts = std::make_unique<asio::signal_set>(co_await asio::this_coro::executor);
    boost::system::error_code error;
    interrupts->add(SIGINT, error);
    if (error)
        flag.set();  // without a way to be interrupted, do not run at all
    else
        asio::co_spawn(co_await asio::this_coro::executor, interrupt_watcher(std::move(interrupts), std::move(flag)),
                       asio::detached);
    co_return co_await run_relay_client(observer);
}

}  // namespace

int run_console() {
    std::optional<RelayStatus> result;
    try {
        result = run_on_relay_runtime(&console_body);
    } catch (const std::exception&) {
        return failed_with(RelayClientErrorCode::invalid_relay_configuration);
    }
    if (!result)
        return failed_with(RelayClientErrorCode::invalid_relay_configuration);
    if (!result->ok())
        return failed_with(result->error());
    return 0;
}

int relay_client_main(std::span<const std::string_view> args) {
    ct::platform::os::keep_out_of_core_dumps_always();
    ct::platform::os::ignore_broken_pipes();
    if (!args.empty())
        return failed_with(RelayClientErrorCode::invalid_relay_configuration);
#if CT_TEST_HOOKS
    // A test build trusts test settings and must never run against a real install.
    if (auto staged = ct::platform::os::check_staged_root(); !staged.ok())
        return failed_with(RelayClientErrorCode::invalid_relay_configuration);
#endif
    return run_console();
}

}  // namespace ct::relay_client
