// The strict record parsers of decrypted message payloads and stored record texts: the strict
// reader, then the record's reader (which takes an object only). Every failure is the code
// "invalid_json" with no detail, since these texts come from other devices or from a store
// someone may have edited; no partial record is returned.
#pragma once

#include <string_view>

#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_notice.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/pairing.hpp"

namespace ct::records {

Result<PairAccept> parse_pair_accept_json(std::string_view bytes);
Result<PairConfirm> parse_pair_confirm_json(std::string_view bytes);
Result<DeviceRevoke> parse_device_revoke_json(std::string_view bytes);
Result<PresenceHint> parse_presence_hint_json(std::string_view bytes);
Result<ApprovalCancel> parse_approval_cancel_json(std::string_view bytes);
Result<ApprovalEscalate> parse_approval_escalate_json(std::string_view bytes);
Result<ApprovalRequest> parse_stored_approval_request(std::string_view bytes);
Result<ApprovalDecision> parse_stored_approval_decision(std::string_view bytes);
Result<DirectiveResult> parse_directive_result_json(std::string_view bytes);

}  // namespace ct::records
