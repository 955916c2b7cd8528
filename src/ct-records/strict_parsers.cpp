/*
 * Gives the template parse_strict_record a named function for each record type, so most of these
 * differ only in the type they return. The two readers for requests and decisions sent by peers
 * add a second step, a test of the approval id once the record has been read. The last function
 * starts from a Json value instead of bytes and hands on the error of from_value as it is.
 */
#include "ct-records/strict_parsers.hpp"

#include "ct-records/approval_id.hpp"

namespace ct::records {

Result<PairAccept> parse_pair_accept_json(std::string_view bytes) { return parse_strict_record<PairAccept>(bytes); }
Result<PairConfirm> parse_pair_confirm_json(std::string_view bytes) { return parse_strict_record<PairConfirm>(bytes); }
Result<DeviceRevoke> parse_device_revoke_json(std::string_view bytes) { return parse_strict_record<DeviceRevoke>(bytes); }
Result<PresenceHint> parse_presence_hint_json(std::string_view bytes) { return parse_strict_record<PresenceHint>(bytes); }
Result<ApprovalCancel> parse_approval_cancel_json(std::string_view bytes) {
    return parse_strict_record<ApprovalCancel>(bytes);
}
Result<ApprovalEscalate> parse_approval_escalate_json(std::string_view bytes) {
    return parse_strict_record<ApprovalEscalate>(bytes);
}
// Leaves the form of the approval id untested, so a peer's message must go through
// parse_approval_request_json instead.
Result<ApprovalRequest> parse_stored_approval_request(std::string_view bytes) {
    return parse_strict_record<ApprovalRequest>(bytes);
}
Result<ApprovalDecision> parse_stored_approval_decision(std::string_view bytes) {
    return parse_strict_record<ApprovalDecision>(bytes);
}
// The approval id of a peer's message goes into relay paths and into this device's own
// envelopes: refused unless it has the form this system draws.
Result<ApprovalRequest> parse_approval_request_json(std::string_view bytes) {
    CT_ASSIGN_OR_RETURN(ApprovalRequest request, parse_strict_record<ApprovalRequest>(bytes));
    // The id can be tested only after the whole record has read well. A bad id then gives the same
    // code as broken JSON, so the caller cannot tell the two apart.
    if (!is_approval_id(request.approval_id))
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json);
    return request;
}
Result<ApprovalDecision> parse_approval_decision_json(std::string_view bytes) {
    CT_ASSIGN_OR_RETURN(ApprovalDecision decision, parse_strict_record<ApprovalDecision>(bytes));
    // The same test as for a request: a decision with a malformed id is dropped whole.
    if (!is_approval_id(decision.approval_id))
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json);
    return decision;
}
Result<DirectiveResult> parse_directive_result_json(std::string_view bytes) {
    return parse_strict_record<DirectiveResult>(bytes);
}

Result<std::vector<std::string>> parse_json_string_list(std::string_view bytes) {
    return parse_strict_record<std::vector<std::string>>(bytes);
}
// load_device_record is a reference to this function, so a change here changes both names.
Result<DeviceRecord> parse_device_record_json(std::string_view bytes) { return parse_strict_record<DeviceRecord>(bytes); }
Result<NotifyPolicy> parse_notify_policy_json(std::string_view bytes) { return parse_strict_record<NotifyPolicy>(bytes); }
// The bytes are JSON text, so the quotation marks belong to the input: "abc" with its marks gives
// abc, while a bare abc is refused.
Result<std::string> parse_json_string(std::string_view bytes) { return parse_strict_record<std::string>(bytes); }
Result<std::uint32_t> parse_json_u32(std::string_view bytes) { return parse_strict_record<std::uint32_t>(bytes); }

// A repeated key cannot be noticed here, since a Json object holds each key once; only the reader
// of the original bytes could refuse it.
Result<DeviceDeleteProof> deserialize_device_action(const Json& value) { return from_value<DeviceDeleteProof>(value); }

}  // namespace ct::records
