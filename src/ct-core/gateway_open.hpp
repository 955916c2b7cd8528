// The operation that hands a session a loopback gateway for one credential: the base URL of
// the session's gateway listener and a gateway token bound to the credential.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-core/dispatch.hpp"

namespace ct::core {

boost::asio::awaitable<DispatchResult> run_gateway_open(DispatchContext& context, const base::json::Json& params);

}  // namespace ct::core
