/*
 * Maps the approval request and its nested records to JSON keys and turns them into JSON values or
 * canonical text. The tables of the nested records are separate, so each of these records can also
 * be written alone, as the credential and operation helpers do. `extra_fields` has no row in any
 * table: it holds the keys that the rows do not name.
 */
#include "ct-records/approval_request.hpp"

namespace ct::records {

std::span<const Member<Agent>> Agent::members() {
    static constexpr Member<Agent> table[] = {
        member<&Agent::runtime>("runtime"),
        member<&Agent::cwd>("cwd"),
        member<&Agent::user>("user"),
        member<&Agent::pid>("pid"),
    };
    return table;
}

std::span<const Member<Credential>> Credential::members() {
    static constexpr Member<Credential> table[] = {
        member<&Credential::ref>("ref"),
        member<&Credential::kind>("kind"),
        member<&Credential::display>("display"),
        member<&Credential::proxy_only>("proxy_only"),
    };
    return table;
}

std::span<const Member<Operation>> Operation::members() {
    static constexpr Member<Operation> table[] = {
        member<&Operation::summary>("summary"),       member<&Operation::method>("method"),
        member<&Operation::host>("host"),             member<&Operation::path>("path"),
        member<&Operation::query_keys>("query_keys"), member<&Operation::body_bytes>("body_bytes"),
    };
    return table;
}

std::span<const Member<Delivery>> Delivery::members() {
    static constexpr Member<Delivery> table[] = {
        member<&Delivery::mode>("mode"),
        member<&Delivery::escalate_after_s>("escalate_after_s"),
    };
    return table;
}

// A nullable row still needs its key: a request without a credential carries `"credential": null`,
// and leaving the key out is refused.
std::span<const Member<ApprovalRequest>> ApprovalRequest::members() {
    using R = ApprovalRequest;
    static constexpr Member<R> table[] = {
        member<&R::approval_id>("approval_id"),
        member<&R::kind>("kind"),
        member<&R::digest>("digest"),
        member<&R::nonce>("nonce"),
        member<&R::exp>("exp"),
        member<&R::requester>("requester"),
        member<&R::agent>("agent"),
        member<&R::credential, Rule::nullable>("credential"),
        member<&R::operation, Rule::nullable>("operation"),
        member<&R::purpose>("purpose"),
        member<&R::tier>("tier"),
        member<&R::min_level>("min_level"),
        member<&R::scope_options>("scope_options"),
        member<&R::requested_scope>("requested_scope"),
        member<&R::merged_count>("merged_count"),
        member<&R::delivery>("delivery"),
    };
    return table;
}

Json credential_ref_to_value(const Credential& credential) { return to_value(credential); }

Json operation_summary_to_value(const Operation& operation) { return to_value(operation); }

// The map's keys set the order but are not written: requests held under "B" and "A" come out with
// that of "A" first.
Json inbound_requests_to_values(const std::map<std::string, ApprovalRequest>& held) {
    // Starts as an array so that an empty map gives [] and not null.
    Json out = Json::array();
    for (const auto& [id, request] : held)
        out.push_back(to_value(request));
    return out;
}

// `exp` and `body_bytes` are 64-bit and can pass the integer limit: a `body_bytes` of
// 9007199254740992 (2^53) yields the error, so callers must check the result before storing or
// sealing it.
Result<std::string> approval_request_canonical_text(const ApprovalRequest& request) {
    return to_canonical_json(request);
}

}  // namespace ct::records
