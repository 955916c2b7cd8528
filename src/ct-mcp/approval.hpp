// Approval status objects as the helper answers them: how they are recognised, carried as an
// error text through typed tool bodies, and rendered into the text an AI agent reads; the
// approval bits of the tool list; and the slot helpers that remember a pending call and
// answer a re-run from its approved result.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-mcp/session.hpp"

namespace ct::mcp {

// The marker in front of an approval status carried as an error text (26 bytes).
inline constexpr std::string_view kApprovalResultMarker = "[CORSANTH_APPROVAL_RESULT]";
inline constexpr std::string_view kWaitToolName = "credential_wait_approval";

inline constexpr std::array<std::string_view, 9> kApprovalStatuses = {
    "ok",
    "no_approver",
    "still_pending",
    "approval_denied",
    "approval_pending",
    "approval_expired",
    "already_consumed",
    "approval_cancelled",
    "approved_retry_required",
};

// An object whose `status` is one of the nine approval statuses ("ok" included: a caller
// that treats ok as success tests the status itself).
bool is_approval_status(const Json& value);
bool is_pending_status(std::string_view status);

// The (Chinese, English) instructions for an agent after `status`; both empty for a status
// outside the table.
std::pair<std::string_view, std::string_view> approval_next_steps(std::string_view status);

// The MCP tool result for a status object: one text item holding the object, with
// `next_steps` (and `wait_tool` while pending) added and `result` dropped unless the status
// is "ok", as compact JSON; never an error result. An object without a text `status` is
// written unchanged.
Json render_approval_status(Json status);

// An "approval_expired" status with reason "cancelled" reads "approval_cancelled".
Json normalize_cancelled_approval(Json value);

// The marker followed directly by the status object's compact JSON.
std::string approval_result_text(const Json& status);
// The rendered tool result when `error_text` is the marker followed by an approval status;
// none when it is an ordinary error.
std::optional<Json> approval_result_from_error(std::string_view error_text);

// The tools whose approved request can be resent with its approval_id after
// "approved_retry_required".
bool accepts_approval_retry(std::string_view tool);

// One tool of a tools/list answer ({"name", "inputSchema", ...}) with the approval bits of
// its schema: the bounds of the wait tool's max_wait_s and the approval_id argument of the
// retry tools. Other tools come back unchanged.
Json adjust_approval_schemas(Json tool);

// The call's pending slot gets (answer, op, params) with a copy of the call's name and
// arguments, replacing what it held. Nothing without a call.
void remember_pending_call(ToolCallContext* call, const Json& answer, const std::string& op, const Json& params);
// Empties the call's pending slot. Nothing without a call.
void forget_pending_call(ToolCallContext* call);
// The replayed result when the call's replay slot holds the same op and equal params (an
// integer never equal to a float); the slot is emptied then, and left alone otherwise.
std::optional<JsonBox> take_replay_result(ToolCallContext* call, const std::string& op, const Json& params);

}  // namespace ct::mcp
