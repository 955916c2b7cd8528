#include "ct-mcp/tools/mail.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/text_join.hpp"
#include "ct-base/unicode_case.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/dialogs.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/mail/services.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/groups.hpp"

namespace ct::mcp {

namespace {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::RecordReader;
using ct::base::json::text;
using ct::i18n::pick_text;

constexpr std::chrono::seconds kImapLimit{20};
constexpr std::size_t kFolderMostChars = 300;
const std::vector<std::string> kOauthKinds = {"oauth2"};

// The part of the helper's `accessToken` answer the checks read; Graph reads no account.
struct MailToken {
    SecretString access_token;
    std::optional<std::string> account;
    std::optional<std::string> scope;
};

Result<MailToken> read_imap_token(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader,
                        RecordReader::open(nullptr, value, "struct Tok", {"access_token", "account", "scope"}));
    MailToken token;
    CT_ASSIGN_OR_RETURN(token.access_token, reader.secret_str("access_token"));
    CT_ASSIGN_OR_RETURN(token.account, reader.opt_str("account"));
    CT_ASSIGN_OR_RETURN(token.scope, reader.opt_str("scope"));
    return token;
}

Result<MailToken> read_graph_token(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, RecordReader::open(nullptr, value, "struct Tok", {"access_token", "scope"}));
    MailToken token;
    CT_ASSIGN_OR_RETURN(token.access_token, reader.secret_str("access_token"));
    CT_ASSIGN_OR_RETURN(token.scope, reader.opt_str("scope"));
    return token;
}

// The provider of an `info` answer: {config: {provider}}.
Result<std::string> read_provider(const Json& value) {
    CT_ASSIGN_OR_RETURN(const auto reader, RecordReader::open(nullptr, value, "struct Info", {"config"}));
    const Json* config = reader.get("config");
    if (config == nullptr)
        return reader.missing("config");
    CT_ASSIGN_OR_RETURN(const auto inner, RecordReader::open(nullptr, *config, "struct InfoConfig", {"provider"}));
    return inner.str("provider");
}

std::string hint_block(const std::vector<std::string>& mail_hints) {
    if (mail_hints.empty())
        return {};
    return pick_text("\n\n可能的原因：\n- ", "\n\nPossible causes:\n- ") + ct::base::join_texts(mail_hints, "\n- ");
}

bool imap_host_characters(std::string_view host) {
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

bool valid_folder(std::string_view folder) {
    return !folder.empty() && folder.size() <= kFolderMostChars &&
           std::all_of(folder.begin(), folder.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '=' || c == '_';
           });
}

