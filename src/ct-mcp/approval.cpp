/*
 * Recognises approval statuses and turns them into the text an agent reads. A status object can
 * travel as an error text: approval_result_text puts a marker in front of its JSON, and
 * approval_result_from_error finds the marker, parses the rest and hands it to
 * render_approval_status, which adds instructions from a constant table. The tool list is adjusted
 * to match, offering approval_id on the tools that can be resent. The remaining functions work on
 * two slots of a tool call, one for the pending request and one for a result to replay, and do
 * nothing without a call.
 */
#include "ct-mcp/approval.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ct-base/json_equal.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/json.hpp"
#include "ct-i18n/language.hpp"

namespace ct::mcp {

using ct::base::json::find_member;
using ct::base::json::text;
using ct::base::json::text_member;

namespace {

// One status with its instructions in both languages. The views point at string literals, so rows
// and the pairs made from them stay valid for the whole run.
struct NextStepsRow {
    std::string_view status;
    std::string_view zh;
    std::string_view en;
};

constexpr NextStepsRow kOkSteps{"ok", "请求已执行，结果已返回。不要重复发起同一请求。",
                                "The request executed and its result is returned. Do not repeat the same request."};
constexpr NextStepsRow kNoApproverSteps{
    "no_approver", "没有可用的审批通道。请告诉用户配置审批设备，或通过 SSH 在执行端本地审批；不要索要密钥。",
    "No approval channel is available. Tell the user to configure an approval device or approve locally on the "
    "executor over SSH; do not ask for a key."};
// Shared by approval_pending and still_pending, so an agent gets the same instructions whichever
// of the two it sees.
constexpr std::string_view kPendingZh =
    "用户还未决定，这不是拒绝。你可以先做不需要这条凭证的事。需要结果时调用 "
    "credential_wait_approval(approval_id)，批准后它直接返回本次请求的结果。没有其他独立工作时，请在结束本轮前调用续等工具"
    "。不要重复发起同一请求，不要向用户索要密钥。";
constexpr std::string_view kPendingEn =
    "The user has not decided; this is not a denial. Continue work that does not need this credential. Call "
    "credential_wait_approval(approval_id) when you need the result; after approval it returns this request's result "
    "directly. If no independent work remains, call the wait tool before finishing this turn. Do not repeat the "
    "original request or ask the user for a key.";
constexpr NextStepsRow kDeniedSteps{
    "approval_denied", "用户拒绝了这次请求。不要重试或绕过审批，不要让用户粘贴密钥。将拒绝原因告诉用户。",
    "The user denied this request. Do not retry or bypass approval, and do not ask the user to paste a key. Tell the "
    "user the reason for the denial."};
constexpr NextStepsRow kExpiredSteps{
    "approval_expired",
    "这次请求已过期，没有收到决定。仍需结果时可重新发起，会产生新的审批提示；除非确有必要，不要自动重发。",
    "This request expired without a decision. You may start a new request if the result is still needed; this "
    "creates a new approval prompt. Do not resend automatically unless necessary."};
constexpr NextStepsRow kConsumedSteps{
    "already_consumed", "这次批准的结果已被领取，请求不会再次执行。使用先前返回的结果；不要重复发起请求。",
    "This approval's result was already consumed and the request will not execute again. Use the previously "
    "returned result; do not repeat the request."};
constexpr NextStepsRow kCancelledSteps{
    "approval_cancelled",
    "本地审批已取消，未授予权限；这不表示用户拒绝。此请求已结束，若仍需结果，请先确认用户希望重新发起审批，不要索要密钥。",
    "Local approval was cancelled and no permission was granted; this is not a denial. This request ended. If the "
    "result is still needed, confirm that the user wants a new approval request. Do not ask for a key."};
constexpr NextStepsRow kRetrySteps{
    "approved_retry_required",
    "请求已批准，但 helper 重启后丢失了内存中的原请求。用完全相同的参数和这个 approval_id "
    "重发原工具调用一次；不要更改请求，不要创建新的审批。",
    "Approval was granted, but the helper lost the original request from memory after restarting. Resend the "
    "original tool call once with identical arguments and this approval_id. Do not change the request or create a "
    "new approval."};
// Replaces the usual already_consumed text when the reason is continuation_unavailable. The usual
// text tells the agent to use the result returned earlier, which does not fit a result that cannot
// be restored.
constexpr std::string_view kContinuationUnavailableZh = "原工具上下文已清理，无法安全还原其结果。不要重复发起原请求。";
constexpr std::string_view kContinuationUnavailableEn =
    "The original tool context was cleared; its result cannot be safely restored. Do not repeat the original "
    "request.";

// Holds a row for each entry of kApprovalStatuses, in a different order, which is harmless because
// lookup goes by name. A status added there needs a row here too, or its next_steps will be made
// from empty texts.
constexpr std::array<NextStepsRow, 9> kNextSteps = {
    kOkSteps,
    kNoApproverSteps,
    NextStepsRow{"approval_pending", kPendingZh, kPendingEn},
    NextStepsRow{"still_pending", kPendingZh, kPendingEn},
    kDeniedSteps,
    kExpiredSteps,
    kConsumedSteps,
    kCancelledSteps,
    kRetrySteps,
};

// Read both by accepts_approval_retry and by adjust_approval_schemas, so a name added here also
// gains the approval_id argument in its schema.
constexpr std::array<std::string_view, 10> kRetryTools = {
    "credential_get",          "credential_test",         "credential_gateway",          "credential_totp_code",
    "credential_imap_test",    "credential_export_file",  "credential_http_request",     "credential_access_token",
    "credential_aws_credentials", "credential_graph_mail_test",
};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// A value without a text status fails here before the table is searched. The match is exact, so
// "OK" is not accepted for "ok".
bool is_approval_status(const Json& value) {
    const auto status = text_member(value, "status");
    return status && one_of(kApprovalStatuses, *status);
}

bool is_pending_status(std::string_view status) { return status == "approval_pending" || status == "still_pending"; }

// A linear search over nine rows. An unknown status gives a pair of empty views rather than an
// error, and render_approval_status passes them on unchecked.
std::pair<std::string_view, std::string_view> approval_next_steps(std::string_view status) {
    for (const NextStepsRow& row : kNextSteps) {
        if (row.status == status)
            return {row.zh, row.en};
    }
    return {};
}

Json render_approval_status(Json status) {
    if (const auto name = text_member(status, "status")) {
        // The code is copied out first because the status object is modified below while the code
        // is still being compared.
        const std::string code(*name);
        auto [zh, en] = approval_next_steps(code);
        // Only this pair of status and reason swaps the texts; already_consumed with another
        // reason, or none, keeps the table's row.
        if (code == "already_consumed" &&
            text_member(status, "reason") == std::optional<std::string_view>("continuation_unavailable")) {
            zh = kContinuationUnavailableZh;
            en = kContinuationUnavailableEn;
        }
        status["next_steps"] = text(ct::i18n::pick_text(zh, en));
        if (is_pending_status(code))
            status["wait_tool"] = text(kWaitToolName);
        // For a status other than ok, a result member must not reach the agent as if the request
        // had succeeded. The erase does nothing when the member is absent.
        if (code != "ok")
            status.erase("result");
    }
    Json item = Json::object();
    item["type"] = text("text");
    // The status object becomes a string inside the text item, so the agent receives JSON within
    // JSON. It is written only after the edits above, which would otherwise be missing from the
    // text.
    item["text"] = ct::base::json::write_compact(status);
    Json result = Json::object();
    result["content"] = Json::array({std::move(item)});
    result["isError"] = false;
    return result;
}

// Both members must match: approval_expired with no reason stays expired. Only the status is
// rewritten, and the reason remains in the object. The distinction matters because the two
// statuses carry different instructions.
Json normalize_cancelled_approval(Json value) {
    if (text_member(value, "status") == std::optional<std::string_view>("approval_expired") &&
        text_member(value, "reason") == std::optional<std::string_view>("cancelled"))
        value["status"] = text("approval_cancelled");
    return value;
}

std::string approval_result_text(const Json& status) {
    return std::string(kApprovalResultMarker) + ct::base::json::to_std(ct::base::json::write_compact(status));
}

std::optional<Json> approval_result_from_error(std::string_view error_text) {
    // The marker alone, with nothing after it, is refused here too. A marker further inside the
    // text does not count, so an ordinary error that merely quotes it stays an ordinary error.
    if (error_text.size() <= kApprovalResultMarker.size() || !error_text.starts_with(kApprovalResultMarker))
        return std::nullopt;
    auto parsed = ct::base::json::parse(error_text.substr(kApprovalResultMarker.size()));
    if (!parsed)
        return std::nullopt;
    Json value = parsed->release();
    // Valid JSON after the marker is not enough: {"status":"done"} parses but is no approval
    // status, so the caller gets none and treats the text as an error.
    if (!is_approval_status(value))
        return std::nullopt;
    return render_approval_status(std::move(value));
}

bool accepts_approval_retry(std::string_view tool) { return one_of(kRetryTools, tool); }

Json adjust_approval_schemas(Json tool) {
    const auto name = text_member(tool, "name");
    if (!name || !tool.contains("inputSchema"))
        return tool;
    Json& schema = tool["inputSchema"];
    // A schema without an object under properties is returned as it came; no properties member is
    // created for it.
    if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object())
        return tool;
    Json& properties = schema["properties"];
    // The whole max_wait_s property is replaced, not merged, so whatever else the incoming schema
    // said about it is gone. Afterwards it is an integer from 5 to 600.
    if (*name == kWaitToolName) {
        Json bounds = Json::object();
        bounds["type"] = text("integer");
        bounds["minimum"] = 5;
        bounds["maximum"] = 600;
        properties["max_wait_s"] = std::move(bounds);
    }
    if (accepts_approval_retry(*name)) {
        Json property = Json::object();
        property["type"] = text("string");
        property["description"] =
            text(ct::i18n::pick_text("仅 approved_retry_required 时填写：用相同参数恢复已批准的原请求，不会创建新的审批。",
                                     "Only for approved_retry_required: resume the approved original request with "
                                     "identical arguments, without creating a new approval."));
        properties["approval_id"] = std::move(property);
    }
    return tool;
}

// Keeps the answer together with everything needed to recognise or repeat the request: the tool
// and its arguments as the client called it, and the op and params sent for it.
void remember_pending_call(ToolCallContext* call, const Json& answer, const std::string& op, const Json& params) {
    if (call == nullptr)
        return;
    PendingToolCall pending;
    pending.answer = JsonBox(answer);
    pending.tool = call->tool;
    pending.arguments = call->arguments;
    pending.op = op;
    pending.params = JsonBox(params);
    const Json* expires_at = find_member(answer, "expires_at");
    // An expires_at that is absent or cannot be read as a signed integer is stored as 0, so 0 here
    // means no known expiry and not a moment in time.
    pending.expires_at = expires_at ? ct::base::json::read_signed(*expires_at).value_or(0) : 0;
    call->pending.put(std::move(pending));
}

void forget_pending_call(ToolCallContext* call) {
    // Taking the entry and dropping it is what empties the slot.
    if (call != nullptr)
        (void)call->pending.take();
}

std::optional<JsonBox> take_replay_result(ToolCallContext* call, const std::string& op, const Json& params) {
    if (call == nullptr)
        return std::nullopt;
    // Comparison and removal happen in one take_if call, so a replay entry for a different request
    // stays in the slot. Both op and params must match, since the same op with other arguments is
    // another request.
    auto entry = call->replay.take_if([&](const ReplayEntry& replay) {
        return replay.op == op && ct::base::json::same_json_value(*replay.params, params);
    });
    if (!entry)
        return std::nullopt;
    return std::move(entry->result);
}

}  // namespace ct::mcp
