/*
 * Builds the params object for each remote operation and decides which operations the command line
 * may send. Free-standing values go in member by member through json_text, while intents and the
 * decision scope are converted by records::to_value, so their shape is set by the record and not
 * here. Nothing is validated or sent: callers hand the finished object to the remote call.
 */
#include "ct-cli/remote/ops.hpp"

#include <nlohmann/json.hpp>

#include "ct-records/record.hpp"

namespace ct::cli {

using base::json::Json;

namespace {

// Built from pointer and length, so the view needs no terminating NUL.
Json json_text(std::string_view value) { return Json(base::json::String(value.data(), value.size())); }

}  // namespace

std::string_view remote_op_name(RemoteOp op) { return records::enum_text(op); }

bool cli_may_send(RemoteOp op) {
    // The range test rests on the declaration order of RemoteOp: an operation inserted between
    // decide and audit_list becomes sendable without any change here.
    return op == RemoteOp::pending_list || (op >= RemoteOp::decide && op <= RemoteOp::audit_list);
}

Json no_params() { return Json::object(); }

Json decide_params(std::string_view approval_id, records::Decision decision, const records::DecisionScope& scope,
                   std::string_view scope_option, std::optional<std::string_view> reason) {
    Json params = Json::object();
    params["approval_id"] = json_text(approval_id);
    params["decision"] = json_text(records::enum_text(decision));
    params["scope"] = records::to_value(scope);
    params["scope_option"] = json_text(scope_option);
    // An engaged but empty reason is still written as ""; a missing one leaves the member out.
    if (reason)
        params["reason"] = json_text(*reason);
    return params;
}

Json grant_issue_params(const records::GrantIntent& intent) { return records::to_value(intent); }

Json grant_list_params(std::optional<std::string_view> after) {
    Json params = Json::object();
    if (after)
        params["after"] = json_text(*after);
    return params;
}

Json grant_revoke_params(std::string_view jti) {
    Json params = Json::object();
    params["jti"] = json_text(jti);
    return params;
}

Json directive_issue_params(const records::DirectiveIntent& intent) { return records::to_value(intent); }

Json pair_start_params(std::string_view relay_url) {
    Json params = Json::object();
    params["relay_url"] = json_text(relay_url);
    return params;
}

Json pair_complete_params(std::string_view uri) {
    Json params = Json::object();
    params["uri"] = json_text(uri);
    return params;
}

Json pair_confirm_params(std::string_view sas, bool exclude_global) {
    Json params = Json::object();
    params["sas"] = json_text(sas);
    params["confirmed"] = true;
    if (exclude_global)
        params["exclude_global"] = true;
    return params;
}

Json account_recover_params(const records::AccountRecoverIntent& intent) { return records::to_value(intent); }

Json devices_revoke_params(std::string_view device_id) {
    Json params = Json::object();
    params["device_id"] = json_text(device_id);
    return params;
}

Json devices_rename_params(std::string_view device_id, std::string_view label) {
    // Starts from the revoke params, so a member added there travels with a rename too.
    Json params = devices_revoke_params(device_id);
    params["label"] = json_text(label);
    return params;
}

Json audit_list_params(std::int64_t since, std::uint32_t limit, std::uint64_t after,
                       std::optional<std::uint64_t> through) {
    // The first page from time 0 with a limit of 50 gives {"after":0,"limit":50,"since":0}:
    // `after` is written even when 0, `through` is absent unless the caller passes it.
    Json params = Json::object();
    params["since"] = since;
    params["limit"] = limit;
    params["after"] = after;
    if (through)
        params["through"] = *through;
    return params;
}

}  // namespace ct::cli
