// How the gateway reads the answers of its approval service and what the client of an
// approval-bound request is answered: the approval-pending reply to retry with, the approval
// error replies, and the upstream answer replayed from an approved result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-proxy/gateway_approvals.hpp"
#include "ct-proxy/gateway_http.hpp"

namespace ct::proxy {

// Whether the object's status is "approval_pending" or "still_pending".
bool is_pending_status(const base::json::Json& result);

// How long a caller is kept inside its call: 55 s without a client time-out hint, the hint
// less 60 s (never below zero) with one, and never more than the budget.
std::chrono::seconds in_call_wait(std::chrono::seconds budget, std::optional<std::uint64_t> hint_s);

// Turns the service's error texts that carry an approval code into result objects and marks a
// cancelled expiry as cancelled; `now_s` is the UNIX time in seconds.
ApprovalAnswer normalize_approval_result(ApprovalAnswer answer, std::int64_t now_s);

// Approved: the request is to be sent upstream now.
struct ForwardApproved {};
// The outcome of a final result: forward, a complete reply, or a failure text (answered 502).
using ApprovalOutcome = std::variant<ForwardApproved, GatewayReply, std::string>;

ApprovalOutcome classify_approval_result(const base::json::Json& result);

// The JSON error reply of an approval; `approval_id` is shown only when it is valid.
GatewayReply approval_error_reply(std::uint16_t status, std::string_view code, std::string_view message,
                                  std::optional<std::string_view> approval_id);

// The 429 reply telling the client to retry with the approval id; fails for an invalid id.
base::Result<GatewayReply> approval_pending_reply(std::string_view approval_id);

// The upstream answer stored with an approved result, as a complete reply.
base::Result<GatewayReply> replay_approved_response(const base::json::Json& answer);

}  // namespace ct::proxy
