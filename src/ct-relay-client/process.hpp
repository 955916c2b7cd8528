// The relay client's process entry: the command line and its five run modes. The console run
// ends on Ctrl+C; the service run is service.hpp's. Session tokens live in this process, so
// it never leaves a core file and cannot be read by other processes of its account.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/signal_set.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/errors.hpp"

namespace ct::relay_client {

enum class RunMode { Help, Console, Service, InstallService, UninstallService };

inline constexpr std::string_view kUsageLine =
    "Usage: ct-relay-client [--service | service install | service uninstall]\n";

// Each argument compared whole and case-sensitively: none, "-h" or "--help", "--service",
// "service install", "service uninstall"; anything else is invalid_relay_configuration.
RelayResult<RunMode> parse_run_mode(std::span<const std::string_view> args);

// Registers `interrupts` for SIGINT; false when it cannot be.
using InterruptRegistration = std::function<bool(boost::asio::signal_set& interrupts)>;
bool register_sigint(boost::asio::signal_set& interrupts);

// The Ctrl+C watcher, holding the flag's one setter. Registers for SIGINT at once on
// `executor` (so that a Ctrl+C from now on is its), then waits in a detached task. The first
// SIGINT releases the registration (the default action is back, so a second one ends the
// process), sets the flag and releases the setter. A registration that fails sets the flag at
// once. When the runtime goes first, the waiting watcher goes with it, releasing both.
void watch_ctrl_c(const boost::asio::any_io_executor& executor, ct::async::ShutdownFlag setter,
                  const InterruptRegistration& registration = register_sigint);

// The console run: run_relay_client on the relay runtime until it ends, the Ctrl+C watcher
// asking it to stop. A runtime that cannot be built is invalid_relay_configuration.
RelayStatus run_console();

// Reads the command line and runs its mode: the outcome, or for a service run the exit
// status it ended with.
RelayResult<int> run_process(std::span<const std::string_view> args);

// The program: 0, or the exit status of a service run, or "ct-relay-client: <code>\n" on
// standard error and 1. Work a run abandoned may still be going on threads of its own when
// this returns, so the caller ends the process without exit handlers.
int relay_client_main(std::span<const std::string_view> args);

}  // namespace ct::relay_client
