// The one protocol environment of the helper, made at start-up: the system clock, a timer
// sleeper and the HTTPS client settings of every outbound request. A test build may point the
// client at local stubs through its own environment; any other build has no such road.
#pragma once

#include <memory>

#include "ct-base/result.hpp"
#include "ct-protocols/env.hpp"

namespace ct::helper {

// The environment lookup, as ::getenv; test builds read the test seam's variables with it.
using EnvLookup = const char* (*)(const char*);

// Fails only in a test build whose seam variables are malformed; the helper then stops.
ct::base::Result<std::shared_ptr<const protocols::ProtocolEnv>> build_helper_protocol_env(EnvLookup getenv);

}  // namespace ct::helper
