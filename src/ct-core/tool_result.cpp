/*
 * Builds the JSON answer from a ToolResult: the status first, then the named members that are
 * present, then the extras. The order matters, since each extra is checked against what has
 * already been written.
 */
#include "ct-core/tool_result.hpp"

#include <nlohmann/json.hpp>

namespace ct::core {

using ct::base::Error;
using ct::base::json::Json;
using ct::base::json::String;

namespace {

String text(std::string_view s) { return String(s.data(), s.size()); }

}  // namespace

std::string_view tool_status_name(ToolStatus status) noexcept {
    switch (status) {
        case ToolStatus::ok: return "ok";
        case ToolStatus::approval_pending: return "approval_pending";
        case ToolStatus::approval_denied: return "approval_denied";
        case ToolStatus::approval_expired: return "approval_expired";
        case ToolStatus::no_approver: return "no_approver";
        case ToolStatus::approved_retry_required: return "approved_retry_required";
        case ToolStatus::still_pending: return "still_pending";
        case ToolStatus::already_consumed: return "already_consumed";
    }
    // Reached only by a value outside the enumerators; the switch has no default and covers each
    // of them.
    return "ok";
}

ct::base::Result<Json> tool_result_to_value(const ToolResult& result) {
    Json out = Json::object();
    out["status"] = text(tool_status_name(result.status));
    if (result.approval_id)
        out["approval_id"] = text(*result.approval_id);
    if (result.expires_at)
        out["expires_at"] = *result.expires_at;
    if (result.approver) {
        Json approver = Json::object();
        approver["label"] = text(result.approver->label);
        approver["online"] = result.approver->online;
        out["approver"] = std::move(approver);
    }
    if (result.wait_tool)
        out["wait_tool"] = text(*result.wait_tool);
    if (result.next_steps)
        out["next_steps"] = text(*result.next_steps);
    // The first star opens the optional, the second the box around the JSON value.
    if (result.result)
        out["result"] = **result.result;
    for (const auto& [name, value] : result.extra) {
        const String key = text(name);
        // Compares with members already in the object, so an extra may use the name of an absent
        // one: "wait_tool" is accepted while result.wait_tool is empty and refused once it is set.
        // A clash fails the whole conversion, with no partial object returned.
        if (out.contains(key))
            return Error::with_code("invalid_json", "invalid_json", ct::base::ErrorKind::invalid_data);
        out[key] = *value;
    }
    return out;
}

}  // namespace ct::core
