// The owner's directive to one paired device, as the command line or the agent issues it:
// from an intent, or a finished directive of this device that the owner confirms first.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/directives/issuing.hpp"
#include "ct-remote/ops/dispatch.hpp"

namespace ct::remote {

// {"result": the recipient's DirectiveResult}, its answer awaited on `wait` (the steady
// clock without one).
boost::asio::awaitable<RemoteAnswer> directive_issue_op(const ct::base::json::Json& params,
                                                        std::shared_ptr<RemoteRuntime> runtime, DirectiveWaitClock wait);
boost::asio::awaitable<RemoteAnswer> directive_issue_op(const ct::base::json::Json& params,
                                                        std::shared_ptr<RemoteRuntime> runtime);

}  // namespace ct::remote
