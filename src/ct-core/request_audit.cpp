/*
 * Builds one audit record from a request and its outcome and hands it to the vault's log.
 * request_audit_record only converts to JSON; write_request_audit decides whether a record is
 * written at all and then appends it.
 */
#include "ct-core/request_audit.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-core/dispatch_op.hpp"
#include "ct-core/json_text.hpp"
#include "ct-core/params.hpp"
#include "ct-vault/audit_log.hpp"

namespace ct::core {

namespace {

// An absent text becomes null, so the member stays in the record.
Json cut_text(const std::optional<std::string>& text) {
    return text ? Json(text_value(base::truncate_chars(*text, kAuditTextChars))) : Json(nullptr);
}

}  // namespace

Json request_audit_record(const RequestAudit& audit, bool ok, const std::optional<std::string>& error) {
    const std::uint8_t index = op_from_name(audit.op);
    // The index is compared with kNoOperation before the cast, so an unknown op is recorded with
    // the ordinary `type` and `name` members.
    const bool type_in_name = index != kNoOperation && names_type_in_name(static_cast<DispatchOp>(index));
    Json record = Json::object();
    record["op"] = text_value(audit.op);
    // For operations that carry the type in `name`, {"name": "work"} is recorded as type `work`
    // and name null.
    record["type"] = cut_text(read_str_param(audit.params, type_in_name ? "name" : "type"));
    record["name"] = type_in_name ? Json(nullptr) : cut_text(read_str_param(audit.params, "name"));
    record["kind"] = cut_text(read_str_param(audit.params, "kind"));
    record["purpose"] = audit.purpose ? Json(text_value(*audit.purpose)) : Json(nullptr);
    record["session"] = audit.client.session ? Json(text_value(*audit.client.session)) : Json(nullptr);
    record["client"] = ipc::serialize_client_context(audit.client);
    record["ok"] = ok;
    if (error)
        record["error"] = cut_text(error);
    return record;
}

void write_request_audit(const RequestAudit& audit, bool ok, const std::optional<std::string>& error, bool quiet) {
    if (ok && quiet)
        return;
    (void)vault::append_audit_record(audit.vault, request_audit_record(audit, ok, error));
}

}  // namespace ct::core
