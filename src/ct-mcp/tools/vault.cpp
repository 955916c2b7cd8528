/*
 * Carries out the vault tools: status, listing, reading, exporting, unlocking, locking, settings,
 * types, deletion and the audit log. The usual path builds a ToolContext from the call's session,
 * purpose and optional credential hint, sends a named operation with JSON params to the helper,
 * and turns the reply into a tool result; a failed request ends the call early with
 * finish_tool_result. Optional arguments the agent left out travel as explicit nulls. Status takes
 * its own route with bounded queries and reports what it could not learn instead of failing, and
 * locking acts on the session directly. The bodies are coroutines, so session state read before a
 * co_await may have changed after it.
 */
#include "ct-mcp/tools/vault.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/text_join.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/dialogs.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/replies.hpp"
#include "ct-mcp/approval_wait.hpp"
#include "ct-mcp/helper_client.hpp"
#include "ct-mcp/run_files.hpp"
#include "ct-platform/protection_probe.hpp"
#include "ct-mcp/unlock.hpp"
#include "ct-ipc/settings.hpp"

namespace ct::mcp {

namespace {

using ct::base::json::Json;
using ct::base::json::text;
using layer::text_result;

// Returns a reference to the handler's own pointer, valid only as long as the handler is.
const std::shared_ptr<Session>& session_of(const ToolCall& call) { return call.handler->session; }

// The hint names the credential a request is about; callers that concern no single credential
// leave it out.
ToolContext tool_context(const ToolCall& call, std::string purpose,
                         std::optional<ct::ipc::CredentialHint> hint = std::nullopt) {
    return ToolContext{session_of(call), std::move(purpose), std::move(hint), call.context};
}

// Keeps "not given" apart from an empty string: the first becomes null, the second "".
Json vault_text_or_null(const std::optional<std::string>& value) { return value ? Json(text(*value)) : Json(nullptr); }

Json secret_or_null(const std::optional<ct::base::SecretString>& value) {
    return value ? Json(text(value->view())) : Json(nullptr);
}

// One request whose reply is shown as it came under `header`.
boost::asio::awaitable<ToolOutcome> show_reply(const ToolContext& tool, const std::string& op, const Json& params,
                                               const std::string& header) {
    // The references taken here are used across the suspension, so callers must await this call
    // while their op, params and header are still alive, as they do by passing named locals.
    auto reply = co_await call_helper_decoded(tool, op, params);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    co_return json_text_result(header, **reply);
}

}  // namespace

namespace {

// A missing member becomes null, so the object built from an answer keeps its shape when the
// helper leaves something out.
Json vault_member_or_null(const Json& object, std::string_view name) {
    const Json* found = ct::base::json::find_member(object, name);
    return found != nullptr ? *found : Json(nullptr);
}

// The remote approval object from the answers of remote.status and remote.pending.list.
Json remote_approval(const Outcome& status, const Outcome& pending, std::uint64_t budget_s) {
    Json remote = Json::object();
    // Set before the branch, so the budget is reported even when the relay status could not be
    // read.
    remote["runtime_budget_s"] = budget_s;
    // With no status answer, the members get fixed offline values plus the error text, and the
    // pending answer is not looked at even if it succeeded.
    if (!status) {
        remote["relay"] = "offline";
        remote["approvers"] = Json::array();
        remote["pending"] = Json::array();
        remote["grants"] = 0;
        remote["unattended"] = false;
        remote["status_error"] = text(status.error().message);
        return remote;
    }
    const Json& answer = **status;
    remote["relay"] = vault_member_or_null(answer, "relay");
    remote["approvers"] = vault_member_or_null(answer, "approvers");
    remote["grants"] = vault_member_or_null(answer, "grants_n");
    remote["unattended"] = vault_member_or_null(answer, "unattended");
    // The two queries fail independently: when only the pending one failed, or its rows are not an
    // array, the list is empty and the rest of the status still stands.
    const Json* rows = pending ? ct::base::json::find_member(**pending, "pending") : nullptr;
    remote["pending"] = rows != nullptr && rows->is_array() ? pending_approval_summary(*rows) : Json::array();
    return remote;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> credential_status(const ToolCall& call) {
    const auto& session = session_of(call);
    // A negative budget is raised to 0 before the cast; as an unsigned number, -5 would otherwise
    // read as an enormous one.
    const std::uint64_t budget_s = static_cast<std::uint64_t>(std::max<std::int64_t>(client_runtime_budget(*session).count(), 0));
    // The generation is kept to compare with the one read after the queries below, which shows
    // whether the lock state moved in between.
    auto [generation, state] = session_lock_state(*session);
    std::optional<Json> info;
    // sessionInfo is asked for only when the session is already unlocked. A failed answer just
    // leaves `info` empty, and the status goes on without grants.
    if (const Json* s = ct::base::json::find_member(state, "state"); s != nullptr && *s == "unlocked") {
        const std::string op = "sessionInfo";
        const Json params(nullptr);
        auto answer = co_await send_with_timeout(session, op, params, client_runtime_budget(*session));
        if (answer)
            info = **answer;
    }
    Json protection(nullptr);
    std::optional<std::string> protection_error;
    // Protection has two sources: the session's own answer when it holds a value that parses, else
    // a separate probe of the endpoint. That is how a locked session can still report it.
    const Json* reported = info && info->is_object() ? ct::base::json::find_member(*info, "vault_protection") : nullptr;
    if (reported != nullptr && ct::platform::parse_vault_protection(*reported).ok()) {
        protection = *reported;
    } else {
        // A probe that fails and a reply that does not parse both leave protection null and put
        // their reason in protection_error, so the reader can tell unknown from reported.
        auto probed = co_await probe_protection(session->endpoint, kStatusQueryTimeout);
        if (!probed) {
            protection_error = probed.error().message;
        } else if (auto parsed = ct::platform::parse_vault_protection(**probed); !parsed.ok()) {
            protection_error = parsed.error().message;
        } else {
            protection = **probed;
        }
    }
    // Read again because the awaits above gave the session time to lock, or to lock and unlock
    // again.
    auto [generation_now, state_now] = session_lock_state(*session);
    // The state has to be an object before members are added: indexing a JSON string or number by
    // key throws.
    Json shown = state_now.is_object() ? state_now : Json::object();
    shown["vault_protection"] = std::move(protection);
    if (protection_error)
        shown["protection_error"] = text(*protection_error);
    const Json* s_now = ct::base::json::find_member(state_now, "state");
    // Grants are shown only if the session is unlocked now and its generation is unchanged. With
    // generation 4 before and 5 after, `info` describes an earlier unlock and is dropped, even
    // though both states read "unlocked".
    if (info && info->is_object() && s_now != nullptr && *s_now == "unlocked" && generation_now == generation)
        shown["grants"] = *info;
    const std::string status_op = "remote.status";
    const Json status_params = Json::object();
    auto remote_status = co_await remote_query(session, status_op, status_params, kStatusQueryTimeout);
    const std::string pending_op = "remote.pending.list";
    Json pending_params = Json::object();
    // The pending query carries this agent's process id; the status query above needs no params
    // and sends an empty object.
    pending_params["agent_pid"] = agent_process_id();
    auto pending = co_await remote_query(session, pending_op, pending_params, kStatusQueryTimeout);
    shown["remote_approval"] = remote_approval(remote_status, pending, budget_s);
    co_return json_text_result(ct::i18n::pick_text("状态：", "Status:"), shown);
}

boost::asio::awaitable<ToolOutcome> credential_list(const ToolCall& call, ListArgs args) {
    // The purpose is optional for a listing, so a default in the current language stands in.
    const ToolContext tool = tool_context(call, args.purpose.value_or(ct::i18n::pick_text("查看凭证列表", "List credentials")));
    Json params = Json::object();
    params["type"] = vault_text_or_null(args.type);
    const std::string op = "list";
    const std::string header = ct::i18n::pick_text("凭证列表：", "Credentials:");
    // A long list is indented from the helper's own text, never parsed into a tree.
    auto reply = co_await call_helper_as(tool, op, params, ResultForm::text);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    // The reply holds one of two forms. Text is indented as it came; otherwise the parsed tree is
    // shown. Inside this branch `text` names the reply and hides the JSON helper of the same name.
    if (const auto* text = std::get_if<ResultText>(&*reply))
        co_return indented_text_result(header, text->view());
    co_return json_text_result(header, *std::get<JsonBox>(*reply));
}

boost::asio::awaitable<ToolOutcome> credential_get(const ToolCall& call, GetArgs args) {
    // The hint carries type and name as the agent gave them, before any reply can confirm them.
    const ToolContext tool = tool_context(call, args.purpose, ct::ipc::CredentialHint{args.type, args.name});
    Json params = credential_params(args.type, args.name);
    const std::string op = "get";
    auto reply = co_await call_helper_decoded(tool, op, params, read_credential_reply);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    Json shown = Json::object();
    // The value is null for a credential whose reply has no main value; such a reply may still
    // carry fields.
    shown["value"] = secret_or_null(reply->value);
    // No field map gives null, while an empty map gives {}, so the two stay distinguishable.
    if (reply->fields) {
        Json fields = Json::object();
        for (const auto& [key, value] : *reply->fields)
            fields[text(key)] = text(value.view());
        shown["fields"] = std::move(fields);
    } else {
        shown["fields"] = nullptr;
    }
    co_return json_text_result(ct::i18n::pick_text("凭证：", "Credential:"), shown);
}

namespace {

// Lists field names only, never their values, for use in error messages: fields "key" and "user"
// give "key, user", and an absent or empty map gives the word for none.
std::string available_fields(const std::optional<std::map<std::string, ct::base::SecretString>>& fields) {
    std::vector<std::string> keys;
    if (fields) {
        for (const auto& [key, value] : *fields)
            keys.push_back(key);
    }
    if (keys.empty())
        return ct::i18n::pick_text("无", "none");
    return ct::base::join_texts(keys, ct::i18n::pick_text("、", ", "));
}

}  // namespace

boost::asio::awaitable<ToolOutcome> credential_export_file(const ToolCall& call, ExportFileArgs args) {
    std::optional<ct::ipc::CredentialHint> hint = ct::ipc::CredentialHint{args.type, args.name};
    const ToolContext tool = tool_context(call, args.purpose, hint);
    // Lives for the whole process, so the reference stays valid while the coroutine is suspended.
    static const std::vector<std::string> kStatic = {"static"};
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kStatic);
    if (!type)
        co_return finish_tool_result(type.error().message);
    // From here on the resolved type and name are used, not the arguments, which may have left the
    // type open.
    Json params = credential_params(*type);
    const std::string op = "get";
    auto reply = co_await call_helper_decoded(tool, op, params, read_export_reply);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    // Built from the reply, so messages name the credential that was actually read.
    const std::string target = reply->type + "/" + reply->name;
    // Checked before either way of choosing the content, so a reply without a value is refused
    // even when a field was asked for. The code further down relies on it when it dereferences
    // `value`.
    if (!reply->value)
        co_return message_error_result(ct::i18n::pick_text(
            "凭证 \"" + target + "\" 不是 static 凭证，没有可导出的原始值。",
            "Credential \"" + target + "\" is not a static credential; it has no raw value to export."));
    ct::base::SecretString content;
    if (args.field) {
        // Without a field map the iterator is only a placeholder; the test below checks the map
        // first and so never compares it.
        const auto found = reply->fields ? reply->fields->find(*args.field) : decltype(reply->fields->end()){};
        if (!reply->fields || found == reply->fields->end()) {
            const std::string available = available_fields(reply->fields);
            co_return message_error_result(ct::i18n::pick_text(
                "凭证 \"" + target + "\" 没有字段 \"" + *args.field + "\"（可用：" + available + "）",
                "Credential \"" + target + "\" has no field \"" + *args.field + "\" (available: " + available + ")"));
        }
        content = found->second;
    } else {
        // An empty main value is treated as none at all: writing it would produce an empty file,
        // so the agent is told which fields it can ask for instead.
        if (reply->value->view().empty()) {
            const std::string available = available_fields(reply->fields);
            co_return message_error_result(ct::i18n::pick_text(
                "凭证 \"" + target + "\" 没有主值，请传 field 指定具体字段（可用：" + available + "）",
                "Credential \"" + target + "\" has no main value; pass field to select one (available: " +
                    available + ")"));
        }
        content = *reply->value;
    }
    // The reply's copies go now; the writer wipes its own once the file is written.
    reply->value.reset();
    // Only the secrets are cleared; the reply's type and name are still needed for the write
    // below.
    reply->fields.reset();
    auto path = write_private_key_file(session_of(call)->id, reply->type, reply->name, args.field, std::move(content));
    if (!path)
        co_return finish_tool_result(path.error().message);
    // The result carries the path and a note on handling the file, not its content.
    Json shown = Json::object();
    shown["path"] = text(*path);
    shown["note"] = text(ct::i18n::pick_text(
        "只有你本人账户可读；锁定、超时、helper 断开或会话结束时自动删除，提前用完也可以自己删掉。不要让我读取或打印它的内容，直接把这个路径传给需要文件的命令（如 ssh -i）。",
        "Readable only by your own account; deleted automatically on lock, expiry, helper disconnect or session "
        "exit, or delete it yourself once done. Don't have me read or print its contents - pass this path directly "
        "to the command that needs a file (e.g. ssh -i)."));
    co_return json_text_result(
        ct::i18n::pick_text("已写入私有文件（内容未返回给我）：", "Written to a private file (content not returned to me):"),
        shown);
}

// Unlocks first, then asks for a grant when a name was given, then reads the session's info. Each
// step returns on failure, so a refused grant ends the call with an error although the vault is
// already unlocked by then.
boost::asio::awaitable<ToolOutcome> credential_unlock(const ToolCall& call, UnlockArgs args) {
    std::optional<ct::ipc::CredentialHint> hint;
    // A type without a name makes no hint and asks for no grant.
    if (args.name)
        hint = ct::ipc::CredentialHint{args.type, *args.name};
    const auto& session = session_of(call);
    auto unlocked = co_await ensure_unlocked(session, args.purpose, hint, call.context);
    if (!unlocked.ok())
        co_return finish_tool_result(unlocked.error().message);
    const ToolContext tool = tool_context(call, args.purpose, hint);
    if (args.name) {
        // Unlike the export, which resolves against static credentials alone, this passes the full
        // list of kinds, because a grant is not limited to those with a raw value.
        static const std::vector<std::string> kAllKinds = {"static", "oauth2", "google_service_account", "github_app",
                                                           "jwt",    "totp",   "aws"};
        auto type = co_await resolve_credential_type(tool, args.type, *args.name, kAllKinds);
        if (!type)
            co_return finish_tool_result(type.error().message);
        // Both stay empty: the grant is asked for the credential as a whole, with no particular
        // operation or request attached.
        const std::optional<std::string> operation;
        const std::optional<JsonBox> request;
        auto granted =
            co_await request_grant(session, type->type, type->name, args.purpose, operation, request, call.context);
        if (!granted)
            co_return finish_tool_result(granted.error().message);
    }
    // Asked after the grant, so the info shown can reflect it.
    const std::string op = "sessionInfo";
    const Json params = Json::object();
    auto info = co_await call_helper_decoded(tool, op, params);
    if (!info)
        co_return finish_tool_result(info.error().message);
    Json shown = Json::object();
    shown["session"] = text(session->id);
    // A reply that is not an object adds nothing, and the result then holds the session id alone.
    if ((*info)->is_object()) {
        for (const auto& [key, value] : (*info)->items())
            shown[key] = value;
    }
    co_return json_text_result(ct::i18n::pick_text("凭证库已解锁。", "Vault unlocked."), shown);
}

boost::asio::awaitable<ToolOutcome> credential_lock(const ToolCall& call, LockArgs args) {
    const bool forget = args.forget.value_or(false);
    // Keeps the error instead of returning at once: an early return here would skip the lock below
    // and leave the session open.
    std::optional<std::string> failure;
    if (forget) {
        const ToolContext tool = tool_context(call, ct::i18n::pick_text("锁定并清除记住状态", "Lock and forget"));
        // Only the forget member is sent; the other settings are not mentioned in this request.
        Json params = Json::object();
        params["forget"] = true;
        const std::string op = "settings";
        auto reply = co_await call_helper_decoded(tool, op, params);
        if (!reply)
            failure = reply.error().message;
    }
    // The lock holds whatever the settings request gave.
    lock_session(*session_of(call));
    // A failed forget is still reported as a failure, so the agent does not take the remembered
    // authorization for cleared; the session is locked either way.
    if (failure)
        co_return finish_tool_result(*failure);
    co_return text_result(forget ? ct::i18n::pick_text("凭证库已锁定，“记住”状态已清除。",
                                                       "Vault locked and remembered authorization cleared.")
                                 : ct::i18n::pick_text("凭证库已锁定。", "Vault locked."),
                          false);
}

boost::asio::awaitable<ToolOutcome> credential_settings(const ToolCall& call, SettingsArgs args) {
    // An explicit forget of false is no change by itself, so a call with only that counts as
    // viewing and needs no purpose.
    const bool change = args.grant_mode || args.remember_hours || args.forget.value_or(false);
    if (change && !args.purpose)
        co_return message_error_result(
            ct::i18n::pick_text("修改设置需要说明目的（purpose）。", "Changing settings requires a purpose."));
    // What the helper would refuse is refused before the unlock asks the owner; "forget"
    // takes no mode or hours there, and hours that are not finite are never sent.
    if (!args.forget.value_or(false)) {
        if (args.grant_mode)
            if (auto mode = ct::ipc::requested_grant_mode(*args.grant_mode); !mode)
                co_return finish_tool_result(mode.error().message);
        // The finite test comes first, so NaN and infinities skip the range check and become null
        // in the params below.
        if (args.remember_hours && std::isfinite(*args.remember_hours))
            if (auto hours = ct::ipc::check_requested_remember_hours(*args.remember_hours); !hours.ok())
                co_return finish_tool_result(hours.error().message);
    }
    const ToolContext tool =
        tool_context(call, args.purpose.value_or(ct::i18n::pick_text("查看凭证库设置", "View vault settings")));
    Json params = Json::object();
    params["grant_mode"] = vault_text_or_null(args.grant_mode);
    params["remember_hours"] = args.remember_hours && std::isfinite(*args.remember_hours)
                                   ? Json(static_cast<double>(*args.remember_hours))
                                   : Json(nullptr);
    // Passes an explicit false on as false; null is kept for a call that did not mention it.
    params["forget"] = args.forget ? Json(*args.forget) : Json(nullptr);
    params["purpose"] = vault_text_or_null(args.purpose);
    const std::string op = "settings";
    const std::string header =
        change ? ct::i18n::pick_text("设置已更新：", "Settings updated:") : ct::i18n::pick_text("当前设置：", "Current settings:");
    // Awaited here, not handed back unstarted: op, params and header are passed by reference and
    // live in this coroutine's frame.
    co_return co_await show_reply(tool, op, params, header);
}

boost::asio::awaitable<ToolOutcome> credential_list_types(const ToolCall& call, ListTypesArgs args) {
    const ToolContext tool =
        tool_context(call, args.purpose.value_or(ct::i18n::pick_text("查看凭证类型", "List credential types")));
    const std::string op = "listTypes";
    const Json params = Json::object();
    const std::string header = ct::i18n::pick_text("凭证类型：", "Credential types:");
    co_return co_await show_reply(tool, op, params, header);
}

boost::asio::awaitable<ToolOutcome> credential_create_type(const ToolCall& call, CreateTypeArgs args) {
    const ToolContext tool = tool_context(call, args.purpose);
    Json params = Json::object();
    params["name"] = text(args.name);
    params["description"] = vault_text_or_null(args.description);
    const std::string op = "createType";
    // The reply tells whether the type is new. An existing one is an ordinary result and not an
    // error, so repeating the call does no harm.
    auto reply = co_await call_helper_decoded(tool, op, params, read_create_type_reply);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    // The name shown is the one the helper answered with, which may differ in form from the
    // argument.
    const std::string& name = reply->name;
    co_return text_result(reply->created ? ct::i18n::pick_text("已创建凭证类型 \"" + name + "\"。",
                                                               "Created credential type \"" + name + "\".")
                                         : ct::i18n::pick_text("凭证类型 \"" + name + "\" 已存在。",
                                                               "Credential type \"" + name + "\" already exists."),
                          false);
}

// Looks the type up, refuses if it is missing or still in use, asks the owner, and only then sends
// the deletion. The owner is therefore not bothered about a request that would be turned down here
// anyway.
boost::asio::awaitable<ToolOutcome> credential_delete_type(const ToolCall& call, DeleteTypeArgs args) {
    // Trimmed and lower-cased, so " API_Key " finds the entry "api_key"; the messages show this
    // form as well.
    const std::string key = type_name_key(args.name);
    const ToolContext tool = tool_context(call, args.purpose);
    const std::string list_op = "listTypes";
    const Json list_params = Json::object();
    auto types = co_await call_helper_decoded(tool, list_op, list_params, read_type_entries);
    if (!types)
        co_return finish_tool_result(types.error().message);
    // Points into `types`, which has to stay alive and unmodified as long as the entry is used.
    const TypeEntry* found = nullptr;
    for (const TypeEntry& entry : *types) {
        if (entry.name == key) {
            found = &entry;
            break;
        }
    }
    if (found == nullptr)
        co_return message_error_result(
            ct::i18n::pick_text("凭证类型 \"" + key + "\" 不存在。", "Credential type \"" + key + "\" not found."));
    // A type that still holds credentials is not deleted along with them: a count of 3 ends the
    // call with a message giving that number.
    if (found->count > 0) {
        const std::string count = std::to_string(found->count);
        co_return message_error_result(
            ct::i18n::pick_text("凭证类型 \"" + key + "\" 下还有 " + count + " 个凭证，请先删除它们。",
                                "Credential type \"" + key + "\" still contains " + count +
                                    " credential(s); delete them first."));
    }
    const std::string message =
        ct::i18n::pick_text("AI agent 请求删除凭证类型：", "An AI agent wants to delete the credential type:") + "\n\n" +
        key;
    const std::string label = ct::i18n::pick_text("确认删除", "Delete");
    // The handler's own dialog is used when one is set; otherwise the graphical one asks.
    const ConfirmationDialog dialog = call.handler->confirm ? ConfirmationDialog(call.handler->confirm)
                                                            : graphical_confirmation();
    // Anything but a yes ends the call before deleteType is sent, so the type stays.
    if (!co_await ask_confirmation(message, label, dialog))
        co_return message_error_result(ct::i18n::pick_text("用户拒绝了删除操作。", "The user declined the deletion."));
    const std::string op = "deleteType";
    Json params = Json::object();
    params["name"] = text(args.name);
    auto deleted = co_await call_helper_decoded(tool, op, params);
    if (!deleted)
        co_return finish_tool_result(deleted.error().message);
    co_return text_result(
        ct::i18n::pick_text("已删除凭证类型 \"" + key + "\"。", "Deleted credential type \"" + key + "\"."), false);
}

boost::asio::awaitable<ToolOutcome> credential_delete(const ToolCall& call, DeleteArgs args) {
    const ToolContext tool = tool_context(call, args.purpose);
    // One params object serves both the existence check and the deletion, so both name the same
    // credential.
    Json params = credential_params(args.type, args.name);
    const std::string exists_op = "exists";
    auto exists = co_await call_helper_decoded(tool, exists_op, params, decode_boolean);
    if (!exists)
        co_return finish_tool_result(exists.error().message);
    // Uses the normalised names for the messages: type "API_Key" and name "GitHub" read as
    // "api_key/github".
    const std::string target = type_name_key(args.type) + "/" + type_name_key(args.name);
    // Asking first lets a missing credential be reported by name instead of as a completed
    // deletion.
    if (!*exists)
        co_return message_error_result(
            ct::i18n::pick_text("凭证 \"" + target + "\" 不存在。", "Credential \"" + target + "\" not found."));
    const std::string op = "delete";
    auto deleted = co_await call_helper_decoded(tool, op, params);
    if (!deleted)
        co_return finish_tool_result(deleted.error().message);
    co_return text_result(
        ct::i18n::pick_text("已删除凭证 \"" + target + "\"。", "Deleted credential \"" + target + "\"."), false);
}

boost::asio::awaitable<ToolOutcome> credential_audit_log(const ToolCall& call, AuditLogArgs args) {
    const ToolContext tool = tool_context(
        call, args.purpose.value_or(ct::i18n::pick_text("查询凭证操作记录", "Query the credential audit log")));
    Json params = Json::object();
    // Sent as a plain boolean and never null: unless the agent asks for this session only, the
    // query is not narrowed to it.
    params["this_session"] = args.this_session_only.value_or(false);
    params["session"] = vault_text_or_null(args.session);
    params["type"] = vault_text_or_null(args.type);
    params["name"] = vault_text_or_null(args.name);
    params["op"] = vault_text_or_null(args.op);
    params["since"] = vault_text_or_null(args.since);
    // Passed on as given, without a clamp or default here; null means the agent set no limit.
    params["limit"] = args.limit ? Json(*args.limit) : Json(nullptr);
    const std::string op = "auditQuery";
    const std::string header = ct::i18n::pick_text("操作记录：", "Audit log:");
    co_return co_await show_reply(tool, op, params, header);
}

}  // namespace ct::mcp
