// A paired device's signed answer to a pending approval: every check runs before anything is
// written; then, in one store transaction, the decision's nonce is used up, an allowing
// decision's grant installed, the row decided, the audit entry appended and every approver
// told to withdraw its prompt.
#pragma once

#include <cstdint>

#include "ct-base/result.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/device.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

// The longest life of the withdrawal notices of a decided approval (seconds); they never
// outlive the request.
inline constexpr std::int64_t kDecisionCancelLifetimeSecs = 60;

// The level a decision must have: strong for anything but a use, for T2 and for a standing
// scope; otherwise the request's own minimum.
ct::records::ApprovalLevel required_decision_level(const ct::records::ApprovalRequest& request,
                                                   const ct::records::ApprovalDecision& decision);

// Settles the approval of `decision` sent by `sender` at `sent_at` (the envelope's
// created_at), the caller holding the state lock. Codes: "not_waiting", "expired",
// "digest_mismatch", "nonce_mismatch", "insufficient_level", "unsupported_authority",
// "wrong_sender", "invalid_key", the signature's codes, "replay", "invalid_scope", and the
// store's and the audit's. A refused decision leaves nothing in the store; a settled one
// wakes the waiters.
ct::base::Status apply_remote_decision(RemoteRuntime& runtime, StateGuard& state,
                                       const ct::records::DeviceRecord& sender,
                                       const ct::records::ApprovalDecision& decision, std::int64_t sent_at,
                                       std::int64_t now);

}  // namespace ct::remote
