// The helper's shutdown signal is the runtime's (ct-async); raised when the helper is asked to stop.
#pragma once

#include "ct-async/shutdown_signal.hpp"

namespace ct::helper {

using ct::async::ShutdownSignal;
using ct::async::wait_raised;

}  // namespace ct::helper
