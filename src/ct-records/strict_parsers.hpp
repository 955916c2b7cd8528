// The strict record parsers of decrypted message payloads and stored record texts: the strict
// reader, then the record's reader (which takes an object only). Every failure is the code
// "invalid_json" with no detail, since these texts come from other devices or from a store
// someone may have edited; no partial record is returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_notice.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/pairing.hpp"

namespace ct::records {

// Any record by that rule; the named parsers below are this for their record.
template <class R>
Result<R> parse_strict_record(std::string_view bytes) {
    auto record = from_json<R>(bytes);
    if (!record)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json);
    return record;
}

Result<PairAccept> parse_pair_accept_json(std::string_view bytes);
Result<PairConfirm> parse_pair_confirm_json(std::string_view bytes);
Result<DeviceRevoke> parse_device_revoke_json(std::string_view bytes);
Result<PresenceHint> parse_presence_hint_json(std::string_view bytes);
Result<ApprovalCancel> parse_approval_cancel_json(std::string_view bytes);
Result<ApprovalEscalate> parse_approval_escalate_json(std::string_view bytes);
Result<ApprovalRequest> parse_stored_approval_request(std::string_view bytes);
Result<ApprovalDecision> parse_stored_approval_decision(std::string_view bytes);
// A request or a decision as another device sends it: the stored readers, and an approval id
// of the form this system draws.
Result<ApprovalRequest> parse_approval_request_json(std::string_view bytes);
Result<ApprovalDecision> parse_approval_decision_json(std::string_view bytes);
Result<DirectiveResult> parse_directive_result_json(std::string_view bytes);

// The typed readers of the store's rows and settings, by the same rule.
Result<std::vector<std::string>> parse_json_string_list(std::string_view bytes);
Result<DeviceRecord> parse_device_record_json(std::string_view bytes);
Result<NotifyPolicy> parse_notify_policy_json(std::string_view bytes);
Result<std::string> parse_json_string(std::string_view bytes);
Result<std::uint32_t> parse_json_u32(std::string_view bytes);

// A stored device row; the error's text is the code's text, "invalid_json".
inline constexpr auto& load_device_record = parse_device_record_json;

// A revocation proof from a value already read: the proof's reader, whose error names the
// wrong type when the value is not an object.
Result<DeviceDeleteProof> deserialize_device_action(const Json& value);

}  // namespace ct::records