// Why a refused IMAP login may have been refused, by the server's answer and the provider.
std::vector<std::string> imap_hints(const ImapTestResult& result, std::string_view provider,
                                    const std::optional<std::string>& scope) {
    const std::string error = result.server_error.value_or(std::string());
    const std::string granted = scope.value_or(std::string());
    const std::string domain(OUTLOOK_CONSUMER_DOMAIN);
    const std::string link(MS_IMAP_ISSUE_LINK);
    std::vector<std::string> mail_hints;
    if (ct::base::unicode_lower(error).find("authenticated but not connected") != std::string::npos) {
        mail_hints.push_back(pick_text("token 有效且认证已通过，但服务器无法连接到该用户名对应的邮箱",
                                  "The token is valid and authentication succeeded, but the server could not connect "
                                  "to the mailbox for this username"));
        mail_hints.push_back(pick_text(
            "个人账号（" + domain + "/hotmail/live/msn 等）：这是微软服务端自 2024 年 12 月起的已知 bug，尚无修复（" +
                link +
                "）。请改用 Microsoft Graph：credential_oauth_login 使用 provider=outlook_graph（同一个 client_id / tenant / "
                "redirect_uri，另起一个凭证名），再用 credential_graph_mail_test 验证",
            "Personal accounts (" + domain +
                "/hotmail/live/msn, etc.): this is a known Microsoft server-side bug since December 2024 with no fix "
                "yet (" +
                link +
                "). Use Microsoft Graph instead: run credential_oauth_login with provider=outlook_graph (same client_id "
                "/ tenant / redirect_uri, under a new credential name), then verify with credential_graph_mail_test"));
        mail_hints.push_back(pick_text("企业账号：username 须为邮箱的主地址，且管理员需为该邮箱启用 IMAP",
                                  "Work/school accounts: username must be the mailbox's primary address, and an admin "
                                  "must enable IMAP for the mailbox"));
        return mail_hints;
    }
    if (provider == "google") {
        if (granted.find(GMAIL_MAIL_SCOPE) == std::string::npos)
            mail_hints.push_back(pick_text("Gmail IMAP 需要 scope " + std::string(GMAIL_MAIL_SCOPE),
                                      "Gmail IMAP requires the scope " + std::string(GMAIL_MAIL_SCOPE)));
        return mail_hints;
    }
    if (provider == "microsoft" || provider == "outlook") {
        if (ct::base::unicode_lower(granted).find("imap.accessasuser.all") == std::string::npos)
            mail_hints.push_back(pick_text(
                "token 的 scope 中没有 IMAP.AccessAsUser.All：用 scopes 包含 " + std::string(OUTLOOK_IMAP_SCOPE) +
                    " 重新授权",
                "The token scope lacks IMAP.AccessAsUser.All: re-authorize with scopes including " +
                    std::string(OUTLOOK_IMAP_SCOPE)));
        mail_hints.push_back(pick_text(
            "个人账号（" + domain +
                "/hotmail/live/msn）：tenant 应为 consumers 或 common（不能用目录租户 ID），应用的受支持账户类型须包含个人 "
                "Microsoft 账户",
            "Personal accounts (" + domain +
                "/hotmail/live/msn): tenant must be consumers or common (not a directory tenant ID), and the app's "
                "supported account types must include personal Microsoft accounts"));
        mail_hints.push_back(pick_text("确认 username 与登录授权的账号一致",
                                  "Make sure username matches the account that granted authorization"));
        const std::string title(OUTLOOK_CONSUMER_DOMAIN_TITLE);
        mail_hints.push_back(pick_text(
            "个人账号需在 " + title + " 设置 → 邮件 → 转发和 IMAP 中启用 IMAP；企业账号需管理员为该邮箱启用 IMAP",
            "Personal accounts must enable IMAP in " + title +
                " Settings → Mail → Forwarding and IMAP; for work/school accounts an admin must enable IMAP for the "
                "mailbox"));
    }
    return mail_hints;
}

// Why a failed Graph read may have failed, by the status and the token's scope.
std::vector<std::string> graph_hints(const GraphResult& result, const std::optional<std::string>& scope) {
    std::vector<std::string> mail_hints;
    if (ct::base::unicode_lower(scope.value_or(std::string())).find("mail.read") == std::string::npos)
        mail_hints.push_back(pick_text("token 的 scope 中没有 Mail.Read：这个凭证可能是为其他服务（如 IMAP）授权的；请用 "
                                  "provider=outlook_graph 另建凭证授权",
                                  "The token scope lacks Mail.Read: this credential may have been authorized for "
                                  "another service (e.g. IMAP); create a new credential with provider=outlook_graph"));
    if (result.http_status == 401)
        mail_hints.push_back(pick_text("token 被拒绝：可尝试 credential_access_token(force_refresh=true) 后重试，或重新授权",
                                  "Token rejected: try credential_access_token(force_refresh=true) and retry, or "
                                  "re-authorize"));
    if (result.http_status == 403)
        mail_hints.push_back(pick_text("权限不足：确认授权时同意了「读取你的邮件」，必要时在 Azure 应用的 API 权限中添加 "
                                  "Microsoft Graph → Mail.Read",
                                  "Insufficient permissions: make sure \"Read your mail\" was consented during "
                                  "authorization; if needed, add Microsoft Graph → Mail.Read to the Azure app's API "
                                  "permissions"));
    return mail_hints;
}

