// The approval service of a session's gateway: how a forwarded request that needs the
// owner's approval asks for it and waits for the answer. The remote-approval runtime
// supplies it to the gateway (GatewayHooks::approvals).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"

namespace ct::proxy {

class GatewayApprovals {
  public:
    virtual ~GatewayApprovals() = default;
    // Routes the operation `op` with `params` (an object; `approval_id` when the request is
    // an approval-bound retry) to approval and waits within the request's budget. The answer
    // is the approval outcome as a JSON object, or a failure text.
    virtual boost::asio::awaitable<base::Result<base::json::JsonBox>> approve_forwarded_request(
        std::string op, base::json::JsonBox params) = 0;
};

}  // namespace ct::proxy
