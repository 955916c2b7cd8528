// The body both modes run on the runtime.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-helper/shutdown_signal.hpp"

namespace ct::helper {

// Serves until the shutdown signal is raised and everything it started has ended. It has
// no failure result: what cannot go on ends the process through fatal_exit.
boost::asio::awaitable<void> run_helper(std::shared_ptr<ShutdownSignal> shutdown);

}  // namespace ct::helper
