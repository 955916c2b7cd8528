// The proxy's vault steps use the blocking step of the protocol operations it calls.
#pragma once

#include "ct-protocols/blocking_step.hpp"

namespace ct::proxy {

using protocols::BlockingStep;
using protocols::run_blocking_step;

}  // namespace ct::proxy
