// The approval service of a session's gateway: how a forwarded request that needs the
// owner's approval asks for it and waits for the decision, and the context through which the
// gateway reaches it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"

namespace ct::proxy {

// What an approval is asked for: one approval-bound gateway request.
struct GatewayApprovalRequest {
    std::string type;  // the credential's
    std::string name;
    std::string method;
    std::string url;  // the upstream URL
    std::optional<std::string> purpose;
    std::map<std::string, std::string> headers;  // lower-case names, one value each
    std::string body;
};

// The answer of the service: a helper result object, or the service's error text (the
// error's message).
using ApprovalAnswer = base::Result<base::json::JsonBox>;

class GatewayApprovals {
  public:
    virtual ~GatewayApprovals() = default;
    // Asks for an approval of the request (a repeated request gets the one already pending).
    virtual boost::asio::awaitable<ApprovalAnswer> request_approval(const GatewayApprovalRequest& request) = 0;
    // Waits for the decision on a pending approval, at most `maximum` (never over 600 s).
    virtual boost::asio::awaitable<ApprovalAnswer> wait_approval(const std::string& approval_id,
                                                                 std::chrono::milliseconds maximum) = 0;
};

// Told, without waiting, that a request waits for the approval `approval_id` of the approver
// named `label`.
using GatewayApprovalNotifier = std::function<void(std::string label, std::string approval_id)>;

// With it a gateway's requests are approval-bound.
struct GatewayApprovalContext {
    GatewayApprovalNotifier notifier;  // empty: nobody is told
    std::shared_ptr<GatewayApprovals> approvals;
    std::chrono::seconds in_call_budget{600};  // the longest a caller waits inside its call
};

}  // namespace ct::proxy
