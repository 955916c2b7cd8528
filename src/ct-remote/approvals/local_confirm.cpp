#include "ct-remote/approvals/local_confirm.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_dialogs.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::coded_error;
using ct::base::json::find_member;
using ct::base::json::Json;
using ct::base::json::text;
using ct::base::json::text_member;
using ct::core::ApprovalLevel;

namespace {

constexpr std::array<std::string_view, 7> kKeptAgentCodes = {
    "invalid_remote_request",     "invalid_remote_scope",      "invalid_remote_response", "remote_request_expired",
    "remote_setting_unavailable", "remote_helper_unavailable", "approval_key_unavailable"};

struct TextPair {
    std::string_view key;
    std::string_view zh;
    std::string_view en;
};

constexpr std::array<TextPair, 6> kTitles = {{
    {"pair_start", "确认添加远程设备", "Confirm adding a remote device"},
    {"issue_grant", "确认签发远程授权", "Confirm issuing remote authorization"},
    {"revoke_grant", "确认撤销远程授权", "Confirm revoking remote authorization"},
    {"prepare_grant", "确认启用远程无人值守授权", "Confirm remote unattended authorization"},
    {"revoke_device", "确认移除远程设备", "Confirm removing a remote device"},
    {"remote_settings", "确认更改 Corsanth 授权设置", "Confirm changing Corsanth authorization settings"},
}};

constexpr std::array<TextPair, 14> kDirectiveTitles = {{
    {"lock", "锁定远程凭证库", "Lock the remote vault"},
    {"notify", "提醒远程审批者", "Notify the remote approver"},
    {"set_mode", "更改远程审批模式", "Change the remote approval mode"},
    {"set_class", "更改远程审批类别", "Change the remote approval class"},
    {"query_audit", "查看远程审计", "View remote audit"},
    {"query_status", "查看远程状态", "View remote status"},
    {"query_grants", "查看远程授权", "View remote grants"},
    {"revoke_grant", "撤销远程授权", "Revoke a remote grant"},
    {"query_pending", "查看远程待批请求", "View remote pending requests"},
    {"revoke_device", "移除远程设备", "Remove a remote device"},
    {"set_unlock_ttl", "更改远程解锁期限", "Change the remote unlock duration"},
    {"cancel_approval", "取消远程待批请求", "Cancel a remote pending request"},
    {"set_device_label", "更改远程设备名称", "Rename the remote device"},
    {"revoke_all_grants", "收回全部远程授权", "Revoke all remote grants"},
}};

constexpr std::size_t kCredentialTextLimit = 4096;
constexpr std::size_t kAudienceLimit = 256;

ct::base::Error invalid_reply() { return coded_error("invalid_remote_response"); }

const Json& member_value(const Json& object, std::string_view name) {
    static const Json none;
    const Json* found = find_member(object, name);
    return found ? *found : none;
}

bool is_text(const Json& value, std::string_view expected) {
    return value.is_string() && ct::base::json::to_std(value.get_ref<const ct::base::json::String&>()) == expected;
}

std::optional<std::int64_t> signed_integer(const Json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// A text of at most `limit` bytes without control characters (C0, DEL, C1).
std::optional<std::string> shown_text(const Json& value, std::size_t low, std::size_t limit) {
    if (!value.is_string())
        return std::nullopt;
    std::string s = ct::base::json::to_std(value.get_ref<const ct::base::json::String&>());
    if (s.size() < low || s.size() > limit || ct::base::has_control_character(s))
        return std::nullopt;
    return s;
}

Result<std::string> executor_line(const Json& aud) {
    auto executor = shown_text(aud, 1, kAudienceLimit);
    if (!executor)
        return coded_error("wrong_recipient");
    return ct::i18n::pick_text("\n执行端：", "\nExecutor: ") + *executor;
}

Result<ConfirmPrompt> grant_prompt(std::string_view operation, const Json& request) {
    const Json& intent = member_value(request, "intent");
    const Json& scope = member_value(intent, "scope");
    std::string message = confirm_title(operation);
    if (is_text(member_value(scope, "max_tier"), "T2"))
        message += ct::i18n::pick_text("\n含敏感操作（T2）", "\nIncludes sensitive operations (T2)");
    if (const Json& credential = member_value(scope, "credential"); credential.is_string()) {
        auto name = shown_text(credential, 0, kCredentialTextLimit);
        if (!name)
            return coded_error("invalid_grant");
        message += ct::i18n::pick_text("\n凭证：", "\nCredential: ") + *name;
    }
    const Json& exp = member_value(intent, "exp");
    const auto nbf_value = signed_integer(member_value(intent, "nbf"));
    const auto exp_value = signed_integer(exp);
    if (nbf_value && exp_value) {
        std::int64_t duration = 0;
        if (__builtin_sub_overflow(*exp_value, *nbf_value, &duration) || duration < 1)
            return coded_error("invalid_grant");
        const std::string digits = std::to_string(duration);
        message += ct::i18n::pick_text("\n授权期限：" + digits + " 秒", "\nGrant duration: " + digits + " seconds");
    } else if (exp.is_null()) {
        message += ct::i18n::pick_text("\n授权期限：直到撤销", "\nGrant duration: until revoked");
    } else {
        return coded_error("invalid_grant");
    }
    CT_ASSIGN_OR_RETURN(const std::string executor, executor_line(member_value(intent, "aud")));
    return ConfirmPrompt{message + executor, ApprovalLevel::strong};
}

Result<ConfirmPrompt> directive_prompt(const Json& request) {
    const Json& minimum = member_value(request, "minimum_level");
    ApprovalLevel level = ApprovalLevel::strong;
    if (is_text(minimum, "quick"))
        level = ApprovalLevel::quick;
    else if (!is_text(minimum, "strong"))
        return coded_error("insufficient_level");
    const Json& directive = member_value(request, "directive");
    const Json& op = member_value(directive, "op");
    const TextPair* title = nullptr;
    for (const TextPair& row : kDirectiveTitles)
        if (is_text(op, row.key))
            title = &row;
    if (!title)
        return coded_error("invalid_directive");
    CT_ASSIGN_OR_RETURN(const std::string executor, executor_line(member_value(directive, "aud")));
    return ConfirmPrompt{ct::i18n::pick_text(title->zh, title->en) + executor, level};
}

// A dialog's reply as an object, or "invalid_remote_response".
Result<Json> reply_object(Result<JsonBox> reply) {
    if (!reply)
        return std::move(reply).error();
    if (!(*reply)->is_object())
        return invalid_reply();
    return Json(std::move(**reply));
}

// `ok` must be true; otherwise the agent's error, mapped.
ct::base::Status reply_ok(const Json& reply) {
    const Json& ok = member_value(reply, "ok");
    if (ok.is_boolean() && ok.get<bool>())
        return {};
    return coded_error(agent_reply_error_code(text_member(reply, "error")));
}

asio::awaitable<Result<ApprovalLevel>> session_path(LocalConfirmParts parts, const Json& request) {
    const Json& session_id = member_value(request, "session_id");
    if (!session_id.is_string() || !parts.sessions)
        co_return coded_error("session_unavailable");
    CT_CO_ASSIGN_OR_RETURN(FoundSession found, parts.sessions->find_live_session(ct::base::json::to_std(
                                                   session_id.get_ref<const ct::base::json::String&>())));
    if (!found.handle || !found.handle->confirm)
        co_return coded_error("local_approval_unavailable");
    const std::string message =
        "Approve Corsanth operation\n" + ct::base::json::to_std(ct::base::json::write_compact(request));
    auto confirmed = co_await found.handle->confirm(message);
    if (confirmed)
        co_return ApprovalLevel::strong;
    const ct::base::Error& failure = confirmed.error();
    co_return coded_error(session_confirm_failure_code(failure.message.empty() ? failure.code.value_or("")
                                                                              : failure.message));
}

asio::awaitable<Result<ApprovalLevel>> decision_path(LocalConfirmParts parts, const Json& request) {
    Json asked = member_value(request, "request");
    if (!asked.is_object())
        asked = Json::object();
    const Json& option = member_value(request, "scope_option");
    if (option.is_string()) {
        asked["requested_scope"] = option;
        asked["scope_options"] = Json::array({option});
    }
    const bool strong_asked = is_text(member_value(request, "minimum_level"), "strong");
    if (strong_asked)
        asked["min_level"] = "strong";
    Json context = Json::object();
    context["now"] = parts.clock ? parts.clock->now_unix_secs() : 0;
    context["unattended"] = member_value(request, "unattended");
    Json payload = Json::object();
    payload["request"] = std::move(asked);
    payload["context"] = std::move(context);
    CT_CO_ASSIGN_OR_RETURN(const Json reply,
                           reply_object(co_await parts.production->open_remote_ui("remote_approval",
                                                                                  JsonBox(std::move(payload)))));
    CT_CO_TRY(reply_ok(reply));
    const Json& decision = member_value(reply, "decision");
    const Json& original = member_value(request, "request");
    const Json& scope = member_value(request, "scope");
    const Json& echoed_scope = member_value(decision, "scope");
    if (member_value(decision, "approval_id") != member_value(original, "approval_id") ||
        member_value(decision, "decision") != member_value(request, "decision") ||
        member_value(echoed_scope, "mode") != member_value(scope, "mode") ||
        member_value(echoed_scope, "level") != member_value(scope, "level"))
        co_return invalid_reply();
    const bool strong = strong_asked || is_text(member_value(original, "min_level"), "strong") ||
                        !is_text(member_value(original, "kind"), "use") ||
                        is_text(member_value(scope, "mode"), "standing");
    co_return strong ? ApprovalLevel::strong : ApprovalLevel::quick;
}

asio::awaitable<Result<ApprovalLevel>> global_dialog(LocalConfirmParts parts) {
    CT_CO_ASSIGN_OR_RETURN(const Json reply,
                           reply_object(co_await parts.production->open_remote_ui("remote_confirm_global",
                                                                                  JsonBox(Json::object()))));
    CT_CO_TRY(reply_ok(reply));
    const Json& confirmed = member_value(reply, "confirmed");
    if (!confirmed.is_boolean())
        co_return invalid_reply();
    if (!confirmed.get<bool>())
        co_return coded_error("user_cancelled");
    co_return ApprovalLevel::strong;
}

asio::awaitable<Result<ApprovalLevel>> operation_path(LocalConfirmParts parts, const std::string& operation,
                                                      const Json& request) {
    const bool prompted = operation == "issue_grant" || operation == "prepare_grant" ||
                          (operation == "issue_directive" && find_member(request, "directive"));
    if (prompted) {
        CT_CO_ASSIGN_OR_RETURN(const ConfirmPrompt prompt, build_confirm_prompt(operation, request));
        Json payload = Json::object();
        payload["message"] = text(prompt.message);
        payload["ok_label"] = text(ct::i18n::pick_text("确认", "Confirm"));
        CT_CO_ASSIGN_OR_RETURN(const Json reply, reply_object(co_await parts.production->open_remote_ui(
                                                     "confirm", JsonBox(std::move(payload)))));
        const Json& confirmed = member_value(reply, "confirmed");
        if (!confirmed.is_boolean())
            co_return invalid_reply();
        if (!confirmed.get<bool>())
            co_return coded_error("user_cancelled");
        co_return prompt.level;
    }
    Json payload = Json::object();
    payload["reason"] = text(confirm_title(operation));
    payload["cancel"] = text(ct::i18n::pick_text("取消", "Cancel"));
    CT_CO_ASSIGN_OR_RETURN(const Json reply, reply_object(co_await parts.production->open_remote_ui(
                                                 "authenticate", JsonBox(std::move(payload)))));
    const std::string outcome(text_member(reply, "outcome").value_or(""));
    if (outcome == "approved")
        co_return ApprovalLevel::strong;
    if (outcome == "cancelled")
        co_return coded_error("authentication_cancelled");
    if (outcome == "timeout")
        co_return coded_error("authentication_timeout");
    if (outcome == "failed")
        co_return coded_error("authentication_failed");
    co_return coded_error("authentication_unavailable");
}

}  // namespace

std::string agent_reply_error_code(std::optional<std::string_view> agent_error) {
    if (agent_error) {
        for (const std::string_view code : kKeptAgentCodes)
            if (*agent_error == code)
                return std::string(code);
        if (*agent_error == "remote_action_cancelled")
            return "user_cancelled";
    }
    return "remote_ui_unavailable";
}

std::string session_confirm_failure_code(std::string_view failure_text) {
    const Json parsed = Json::parse(failure_text.begin(), failure_text.end(), nullptr, false);
    if (parsed.is_object())
        if (const auto code = text_member(parsed, "code"))
            for (const std::string_view known : {"local_approval_cancelled", "local_approval_timeout",
                                                 "local_approval_denied", "local_approval_failed"})
                if (*code == known)
                    return std::string(known);
    std::string lowered(failure_text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (lowered.find("timeout") != std::string::npos || lowered.find("timed out") != std::string::npos ||
        lowered.find("超时") != std::string::npos)
        return "local_approval_timeout";
    return "local_approval_unavailable";
}

std::string confirm_title(std::string_view operation) {
    for (const TextPair& row : kTitles)
        if (row.key == operation)
            return ct::i18n::pick_text(row.zh, row.en);
    return ct::i18n::pick_text("确认 Corsanth 远程操作", "Confirm Corsanth remote operation");
}

Result<ConfirmPrompt> build_confirm_prompt(std::string_view operation, const Json& request) {
    if (operation == "issue_directive")
        return directive_prompt(request);
    return grant_prompt(operation, request);
}

asio::awaitable<Result<ApprovalLevel>> confirm_locally(LocalConfirmParts parts, std::string operation, Json request) {
    const bool agent = parts.production && parts.production->agent_connected();
    if (!agent || find_member(request, "session_id"))
        co_return co_await session_path(parts, request);
    if (operation == "remote_decide")
        co_return co_await decision_path(parts, request);
    if (is_text(member_value(member_value(request, "intent"), "aud"), "*"))
        CT_CO_TRY(co_await global_dialog(parts));
    co_return co_await operation_path(parts, operation, request);
}

namespace {

asio::awaitable<ct::base::Status> authenticate_in_session(std::shared_ptr<ct::async::AsyncLock> permit,
                                                          std::filesystem::path data_dir,
                                                          std::shared_ptr<ct::core::OwnerAgent> agent,
                                                          std::string message) {
    if (!permit || !agent)
        co_return ct::base::Error::other("no agent link");
    co_await permit->lock();
    ct::async::AsyncLockGuard held(*permit);
    auto asked = ct::core::agent_authenticate_unlock(std::move(data_dir), *agent, std::move(message));
    ct::base::Status answer = co_await std::move(asked);
    // The owner's agent said no: that is the owner's denial here, not a dialog that timed out
    // (whatever its text lists). Every other failure leaves the road to the paired devices.
    if (!answer.ok() && answer.error().message == ct::platform::agent_authentication_failed_text())
        co_return ct::base::Error::with_code("local_approval_denied", R"({"code":"local_approval_denied"})");
    co_return answer;
}

}  // namespace

std::function<asio::awaitable<ct::base::Status>(std::string)> session_confirm_operation(
    std::shared_ptr<ct::async::AsyncLock> permit, std::filesystem::path data_dir,
    std::shared_ptr<ct::core::OwnerAgent> agent) {
    return [permit = std::move(permit), data_dir = std::move(data_dir), agent = std::move(agent)](std::string message) {
        return authenticate_in_session(permit, data_dir, agent, std::move(message));
    };
}

}  // namespace ct::remote
