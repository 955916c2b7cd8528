// The hook program's libcrypto, loaded on first use (crypto_on_demand.cpp): only the stop
// events' check of the helper's signature needs it.
#pragma once

#include "ct-base/result.hpp"

namespace ct::hook {

// Loads libcrypto and looks up every function the program calls, once; an error when the
// library or one of them is missing or its major version is not the one built against.
ct::base::Status load_crypto_on_demand();

}  // namespace ct::hook
