// The owner's decision here on a request another device sent this one: checked against the request,
// confirmed by the owner unless it came from the owner's own dialog, signed with this device's
// approval key, recorded and queued, sealed, for the requesting device. The state lock is held only
// for short sections on the blocking lane, never across the owner's answer or the signing; what was
// copied before a wait is checked again after it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// The longest `reason` an owner may give, in characters.
inline constexpr std::size_t kMaxDecideReasonChars = 512;

// Decides the inbound request `intent.approval_id`. `from_dialog`: the owner chose in this device's
// own approval dialog, so no second confirmation is asked. Codes: "not_waiting", "expired",
// "invalid_scope", "insufficient_level", "invalid_approval_request", "key_unavailable", the
// confirmation's, the approval key's and the signer's codes, those of the requester's device row,
// "state_unavailable", the audit's. Nothing is written unless the whole decision is recorded; the
// request then leaves the inbound table and waiters are woken.
boost::asio::awaitable<ct::base::Status> decide_approval(std::shared_ptr<RemoteRuntime> runtime,
                                                         ct::records::DecideIntent intent, bool from_dialog);

}  // namespace ct::remote
