// The relay client's process entry: the console run, ended by Ctrl+C. Session tokens live in
// this process, so it never leaves a core file and cannot be read by other processes of its
// account.
#pragma once

#include <span>
#include <string_view>

namespace ct::relay_client {

// The console run: run_relay_client on the relay runtime until it ends, the first SIGINT
// asking it to stop (and putting the default action back, so that a second one ends the
// process at once). 0 after a clean stop; else "ct-relay-client: <code>\n" on standard error
// and 1. A runtime that cannot be built is invalid_relay_configuration.
int run_console();

// The program: without arguments the console run; any argument is refused with the error line
// of invalid_relay_configuration and 1. Work the run abandoned may still be going on threads
// of its own when this returns, so the caller ends the process without exit handlers.
int relay_client_main(std::span<const std::string_view> args);

}  // namespace ct::relay_client