// A host the agent chose, rather than the provider's own, receives the owner's mailbox token:
// the owner confirms it first.
boost::asio::awaitable<ct::base::Status> confirm_chosen_host(const ToolCall& call, const std::string& type,
                                                             const std::string& name, const std::string& host,
                                                             std::uint16_t port) {
    const std::string target = type_name_key(type) + "/" + type_name_key(name);
    const std::string shown_port = std::to_string(port);
    const std::string message =
        pick_text("AI agent 请求把凭证 " + target + " 的邮箱令牌发送到 IMAP 服务器 " + host + ":" + shown_port +
                      " 以检查登录。\n\n只有在你信任该服务器时才允许。",
                  "An AI agent wants to send the mailbox token of credential " + target + " to the IMAP server " +
                      host + ":" + shown_port + " to check the login.\n\nAllow only if you trust this server.");
    const std::string label = pick_text("允许", "Allow");
    const ConfirmationDialog dialog =
        call.handler->confirm ? ConfirmationDialog(call.handler->confirm) : graphical_confirmation();
    if (!co_await ask_confirmation(message, label, dialog))
        co_return Error::denied(pick_text("用户拒绝把邮箱令牌发送到 " + host + "。",
                                          "The user declined sending the mailbox token to " + host + "."));
    co_return ct::base::ok_status();
}

std::optional<JsonBox> mail_hints(std::initializer_list<std::string_view> names) {
    Json object = Json::object();
    for (std::string_view name : names)
        object[text(name)] = true;
    return JsonBox(std::move(object));
}

template <typename R>
ToolEntry mail_entry(std::string name, std::string_view zh, std::string_view en, ToolRoute route) {
    return ToolEntry{std::move(name), pick_text(zh, en), JsonBox(args_schema<R>()),
                     mail_hints({"readOnlyHint", "openWorldHint"}), std::move(route)};
}

std::mutex g_settings_mutex;
std::optional<MailSettings> g_settings;

}  // namespace

MailSettings mail_settings() {
    std::lock_guard lock(g_settings_mutex);
    return g_settings.value_or(MailSettings{});
}

#ifdef CT_TEST_HOOKS
void set_mail_settings(std::optional<MailSettings> settings) {
    std::lock_guard lock(g_settings_mutex);
    g_settings = std::move(settings);
}
#endif

std::optional<std::string_view> imap_default_host(std::string_view provider) {
    if (provider == "outlook" || provider == "microsoft")
        return OUTLOOK_IMAP_HOST;
    if (provider == "google")
        return GMAIL_IMAP_HOST;
    return std::nullopt;
}

boost::asio::awaitable<ToolOutcome> credential_imap_test(const ToolCall& call, ImapTestArgs args) {
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kOauthKinds);
    if (!type)
        co_return finish_tool_result(type.error().message);
    Json params = credential_params(*type);
    const std::string info_op = "info";
    auto provider = co_await call_helper_decoded(tool, info_op, params, read_provider);
    if (!provider)
        co_return finish_tool_result(provider.error().message);
    const auto preset = imap_default_host(*provider);
    if (!args.host && !preset)
        co_return finish_tool_result(
            pick_text("provider \"" + *provider + "\" 没有默认 IMAP 服务器，请指定 host。",
                      "Provider \"" + *provider + "\" has no default IMAP server; please specify host."));
    const std::string host = args.host ? *args.host : std::string(*preset);
    if (!imap_host_characters(host))
        co_return finish_tool_result(pick_text("host 格式不对", "Invalid host format"));
    if (args.host && !(preset && ct::base::equal_ignoring_ascii_case(host, *preset))) {
        auto confirmed = co_await confirm_chosen_host(call, type->type, type->name, host, args.port.value_or(kImapDefaultPort));
        if (!confirmed)
            co_return finish_tool_result(confirmed.error().message);
    }
    params["frontend_host"] = text(host);
    const std::string token_op = "accessToken";
    auto token = co_await call_helper_decoded(tool, token_op, params, read_imap_token);
    if (!token)
        co_return finish_tool_result(token.error().message);
    std::optional<std::string> username = args.username ? args.username : token->account;
    if (!username)
        co_return finish_tool_result(pick_text("无法确定邮箱地址：请传 username，或在授权 scope 中包含 openid email。",
                                               "Cannot determine the email address: pass username, or include openid "
                                               "email in the authorization scopes."));
    auto checked =
        co_await imap_check(kImapLimit, host, *username, token->access_token, args.port, mail_settings().imap);
    if (!checked)
        co_return finish_tool_result(checked.error().message);
    const std::string written = imap_test_result_pretty(*checked);
    if (checked->authenticated)
        co_return layer::text_result(pick_text("IMAP 登录成功（" + *username + " @ " + host + "）。",
                                               "IMAP login succeeded (" + *username + " @ " + host + ").") +
                                         "\n" + written,
                                     false);
    co_return layer::text_result(pick_text("IMAP 登录失败。\n", "IMAP login failed.\n") + written +
                                     hint_block(imap_hints(*checked, *provider, token->scope)),
                                 true);
}

