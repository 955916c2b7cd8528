// The relay/ folder owns what the relay brings and takes beyond the link itself: the inbound
// envelopes and the decisions they carry, the owner's dialogs they open, the outbox receipts,
// device revocation, presence updates and the relay client's control pipe. It calls approvals/,
// directives/, grants/, store/, envelopes/, state/ and the root, and pairing/ops.hpp for the
// pairing messages an envelope carries, the one arrow out of here that goes up.
//
// What a sealed envelope from the relay does to this device: the checks that it is meant for
// this device and account and comes from a paired device allowed to send it, the opening,
// and the effect of each message type on the waiting requests, the pending approvals, the
// audit chain and the presence of other devices.
#pragma once

#include <string_view>

#include "ct-base/result.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/envelope.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// How far ahead of this computer's clock a presence hint may be sent, and how far behind.
inline constexpr std::int64_t kHintAheadSeconds = 60;
inline constexpr std::int64_t kHintBehindSeconds = 120;

// Applies one envelope, or answers the code of the first check it fails, in which case no
// table and no row has changed. Takes the state lock itself and holds it to the end: a
// blocking call, for the blocking lane. A pairing message goes to the pending pairing right
// after the account check (handle_pair_envelope); a grant is installed as received from its
// sender; a type whose handling this device does not offer is "unsupported_type".
ct::base::Status handle_inbound_envelope(RemoteRuntime& runtime, const ct::records::Envelope& envelope);

// Whether two requests are the same message: every member, unknown ones included, with
// numbers equal only within one kind (1 and 1.0 differ).
bool same_approval_request(const ct::records::ApprovalRequest& a, const ct::records::ApprovalRequest& b);

}  // namespace ct::remote
