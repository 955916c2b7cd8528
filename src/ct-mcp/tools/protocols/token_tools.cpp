/*
 * Hands out short-lived codes, access tokens and AWS credentials from stored credentials. Each
 * tool finds the credential's type among the kinds it serves, sends one helper request and shapes
 * the decoded reply as labelled JSON; an error at either step ends the tool with its message.
 * Access tokens take one more step, which can add an XOAUTH2 string for mail login.
 */
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/protocols/replies.hpp"
#include "ct-mcp/tools/protocols/tools.hpp"
#include "ct-mcp/tools/protocols/xoauth2.hpp"

namespace ct::mcp {

using ct::base::json::Json;
using ct::base::json::OrderedJson;
using ct::base::json::text;
using ct::i18n::pick_text;

// Keeps "not given" apart from "given but empty": no list yields null, an empty list yields [].
// The order and any duplicates are kept.
Json text_list_or_null(const std::optional<std::vector<std::string>>& list) {
    if (!list)
        return nullptr;
    Json out = Json::array();
    for (const std::string& item : *list)
        out.push_back(text(item));
    return out;
}

namespace {

// The same rule for maps: null when absent, {} when empty. Permissions such as contents to "read"
// become {"contents": "read"}.
Json text_map_or_null(const std::optional<std::map<std::string, std::string>>& map) {
    if (!map)
        return nullptr;
    Json out = Json::object();
    for (const auto& [key, value] : *map)
        out[text(key)] = text(value);
    return out;
}

}  // namespace

layer::ToolResult access_token_result(AccessTokenReply reply, const std::optional<std::string>& format,
                                      const std::optional<std::string>& username) {
    Json answer = std::move(*reply.extra);
    // Written after the extra members are taken over, so the reply's own token and account replace
    // extra members of the same name.
    answer["access_token"] = text(reply.access_token.view());
    answer["account"] = reply.account ? Json(text(*reply.account)) : Json(nullptr);
    // An absent format also differs from "xoauth2", so it takes this plain path, as does any other
    // spelling.
    if (format != "xoauth2")
        return labelled_json_result(pick_text("access token：", "access token:"), OrderedJson(answer));
    // An explicit username wins over the account in the reply. With neither, the error result
    // below is returned and the token already placed in `answer` is not shown.
    const std::optional<std::string> user = username ? username : reply.account;
    if (!user)
        return message_error_result(pick_text(
            "无法确定邮箱地址：请传 username，或在授权 scope 中包含 openid email。",
            "Cannot determine the email address: pass username, or include openid email in the authorization scopes."));
    answer["username"] = text(*user);
    answer["xoauth2"] = text(xoauth2_initial_response(*user, reply.access_token.view()));
    return labelled_json_result(pick_text("access token（含 XOAUTH2）：", "access token (with XOAUTH2):"),
                                OrderedJson(answer));
}

boost::asio::awaitable<ToolOutcome> credential_totp_code(const ToolCall& call, TotpCodeArgs args) {
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kTotpKinds);
    if (!type)
        co_return finish_tool_result(type.error().message);
    // Built from the resolved type, not from `args.type`, which may be absent.
    Json params = credential_params(*type);
    const std::string op = "totp";
    auto reply = co_await call_helper_decoded(tool, op, params, read_totp_code_reply);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    co_return labelled_json_result(pick_text("验证码：", "Code:"), totp_code_answer(*reply));
}

boost::asio::awaitable<ToolOutcome> credential_access_token(const ToolCall& call, AccessTokenArgs args) {
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kAccessTokenKinds);
    if (!type)
        co_return finish_tool_result(type.error().message);
    Json params = credential_params(*type);
    params["scopes"] = text_list_or_null(args.scopes);
    params["repositories"] = text_list_or_null(args.repositories);
    params["permissions"] = text_map_or_null(args.permissions);
    // Sent in every request, as false when not given. `format` and `username` are not sent: they
    // only shape the result afterwards.
    params["force"] = args.force_refresh.value_or(false);
    const std::string op = "accessToken";
    auto reply = co_await call_helper_decoded(tool, op, params, read_access_token_reply);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    // The reply is moved because access_token_result takes it by value and empties its extra
    // members.
    co_return access_token_result(std::move(*reply), args.format, args.username);
}

boost::asio::awaitable<ToolOutcome> credential_aws_credentials(const ToolCall& call, AwsCredentialsArgs args) {
    const ToolContext tool = credential_tool_context(call, args.purpose, args.type, args.name);
    auto type = co_await resolve_credential_type(tool, args.type, args.name, kAwsKinds);
    if (!type)
        co_return finish_tool_result(type.error().message);
    Json params = credential_params(*type);
    // Null when no duration was asked for, so the member is present either way.
    params["duration_seconds"] = args.duration_seconds ? Json(*args.duration_seconds) : Json(nullptr);
    params["force"] = args.force_refresh.value_or(false);
    const std::string op = "aws";
    auto reply = co_await call_helper_decoded(tool, op, params, read_aws_credentials_reply);
    if (!reply)
        co_return finish_tool_result(reply.error().message);
    co_return labelled_json_result(pick_text("AWS 临时凭证：", "AWS temporary credentials:"),
                                   aws_credentials_answer(*reply));
}

}  // namespace ct::mcp