boost::asio::awaitable<ToolOutcome> credential_graph_mail_test(const ToolCall& call, GraphMailArgs args) {
    if (args.folder && !valid_folder(*args.folder))
        co_return message_error_result(pick_text("folder 格式不对", "Invalid folder format"));
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kOauthKinds);
    if (!type)
        co_return finish_tool_result(type.error().message);
    const Json params = credential_params(*type);
    const std::string op = "accessToken";
    auto token = co_await call_helper_decoded(tool, op, params, read_graph_token);
    if (!token)
        co_return finish_tool_result(token.error().message);
    auto read = co_await fetch_graph_mail(token->access_token, args.folder, args.top, mail_settings().graph);
    if (!read)
        co_return finish_tool_result(read.error().message);
    const std::string written = graph_result_pretty(*read);
    if (read->ok) {
        const std::string folder = read->folder.value_or(std::string());
        const std::string total = std::to_string(read->total.value_or(0));
        const std::string unread = std::to_string(read->unread.value_or(0));
        co_return layer::text_result(pick_text("Graph 读取成功（" + folder + "：共 " + total + " 封，未读 " + unread + " 封）。",
                                               "Graph read succeeded (" + folder + ": " + total + " messages, " +
                                                   unread + " unread).") +
                                         "\n" + written,
                                     false);
    }
    co_return layer::text_result(
        pick_text("Graph 读取失败。\n", "Graph read failed.\n") + written + hint_block(graph_hints(*read, token->scope)),
        true);
}

std::vector<ToolEntry> mail_tools() {
    const std::string outlook(OUTLOOK_IMAP_HOST);
    const std::string gmail(GMAIL_IMAP_HOST);
    const std::string imap_zh = "用 oauth2 凭证通过 XOAUTH2 登录 IMAP，只读打开收件箱（EXAMINE，不改变任何邮件状态）后退出，"
                                "用于验证邮箱授权是否可用。Outlook/Microsoft 默认 " +
                                outlook + "，Google 默认 " + gmail + "。不会返回 token。";
    const std::string imap_en =
        "Log in to IMAP via XOAUTH2 using an oauth2 credential, open the inbox read-only (EXAMINE; no message state "
        "is changed), then log out. Use it to verify that mailbox authorization works. Defaults: " +
        outlook + " for Outlook/Microsoft, " + gmail + " for Google. Never returns the token.";
    std::vector<ToolEntry> tools;
    tools.push_back(mail_entry<ImapTestArgs>("credential_imap_test", imap_zh, imap_en,
                                        route_for<ImapTestArgs>(&credential_imap_test)));
    tools.push_back(mail_entry<GraphMailArgs>(
        "credential_graph_mail_test",
        "用 oauth2 凭证（Microsoft Graph，scope 含 Mail.Read）只读查看邮件夹：邮件总数、未读数和最近几封的时间/发件人/标题，用于验证 Outlook / Microsoft 365 邮箱授权是否可用。不改变任何邮件状态，不返回 token。",
        "Read a mail folder read-only using an oauth2 credential (Microsoft Graph, scope includes Mail.Read): total and unread counts plus the time/sender/subject of the most recent messages. Use it to verify that Outlook / Microsoft 365 mailbox authorization works. Changes no message state and never returns the token.",
        route_for<GraphMailArgs>(&credential_graph_mail_test)));
    return tools;
}

}  // namespace ct::mcp
