/*
 * Turns the command line into one run mode, runs it and reduces the result to an exit status. A
 * console run builds a shutdown flag, gives its setter to the Ctrl+C watcher and its observer to
 * the client, so an interrupt becomes an orderly stop. Service and install modes go to their own
 * functions. Errors travel up as codes and are printed in one place, relay_client_main.
 */
#include "ct-relay-client/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-base/os/write_all.hpp"
#include "ct-platform/os/process_setup.hpp"
#include "ct-relay-client/app.hpp"
#include "ct-relay-client/os/system_service_manager.hpp"
#include "ct-relay-client/service.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;

namespace {

RelayClientError wrong_command_line() { return RelayClientErrorCode::invalid_relay_configuration; }

#if CT_TEST_HOOKS
// Test builds only: the whole-program tests make the Ctrl+C registration fail, or keep a
// console run from ending once it has wound down.
bool test_seam_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

bool refuse_registration(asio::signal_set&) { return false; }

asio::awaitable<void> hold_until_killed() {
    // The latest time the clock can hold, so the wait does not end by itself.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto [error] = co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)error;
}
#endif

// Both arguments are taken by value: the coroutine is detached, so its frame must own the signal
// set and the setter.
asio::awaitable<void> interrupt_watcher(std::unique_ptr<asio::signal_set> interrupts, ShutdownFlag setter) {
    auto [error, signo] = co_await interrupts->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signo;
    // A wait that ended in an error was no Ctrl+C, so the flag is not set.
    if (error)
        co_return;
    boost::system::error_code ignored;
    // Done before the flag is set, so the wind-down never starts while SIGINT is still caught.
    interrupts->clear(ignored);
    interrupts.reset();
    setter.set();
}

asio::awaitable<RelayStatus> console_body() {
    ShutdownFlag flag;
    // Taken before the flag is moved into the watcher below.
    const ShutdownObserver observer = flag.observer();
    InterruptRegistration registration = register_sigint;
#if CT_TEST_HOOKS
    if (test_seam_set("CORSANTH_TEST_REFUSE_CTRL_C"))
        registration = refuse_registration;
#endif
    // Registers before the client starts. When registration fails, the flag is already set by the
    // time run_relay_client first looks at its observer.
    watch_ctrl_c(co_await asio::this_coro::executor, std::move(flag), registration);
    auto outcome = co_await run_relay_client(observer);
#if CT_TEST_HOOKS
    if (test_seam_set("CORSANTH_TEST_HOLD_WIND_DOWN"))
        co_await hold_until_killed();
#endif
    co_return outcome;
}

void write_line(int fd, std::string_view line) { (void)ct::base::os::write_all(fd, line); }

}  // namespace

RelayResult<RunMode> parse_run_mode(std::span<const std::string_view> args) {
    if (args.empty())
        return RunMode::Console;
    if (args.size() == 1) {
        if (args[0] == "-h" || args[0] == "--help")
            return RunMode::Help;
        if (args[0] == "--service")
            return RunMode::Service;
    }
    if (args.size() == 2 && args[0] == "service") {
        if (args[1] == "install")
            return RunMode::InstallService;
        if (args[1] == "uninstall")
            return RunMode::UninstallService;
    }
    // Reached by "service" alone, by "--service" with a second argument, and by "--Service".
    return wrong_command_line();
}

bool register_sigint(asio::signal_set& interrupts) {
    boost::system::error_code error;
    interrupts.add(SIGINT, error);
    return !error;
}

void watch_ctrl_c(const asio::any_io_executor& executor, ShutdownFlag setter, const InterruptRegistration& registration) {
    auto interrupts = std::make_unique<asio::signal_set>(executor);
    // Called here and not in the coroutine, so the registration is in place on return and the
    // reference to the callable is not needed later.
    if (!registration(*interrupts)) {
        setter.set();  // without a way to be interrupted, do not run at all
        return;
    }
    asio::co_spawn(executor, interrupt_watcher(std::move(interrupts), std::move(setter)), asio::detached);
}

RelayStatus run_console() {
    std::optional<RelayStatus> result;
    try {
        result = run_on_relay_runtime(&console_body);
    } catch (const std::exception&) {
        return RelayClientErrorCode::invalid_relay_configuration;
    }
    // Asks whether there is an outcome at all. A run that ended with an error still has one, and
    // it is returned unchanged below.
    if (!result)
        return RelayClientErrorCode::invalid_relay_configuration;
    return std::move(*result);
}

RelayResult<int> run_process(std::span<const std::string_view> args) {
    auto mode = parse_run_mode(args);
    if (!mode)
        return std::move(mode).error();
    // Answered before the other modes, so help needs neither a runtime nor, in a test build, a
    // staged root.
    if (*mode == RunMode::Help) {
        write_line(STDOUT_FILENO, kUsageLine);
        return 0;
    }
#if CT_TEST_HOOKS
    // A test build trusts test settings and must never run against a real install.
    if (auto staged = ct::platform::os::check_staged_root(); !staged.ok())
        return RelayClientErrorCode::invalid_relay_configuration;
#endif
    RelayStatus outcome;
    switch (*mode) {
    case RunMode::Service:
        // Returns directly because a service run has an exit status of its own; the other modes
        // leave a RelayStatus that becomes 0 or an error below.
        return run_service_dispatcher();
    case RunMode::InstallService: {
        os::SystemServiceManager manager;
        outcome = install_service(manager, system_service_layout());
        break;
    }
    case RunMode::UninstallService: {
        os::SystemServiceManager manager;
        outcome = uninstall_service(manager, system_service_layout());
        break;
    }
    // Only Console gets here, Help having returned above.
    default:
        outcome = run_console();
        break;
    }
    if (!outcome)
        return std::move(outcome).error();
    return 0;
}

int relay_client_main(std::span<const std::string_view> args) {
    // Both settings come before any mode runs: no token is in memory yet, and a write to a closed
    // pipe then fails with EPIPE instead of ending the process.
    ct::platform::os::keep_out_of_core_dumps_always();
    ct::platform::os::ignore_broken_pipes();
    auto outcome = run_process(args);
    // A service status of 3 is an outcome, so 3 is returned and nothing is printed; only an error
    // code leads to the line below and 1.
    if (outcome)
        return *outcome;
    write_line(STDERR_FILENO, "ct-relay-client: " + code_text(outcome.error()) + "\n");
    return 1;
}

}  // namespace ct::relay_client
