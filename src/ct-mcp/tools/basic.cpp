/*
 * Builds the list of everyday vault tools that the server offers. Each entry joins a name, a
 * description in the language picked at that moment, a JSON schema, optional behaviour hints and a
 * route that runs the body. Tools with arguments go through one template that takes schema, route
 * and body from the same argument type; the status tool, which has none, gets a hand-written
 * schema and route. Building the list runs no tool and keeps no state, so a list already built
 * keeps its language if the setting changes later.
 */
#include "ct-mcp/tools/groups.hpp"

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/store.hpp"
#include "ct-mcp/tools/vault.hpp"

namespace ct::mcp {

namespace {

// What the client is told about a tool, not a limit on it: nothing here stops a read_only tool
// from writing. The value is fixed per tool and cannot follow the arguments of a call, so a tool
// that only sometimes changes something must not be marked read_only.
enum class Hints { none, read_only, destructive };

// Gives nullopt for none rather than an empty object, so the entry makes no claim at all about the
// tool.
std::optional<JsonBox> annotations(Hints hints) {
    switch (hints) {
    case Hints::none:
        return std::nullopt;
    case Hints::read_only:
        return JsonBox(Json::object({{"readOnlyHint", true}}));
    case Hints::destructive:
        // Idempotent beside destructive tells the client that repeating the same deletion has no
        // further effect, so a retry does no added harm.
        return JsonBox(Json::object({{"destructiveHint", true}, {"idempotentHint", true}, {"readOnlyHint", false}}));
    }
    // Each enumerator returns inside the switch; this line covers a value outside the enumeration,
    // since flowing off the end would be undefined behaviour. The switch has no default, so a
    // compiler that warns about unhandled enumerators can point at one added later.
    return std::nullopt;
}

// A tool's body is a function, never a null pointer: every tool registered has one.
template <typename R>
using Body = boost::asio::awaitable<ToolOutcome>(const ToolCall&, R);

// R ties the three parts together: the schema shown to the client, the decoding in the route and
// the parameter of the body. Callers name R explicitly, and a body that takes another type does
// not compile. The two descriptions have the same type, so swapping zh and en would compile and
// show the wrong language.
template <typename R>
ToolEntry entry(std::string name, std::string_view zh, std::string_view en, Hints hints, Body<R>& body) {
    // The values are matched to the members of ToolEntry by position, so their order must follow
    // its declaration. The body arrives as a reference to a function, so its address is never
    // null.
    return ToolEntry{std::move(name), ct::i18n::pick_text(zh, en), JsonBox(args_schema<R>()), annotations(hints),
                     route_for<R>(&body)};
}

// credential_status takes no arguments: whatever the call carries is ignored.
ToolEntry status_entry(std::string_view zh, std::string_view en) {
    // There is no argument struct to derive a schema from, so an object with no properties is
    // written out. It does not forbid additional properties, which agrees with the route: extra
    // members are neither refused nor read.
    Json schema = Json::object({{"properties", Json::object()}, {"type", "object"}});
    // Skips route_for, so no argument decoding stands between the call and the body, and odd
    // arguments cannot make a status query fail.
    ToolRoute route = [](const ToolCall& call) { return credential_status(call); };
    return ToolEntry{"credential_status", ct::i18n::pick_text(zh, en), JsonBox(std::move(schema)),
                     annotations(Hints::read_only), std::move(route)};
}

}  // namespace

// Returns a new list on each call. Tool names also occur inside the descriptions of other tools
// (credential_set points to credential_export_file, for example), so renaming a tool means
// changing those texts too, in both languages.
std::vector<ToolEntry> basic_tools() {
    std::vector<ToolEntry> tools;
    tools.push_back(status_entry(
        "查看本会话状态、密钥保护方案、硬件保护证据和当前 TPM 检测结果；解锁后还显示授权模式和已授权凭证。锁定时也可查看保护状态，不会触发认证；unknown 表示未确认硬件保护。",
        "Show session state, key protection scheme, hardware evidence and current TPM detection. An unlocked session also reports its grant mode and granted credentials. Protection status is available while locked without authentication; unknown means hardware protection is unconfirmed."));
    // No hints: unlocking changes the session and prompts the user, so it is not read-only, yet it
    // deletes nothing.
    tools.push_back(entry<UnlockArgs>(
        "credential_unlock",
        "弹出系统认证（显示目的），通过后解锁 本地凭证库。每个新会话都必须认证，具体凭证另按授权模式批准。per_credential 模式可传 name 在解锁后授权该凭证；per_use 模式请直接调用具体使用工具以批准完整操作。per_session 模式一次解锁全部。其他工具在需要时也会自动触发认证。",
        "Show system authentication (displaying the purpose) and unlock the local credential vault. Every new session requires authentication; specific credentials follow the grant mode separately. In per_credential mode, pass name to grant a credential after unlocking. In per_use mode, call the intended tool directly to approve its complete operation. In per_session mode, one unlock grants everything. Other tools also trigger authentication when needed.",
        Hints::none, credential_unlock));
    // forget=true also clears remembered grants, but the hints cannot depend on an argument, so
    // the tool makes no claim either way.
    tools.push_back(entry<LockArgs>(
        "credential_lock",
        "立即锁定凭证库，之后再访问需要重新通过系统认证。remember 模式下传 forget=true 同时清除记住的凭证授权；每个新会话仍须认证解锁凭证库。",
        "Lock the vault now; further access requires system authentication again. In remember mode pass forget=true to also clear remembered credential grants. Every new session still requires authentication to unlock the vault.",
        Hints::none, credential_lock));
    tools.push_back(entry<ListTypesArgs>(
        "credential_list_types",
        "列出所有凭证类型及每种类型下的凭证数量",
        "List all credential types and the number of credentials of each type",
        Hints::read_only, credential_list_types));
    // Described as doing nothing when the type exists, but the only hint set that says idempotent
    // also says destructive, which would be wrong for a creation.
    tools.push_back(entry<CreateTypeArgs>(
        "credential_create_type",
        "创建凭证类型（已存在则不做任何事）。一般不需要手动调用，写入凭证时会自动创建缺失的类型。",
        "Create a credential type (no-op if it already exists). Usually unnecessary: missing types are created automatically when a credential is saved.",
        Hints::none, credential_create_type));
    tools.push_back(entry<ListArgs>(
        "credential_list",
        "列出凭证（类型、名称、kind、说明和非敏感属性，不含凭证值）。kind 不是 static 的是协议凭证，需用对应工具取 token。",
        "List credentials (type, name, kind, description and non-sensitive attributes; no secret values). Credentials whose kind is not static are protocol credentials; use the matching tool to obtain tokens.",
        Hints::read_only, credential_list));
    // Read-only speaks of the effect on the vault, not of how sensitive the reply is: for a static
    // credential the reply carries the value itself.
    tools.push_back(entry<GetArgs>(
        "credential_get",
        "读取一个凭证。static 凭证返回值及说明、非敏感属性；协议凭证（oauth2、google_service_account、github_app、jwt、totp、aws）只返回配置和状态，长期秘密不会返回，请用 credential_access_token / credential_totp_code / credential_aws_credentials 获取短期凭证。",
        "Read a credential. For static credentials, returns the value, description and non-sensitive attributes; for protocol credentials (oauth2, google_service_account, github_app, jwt, totp, aws), returns only configuration and status (long-lived secrets are never returned) - use credential_access_token / credential_totp_code / credential_aws_credentials to obtain short-lived credentials.",
        Hints::read_only, credential_get));
    // Not read-only, because a file is written. The directory, the file mode and the moments of
    // deletion are promises made in this text, so a change to how run files are handled has to be
    // repeated here in both languages.
    tools.push_back(entry<ExportFileArgs>(
        "credential_export_file",
        "把一个 static 凭证的原始值写入只有你本人账户可读的私有临时文件（~/.corsanth/run，0600），只把文件路径返回给 AI，内容本身不经过 AI 上下文。用于必须读本地文件才能工作的场景，典型例子是 SSH 私钥（配合 ssh -i <路径> 使用）、证书等。能走代理时优先用 credential_http_request / credential_gateway；只有代理不适用、又必须落地成文件时才用这个——不要先 credential_get 拿到值再自己写文件，那样秘密会先经过 AI 上下文。文件在锁定、会话超时、helper 断开或会话结束时自动删除。",
        "Write a static credential's raw value to a private temp file readable only by your own account (~/.corsanth/run, 0600); only the file path is returned, never the content. For cases where a program must read a local file to work - the typical examples are SSH private keys (used with ssh -i <path>) and certificates. Prefer the proxy (credential_http_request / credential_gateway) when it applies; use this only when the proxy doesn't fit and the secret must land on disk as a file - don't call credential_get and write the file yourself, since that routes the secret through the AI context first. The file is deleted automatically on lock, session expiry, helper disconnect, or session exit.",
        Hints::none, credential_export_file));
    // Unmarked although it can replace a credential: that takes overwrite=true, the same argument
    // that the refusal in check_credential_exists tells the agent to set. Renaming it means
    // changing the schema, this text and that message together.
    tools.push_back(entry<SetArgs>(
        "credential_set",
        "保存 static 凭证（API key、密码、token、SSH 私钥等）。会先检查凭证类型是否存在，不存在则先创建该类型，再写入值。推荐传 template（用 credential_templates 搜索，如 openai、anthropic、github，或通用的 bearer / header / query / basic）：按模板逐个弹窗输入秘密字段，并自动配置代理调用（credential_http_request）和验证。value 和 value_file 都省略时会弹出 原生隐藏输入框让用户直接输入（推荐，凭证不经过 AI 上下文）；用户已在对话中给出秘密时，直接用 value 传入并主动保存。多行内容（如私钥）用 value_file 从文件导入；可加 delete_source_file: true，在保存成功后弹窗请用户确认删除原文件，避免明文留两份。覆盖已有凭证需要 overwrite=true，并且会弹窗请用户确认。之后要把 SSH 私钥这类文件型秘密用到本地程序（如 ssh -i）时，用 credential_export_file，不要用 credential_get。",
        "Save a static credential (API key, password, token, SSH private key, etc.). The credential type is created first if it does not exist. Passing template is recommended (search with credential_templates, e.g. openai, anthropic, github, or the generic bearer / header / query / basic): the user is prompted for each secret field in a dialog, and proxied calls (credential_http_request) and verification are configured automatically. If both value and value_file are omitted, a native hidden input dialog lets the user type the value directly (recommended - the secret never passes through the AI context); if the user already gave the secret in the chat, pass it via value and store it proactively. Import multi-line content (e.g. private keys) from a file with value_file; add delete_source_file: true to have the user confirm deleting the original file once the save succeeds, so the plaintext doesn't end up in two places. Overwriting an existing credential requires overwrite=true and the user is asked to confirm. Later, to use a file-shaped secret like an SSH private key with a local program (e.g. ssh -i), use credential_export_file, not credential_get.",
        Hints::none, credential_set));
    tools.push_back(entry<DeleteArgs>(
        "credential_delete",
        "删除一个凭证（会弹窗请用户确认）",
        "Delete a credential (the user is asked to confirm)",
        Hints::destructive, credential_delete));
    // Marked like credential_delete even though only an empty type can go, so a client that asks
    // before destructive calls treats both deletions alike.
    tools.push_back(entry<DeleteTypeArgs>(
        "credential_delete_type",
        "删除一个空的凭证类型（类型下还有凭证时会失败；会弹窗请用户确认）",
        "Delete an empty credential type (fails if it still contains credentials; the user is asked to confirm)",
        Hints::destructive, credential_delete_type));
    tools.push_back(entry<AuditLogArgs>(
        "credential_audit_log",
        "查询凭证库的操作记录（最新的在前）：解锁、读取凭证、获取 token、修改/删除等，每条含时间、会话、操作、凭证、目的和结果。不含任何凭证值。可按本会话、凭证、操作、时间过滤。",
        "Query the vault's audit log (newest first): unlocks, credential reads, token requests, changes/deletions, etc. Each entry has time, session, operation, credential, purpose and result. Contains no credential values. Filter by this session, credential, operation or time.",
        Hints::read_only, credential_audit_log));
    // One tool both shows and changes the settings, so even a call that only looks goes without
    // the read-only hint.
    tools.push_back(entry<SettingsArgs>(
        "credential_settings",
        "查看或修改 Corsanth 的凭证授权模式。每个新会话都必须通过系统认证解锁凭证库。grant_mode：per_use（每次使用凭证都按 系统认证）、per_credential（默认，每个会话中每个凭证按一次）、per_session（会话解锁后批准全部凭证）、remember（在 remember_hours 小时内记住凭证授权，0 表示永久；不跳过新会话凭证库解锁）。放宽模式或延长记住时长需要 系统认证；收紧立即生效。修改对当前会话也立即生效。forget=true 清除记住的凭证授权。只在用户明确要求时修改设置。",
        "View or change Corsanth's credential grant mode. Every new session requires system authentication to unlock the vault. grant_mode: per_use (system authentication for every use), per_credential (default; system authentication once per credential per session), per_session (grant all credentials after session unlock), remember (remember credential grants for remember_hours hours; 0 = forever; new sessions still require vault unlock). Loosening the mode or extending the window requires system authentication; tightening applies immediately. Changes take effect in the current session too. forget=true clears remembered credential grants. Only change settings when the user explicitly asks.",
        Hints::none, credential_settings));
    return tools;
}

}  // namespace ct::mcp
