/*
 * Stores five kinds of protocol credential (JWT, TOTP, AWS, GitHub App, Google service account)
 * along one shared path. A setup settles the type and the stored name, checks whether that name is
 * taken, obtains the secret, and fills a SetupRequest that save_protocol turns into
 * `setupProtocol` params. Leaving at any step before that request means nothing was saved. All but
 * the JWT setup then ask the helper for a code, token or expiry with the credential just stored,
 * and a failure there does not undo the save.
 */
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/sanitize_text.hpp"
#include "ct-base/text_join.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/dialogs.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/import_file.hpp"
#include "ct-mcp/tools/protocols/replies.hpp"
#include "ct-mcp/tools/protocols/tools.hpp"
#include "ct-net/url.hpp"

namespace ct::mcp {

namespace {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::Json;
using ct::base::json::text;
using ct::i18n::pick_text;

// Used when the AWS setup gets no region. It goes through the same pattern check as a given
// region, so a new default must match kRegion too.
constexpr std::string_view kDefaultRegion = "us-east-1";
// The warning sign followed by the variation selector that asks for its emoji form. It opens the
// texts that report a finished save whose follow-up check failed.
constexpr std::string_view kWarningSign = "\u26A0\uFE0F";

// An absent option becomes an explicit null, so the config members built with this helper and its
// two siblings are present in every request, set or not.
Json setup_text_or_null(const std::optional<std::string>& value) { return value ? Json(text(*value)) : Json(nullptr); }

Json integer_or_null(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// The first `*` opens the optional and the second opens the JsonBox, giving the JSON value as the
// caller passed it.
Json box_or_null(const std::optional<JsonBox>& value) { return value ? **value : Json(nullptr); }

// A confirm function set on the handler takes the place of the graphical dialog; an empty one
// falls back to it. setup_secret_prompt makes the same choice for secrets, so both kinds of dialog
// can be swapped per handler.
ConfirmationDialog confirmation_of(const ToolCall& call) {
    return call.handler->confirm ? ConfirmationDialog(call.handler->confirm) : graphical_confirmation();
}

SecretDialog setup_secret_prompt(const ToolCall& call) {
    return call.handler->prompt ? SecretDialog(call.handler->prompt) : graphical_secret_prompt();
}

// What an agent named, as a dialog shows it: no control character and no mark that hides or
// reorders text.
std::string shown(std::string_view agent_text) { return ct::base::sanitize_prompt_text(agent_text); }

// Shared by the setups that prompt for a secret. Its promise that nothing was saved holds because
// they return it before they reach save_protocol.
layer::ToolResult cancelled_result() {
    return message_error_result(pick_text("用户取消了输入，未保存。", "Input cancelled by the user; nothing was saved."));
}

// The owner's secret, or nothing when the dialog was cancelled.
boost::asio::awaitable<std::optional<SecretString>> ask_secret(const ToolCall& call, const std::string& label) {
    const SecretDialog dialog = setup_secret_prompt(call);
    co_return co_await prompt_secret(label, dialog);
}

// What one `setupProtocol` request carries besides the purpose.
struct SetupRequest {
    // A view that owns no text: the setups pass string literals such as "jwt", which outlive the
    // request. A kind built at run time would need storage that lasts until the save is done.
    std::string_view kind;
    std::string type;
    std::string name;
    Json config;
    Json secrets;  // wiped storage; dropped once the request is sent
    std::optional<std::string> description;
    std::string type_description;
    // Holds what check_credential_exists returned, not the raw `overwrite` argument, and is sent
    // to the helper as `overwrite`.
    bool replacing = false;
};

// Copies the secrets into the params rather than moving them, so for a moment they exist twice.
// That is why save_protocol has to clear both the request and the params.
Json setup_params(const SetupRequest& request) {
    Json params = ct::mcp::credential_params(request.type, request.name);
    params["kind"] = text(request.kind);
    params["config"] = request.config;
    params["secrets"] = request.secrets;
    params["description"] = setup_text_or_null(request.description);
    params["type_description"] = text(request.type_description);
    params["overwrite"] = request.replacing;
    return params;
}

// Sends the save; the secret goes with the request and no copy stays behind.
boost::asio::awaitable<Outcome> save_protocol(const ToolContext& tool, SetupRequest& request) {
    Json params = setup_params(request);
    // The params hold their own copy by now, so the request's copy can go before the wait for the
    // helper starts. A SetupRequest is therefore good for one save: a second call would send null
    // as `secrets`.
    request.secrets = nullptr;
    const std::string op = "setupProtocol";
    auto saved = co_await call_helper_decoded(tool, op, params);
    // Drops the remaining copy as soon as the answer is in, whether the save worked or failed, and
    // before the caller resumes.
    params = nullptr;
    co_return saved;
}

Json setup_credential_params(const std::string& type, const std::string& name, bool force) {
    Json params = ct::mcp::credential_params(type, name);
    // The member is left out rather than sent as false: the TOTP check passes false and sends no
    // `force`, while the AWS and token checks pass true.
    if (force)
        params["force"] = true;
    return params;
}

// The host a GitHub App's tokens are asked of, as the import dialog names it: the URL's host,
// or the text as given when it is no URL.
std::string api_host(const std::string& api_base_url) {
    const auto url = ct::net::parse_url(api_base_url);
    // A URL on host ghe.example.com with a path gives just "ghe.example.com". Text that does not
    // parse, or parses without a host, comes back whole, so the owner still sees what was given.
    return url && url->has_host ? url->host : api_base_url;
}

}  // namespace

// For type "jwt", name "ci" and `replaced` true, the English text is: Replaced JWT template
// "jwt/ci". With `typeCreated` true and `replaced` absent, it is: Credential type "jwt" did not
// exist and was created; Saved JWT template "jwt/ci". The closing full stop is left to the caller,
// which appends more text.
std::string setup_summary(const Json& answer, std::string_view zh_label, std::string_view en_label) {
    const std::string type(ct::base::json::text_member(answer, "type").value_or(""));
    const std::string name(ct::base::json::text_member(answer, "name").value_or(""));
    const auto is_true = [&answer](std::string_view member) {
        const Json* value = ct::base::json::find_member(answer, member);
        // The type is tested before get<bool>(), which throws on a value that is no boolean. A
        // missing member, the number 1 or the string "true" all count as false.
        return value != nullptr && value->is_boolean() && value->get<bool>();
    };
    std::vector<std::string> parts;
    if (is_true("typeCreated"))
        parts.push_back(pick_text("凭证类型 \"" + type + "\" 不存在，已先创建",
                                  "Credential type \"" + type + "\" did not exist and was created"));
    const std::string verb = is_true("replaced") ? pick_text("已替换", "Replaced") : pick_text("已保存", "Saved");
    parts.push_back(verb + " " + pick_text(zh_label, en_label) + " \"" + type + "/" + name + "\"");
    return ct::base::join_texts(parts, pick_text("；", "; "));
}

Result<std::string> validate_pattern(std::string_view text_in, const re2::RE2& pattern, std::string_view label) {
    // FullMatch needs the whole text to match, so extra characters before or after are refused
    // even if a pattern lacks anchors. The piece is built from data and size because a string_view
    // need not end in a null character.
    if (re2::RE2::FullMatch(re2::StringPiece(text_in.data(), text_in.size()), pattern))
        return std::string(text_in);
    return Error::invalid(pick_text(std::string(label) + " 格式不对", std::string(label) + " has an invalid format"));
}

std::string sts_host(std::string_view region) {
    std::string host = "sts." + std::string(region) + ".amazonaws.com";
    // The region "us-east-1" gives "sts.us-east-1.amazonaws.com", and "cn-north-1" gives
    // "sts.cn-north-1.amazonaws.com.cn". The region is not checked here; the AWS setup passes one
    // that has gone through validate_pattern.
    if (region.starts_with("cn-"))
        host += ".cn";
    return host;
}

// The algorithm decides where the key comes from: one starting with "HS" is a shared secret the
// owner types, and any other needs a private key file. No token is requested after the save, so
// the reply reports the save alone.
boost::asio::awaitable<ToolOutcome> credential_setup_jwt(const ToolCall& call, SetupJwtArgs args) {
    const std::string type = args.type.value_or("jwt");
    const ToolContext tool = credential_tool_context(call, args.purpose, type, args.name);
    args.name = credential_name(args.name);  // the form the helper stores
    // Runs before the owner is asked for anything, so a refused name does not cost them a typed
    // key. The name was brought to its stored form first, since the lookup has to use the name the
    // save will use.
    auto replacing = co_await check_credential_exists(tool, type, args.name, args.overwrite.value_or(false));
    if (!replacing)
        co_return finish_tool_result(replacing.error().message);
    SetupRequest request{"jwt", type, args.name, Json::object(), Json::object(), args.description,
                         pick_text("JWT 签发", "JWT signing"), *replacing};
    std::string imported_path;
    // "HS256" opens the prompt, and a key_file passed with it is not read. "RS256" with a key_file
    // goes to the import, and "RS256" without one ends in the error below.
    if (args.algorithm.size() >= 2 && args.algorithm.starts_with("HS")) {
        const std::string label =
            pick_text("请输入 JWT 签名密钥（" + shown(args.algorithm) + "）：\n\n凭证：" + shown(type) + "/" + shown(args.name),
                      "Enter the JWT signing key (" + shown(args.algorithm) + "):\n\nCredential: " + shown(type) + "/" +
                          shown(args.name));
        auto typed = co_await ask_secret(call, label);
        if (!typed)
            co_return cancelled_result();
        request.secrets["key"] = text(typed->view());
    } else if (!args.key_file) {
        co_return message_error_result(pick_text(args.algorithm + " 需要 key_file（私钥文件）。",
                                                 args.algorithm + " requires key_file (private key file)."));
    } else {
        const std::string label = type + "/" + args.name;
        const ConfirmationDialog dialog = confirmation_of(call);
        auto imported = co_await import_secret_file(*args.key_file, label, dialog);
        if (!imported)
            co_return finish_tool_result(imported.error().message);
        request.secrets["key"] = text(imported->text.view());
        imported_path = imported->path;
    }
    // A reference into the request, not a copy: what is set through it is what save_protocol
    // sends.
    Json& config = request.config;
    config["algorithm"] = text(args.algorithm);
    config["issuer"] = setup_text_or_null(args.issuer);
    config["subject"] = setup_text_or_null(args.subject);
    config["audience"] = box_or_null(args.audience);
    config["key_id"] = setup_text_or_null(args.key_id);
    config["lifetime_seconds"] = integer_or_null(args.lifetime_seconds);
    config["claims"] = box_or_null(args.claims);
    config["header"] = box_or_null(args.header);
    auto saved = co_await save_protocol(tool, request);
    if (!saved)
        co_return finish_tool_result(saved.error().message);
    const std::string summary = setup_summary(**saved, "JWT 模板", "JWT template");
    // imported_path stays empty for a typed key, so deleting a file is suggested just when one was
    // imported. The English advice starts with a space because it follows a full stop; the Chinese
    // one needs none.
    const std::string advice =
        imported_path.empty() ? std::string()
                              : pick_text("建议删除原私钥文件 " + imported_path + "。",
                                          " Consider deleting the original private key file " + imported_path + ".");
    co_return layer::text_result(pick_text(summary + "。" + advice, summary + "." + advice), false);
}

// Takes the secret by prompt, never as an argument, then shows a current code so that the owner
// can compare it with their authenticator app.
boost::asio::awaitable<ToolOutcome> credential_setup_totp(const ToolCall& call, SetupTotpArgs args) {
    const std::string type = args.type.value_or("totp");
    const ToolContext tool = credential_tool_context(call, args.purpose, type, args.name);
    args.name = credential_name(args.name);  // the form the helper stores
    auto replacing = co_await check_credential_exists(tool, type, args.name, args.overwrite.value_or(false));
    if (!replacing)
        co_return finish_tool_result(replacing.error().message);
    const std::string label = pick_text(
        "请粘贴两步验证密钥（Base32）或 otpauth:// 链接：\n\n凭证：" + shown(type) + "/" + shown(args.name),
        "Paste the two-factor key (Base32) or otpauth:// link:\n\nCredential: " + shown(type) + "/" + shown(args.name));
    auto pasted = co_await ask_secret(call, label);
    if (!pasted)
        co_return cancelled_result();
    SetupRequest request{"totp", type, args.name, Json::object(), Json::object(), args.description,
                         pick_text("两步验证（TOTP）", "Two-factor authentication (TOTP)"), *replacing};
    request.secrets["secret"] = text(pasted->view());
    // The pasted text has been copied into the request, so this copy is dropped now instead of
    // living through the save and the code request after it.
    pasted.reset();
    Json& config = request.config;
    config["issuer"] = setup_text_or_null(args.issuer);
    config["account"] = setup_text_or_null(args.account);
    config["digits"] = integer_or_null(args.digits);
    config["period"] = integer_or_null(args.period);
    config["algorithm"] = setup_text_or_null(args.algorithm);
    auto saved = co_await save_protocol(tool, request);
    if (!saved)
        co_return finish_tool_result(saved.error().message);
    const std::string summary = setup_summary(**saved, "TOTP", "TOTP");
    // The save stands whatever the code request gives.
    const std::string op = "totp";
    // Built from the same type and stored name as the save, so the code comes from the credential
    // just written.
    const Json params = setup_credential_params(type, args.name, false);
    auto code = co_await call_helper_decoded(tool, op, params, read_totp_check_reply);
    if (!code)
        co_return finish_tool_result(code.error().message);
    const std::string seconds = std::to_string(code->remaining_seconds);
    // The code leaves its secret holder as plain text here because showing it is the purpose of
    // this check, unlike the AWS and token checks, which keep what they obtain out of the reply.
    const std::string current(code->code.view());
    co_return layer::text_result(
        pick_text(summary + "。当前验证码 " + current + "（" + seconds + " 秒后刷新），可与验证器 App 对照确认。",
                  summary + ". Current code " + current + " (refreshes in " + seconds +
                      " s); compare it with your authenticator app to confirm."),
        false);
}

// Checks all arguments that can be refused here (MFA credential, region, key ID) before asking for
// the secret key, so a typing mistake surfaces before the owner has typed a long secret.
boost::asio::awaitable<ToolOutcome> credential_setup_aws(const ToolCall& call, SetupAwsArgs args) {
    // Static, so both patterns are compiled once, on the first call, and then shared by later
    // ones. This one takes two letters, an optional "-gov", a word and one digit: "us-east-1" and
    // "us-gov-west-1" pass, "us-east" does not.
    static const re2::RE2 kRegion(R"(^[a-z]{2}(-gov)?-[a-z]+-\p{Nd}$)");
    // "AKIA" plus 12 to 124 capitals or digits, so 16 to 128 characters in all. Temporary key IDs,
    // which start with "ASIA", are refused.
    static const re2::RE2 kAccessKeyId(R"(^AKIA[A-Z0-9]{12,124}$)");
    const std::string type = args.type.value_or("aws");
    const ToolContext tool = credential_tool_context(call, args.purpose, type, args.name);
    args.name = credential_name(args.name);  // the form the helper stores
    auto replacing = co_await check_credential_exists(tool, type, args.name, args.overwrite.value_or(false));
    if (!replacing)
        co_return finish_tool_result(replacing.error().message);
    // Stays null when no MFA credential is named, and is stored as null in the config.
    Json mfa_totp(nullptr);
    if (args.mfa_totp_name) {
        const std::optional<std::string> no_type;
        // Only a name is given, so the type is looked up among the TOTP kinds. Storing the
        // resolved pair, for example type "totp" with name "aws-mfa", means the saved config says
        // exactly which credential is meant.
        auto found = co_await resolve_credential_type(tool, no_type, *args.mfa_totp_name, kTotpKinds);
        if (!found)
            co_return finish_tool_result(found.error().message);
        mfa_totp = Json::object();
        mfa_totp["type"] = text(found->type);
        mfa_totp["name"] = text(found->name);
    }
    auto region = validate_pattern(args.region.value_or(std::string(kDefaultRegion)), kRegion, "region");
    if (!region)
        co_return finish_tool_result(region.error().message);
    auto key_id = validate_pattern(args.access_key_id, kAccessKeyId,
                                   pick_text("access_key_id（应为 AKIA 开头的长期密钥）",
                                             "access_key_id (must be a long-term key starting with AKIA)"));
    if (!key_id)
        co_return finish_tool_result(key_id.error().message);
    SetupRequest request{"aws", type, args.name, Json::object(), Json::object(), args.description, "AWS", *replacing};
    // An empty string counts as not given and leads to the prompt, so an empty key is not stored
    // from the argument.
    if (args.secret_access_key && !args.secret_access_key->empty()) {
        request.secrets["secret_access_key"] = *args.secret_access_key;
    } else {
        // Uses the checked region, so the host the owner reads in the prompt matches the region
        // that is saved. The key ID goes into the label without shown() because its pattern admits
        // nothing but capitals and digits.
        const std::string host = sts_host(*region);
        const std::string label = pick_text(
            "请输入 AWS secret access key：\n\n凭证：" + shown(type) + "/" + shown(args.name) + "\nAccess key ID：" +
                *key_id + "\n\n它只用于签名发往 " + host + " 的请求。",
            "Enter the AWS secret access key:\n\nCredential: " + shown(type) + "/" + shown(args.name) +
                "\nAccess key ID: " + *key_id + "\n\nIt is only used to sign requests to " + host + ".");
        auto typed = co_await ask_secret(call, label);
        if (!typed)
            co_return cancelled_result();
        request.secrets["secret_access_key"] = text(typed->view());
    }
    // Runs on both branches: the key is in the request by now, and the argument's copy should not
    // last through the save and the check.
    args.secret_access_key.reset();
    Json& config = request.config;
    config["access_key_id"] = text(*key_id);
    config["region"] = text(*region);
    config["role_arn"] = setup_text_or_null(args.role_arn);
    config["external_id"] = setup_text_or_null(args.external_id);
    config["role_session_name"] = setup_text_or_null(args.role_session_name);
    config["duration_seconds"] = integer_or_null(args.duration_seconds);
    config["mfa_serial"] = setup_text_or_null(args.mfa_serial);
    config["mfa_totp"] = std::move(mfa_totp);
    auto saved = co_await save_protocol(tool, request);
    if (!saved)
        co_return finish_tool_result(saved.error().message);
    const std::string summary = setup_summary(**saved, "AWS 凭证", "AWS credential");
    // Only the expiry is read: the temporary credentials themselves are never shown.
    const std::string op = "aws";
    const Json params = setup_credential_params(type, args.name, true);
    // Forced, so the result reflects the key just saved. The reader passed here hands back the
    // expiry alone.
    auto checked = co_await call_helper_decoded(tool, op, params, read_aws_expiration_reply);
    // A failed check becomes part of the text instead of an error result, because the credential
    // is already stored: the reply is the save summary, then either the expiry or the warning with
    // its reason.
    const std::string check =
        checked ? pick_text("已验证可以获取临时凭证（有效至 " + checked->expiration + "）",
                            "verified that temporary credentials can be obtained (valid until " + checked->expiration + ")")
                : std::string(kWarningSign) + pick_text(" 已保存，但获取临时凭证失败：" + checked.error().message,
                                                        " saved, but getting temporary credentials failed: " +
                                                            checked.error().message);
    co_return layer::text_result(pick_text(summary + "；" + check + "。", summary + "; " + check + "."), false);
}

namespace {

// Reads a verification answer into the text saying it succeeded.
using VerifiedText = std::function<Result<std::string>(const Json&)>;

// The verification of a key-file setup: a fresh token asked for and never shown; the text
// saying how it went, a failure included.
boost::asio::awaitable<std::string> verify_token(const ToolContext& tool, const std::string& type,
                                                 const std::string& name, const VerifiedText& verified) {
    const std::string op = "accessToken";
    const Json params = setup_credential_params(type, name, true);
    // The callback serves as the decoder of the answer, so each setup words its own success while
    // the failure text is shared. Returning a plain string lets the callers add either outcome to
    // the save summary without branching.
    auto answer = co_await call_helper_decoded(tool, op, params, verified);
    if (!answer)
        co_return std::string(kWarningSign) + pick_text(" 已保存，但获取 token 失败：" + answer.error().message,
                                                        " saved, but getting a token failed: " + answer.error().message);
    co_return *answer;
}

}  // namespace

boost::asio::awaitable<ToolOutcome> credential_setup_github_app(const ToolCall& call, SetupGithubAppArgs args) {
    const std::string type = args.type.value_or("github_app");
    const ToolContext tool = credential_tool_context(call, args.purpose, type, args.name);
    args.name = credential_name(args.name);  // the form the helper stores
    auto replacing = co_await check_credential_exists(tool, type, args.name, args.overwrite.value_or(false));
    if (!replacing)
        co_return finish_tool_result(replacing.error().message);
    // The App's signed key goes to whatever host the agent named: the owner sees that host.
    std::string note;
    if (args.api_base_url) {
        const std::string host = api_host(*args.api_base_url);
        // The note is for hosts other than the usual one. Without an api_base_url, or with one on
        // api.github.com, it stays empty and the dialog adds nothing.
        if (host != "api.github.com")
            note = pick_text("\n\n将向以下地址申请此 App 的 token：" + shown(host),
                             "\n\nTokens for this App will be requested from: " + shown(host));
    }
    const std::string label = type_name_key(type) + "/" + type_name_key(args.name);
    const ConfirmationDialog dialog = confirmation_of(call);
    auto imported = co_await import_secret_file(args.private_key_file, label, dialog, note);
    if (!imported)
        co_return finish_tool_result(imported.error().message);
    SetupRequest request{"github_app", type, args.name, Json::object(), Json::object(), args.description,
                         "GitHub App", *replacing};
    request.secrets["private_key"] = text(imported->text.view());
    // The key is in the request now, so the imported text is wiped before the save. Just the text
    // is wiped: `imported->path` is still needed for the closing advice.
    imported->text.wipe();
    request.config["app_id"] = text(args.app_id);
    request.config["installation_id"] = setup_text_or_null(args.installation_id);
    request.config["api_base_url"] = setup_text_or_null(args.api_base_url);
    auto saved = co_await save_protocol(tool, request);
    if (!saved)
        co_return finish_tool_result(saved.error().message);
    const std::string summary = setup_summary(**saved, "GitHub App", "GitHub App");
    // Ignores the answer's content: getting an answer at all is the proof, and nothing of the
    // token reaches the reply.
    const VerifiedText installation = [](const Json&) -> Result<std::string> {
        return pick_text("已验证可以获取 installation token", "verified that an installation token can be obtained");
    };
    const std::string verified = co_await verify_token(tool, type, args.name, installation);
    const std::string& path = imported->path;
    co_return layer::text_result(pick_text(summary + "；" + verified + "。建议删除原私钥文件 " + path + "。",
                                           summary + "; " + verified +
                                               ". Consider deleting the original private key file " + path + "."),
                                 false);
}

// Follows the GitHub App setup, with the key file stored whole as `key_json` and no host note in
// the dialog.
boost::asio::awaitable<ToolOutcome> credential_setup_google_service_account(const ToolCall& call, SetupGsaArgs args) {
    const std::string type = args.type.value_or("google_service_account");
    const ToolContext tool = credential_tool_context(call, args.purpose, type, args.name);
    args.name = credential_name(args.name);  // the form the helper stores
    auto replacing = co_await check_credential_exists(tool, type, args.name, args.overwrite.value_or(false));
    if (!replacing)
        co_return finish_tool_result(replacing.error().message);
    const std::string label = type_name_key(type) + "/" + type_name_key(args.name);
    const ConfirmationDialog dialog = confirmation_of(call);
    auto imported = co_await import_secret_file(args.key_file, label, dialog);
    if (!imported)
        co_return finish_tool_result(imported.error().message);
    SetupRequest request{"google_service_account", type, args.name, Json::object(), Json::object(), args.description,
                         pick_text("Google 服务账号", "Google service account"), *replacing};
    request.secrets["key_json"] = text(imported->text.view());
    imported->text.wipe();
    // Null when no scopes were passed, which stays distinct from an empty array for an empty list.
    request.config["scopes"] = text_list_or_null(args.scopes);
    request.config["subject"] = setup_text_or_null(args.subject);
    auto saved = co_await save_protocol(tool, request);
    if (!saved)
        co_return finish_tool_result(saved.error().message);
    const std::string summary = setup_summary(**saved, "Google 服务账号", "Google service account");
    const VerifiedText token = [](const Json& answer) -> Result<std::string> {
        // Returns the reader's error when the answer does not have the expected form; otherwise
        // the account is taken for the success text, as an empty string if there is none.
        CT_ASSIGN_OR_RETURN(const auto reply, read_token_check_reply(answer));
        const std::string account = reply.account.value_or("");
        return pick_text("已验证可以获取 token（" + account + "）", "verified that a token can be obtained (" + account + ")");
    };
    const std::string verified = co_await verify_token(tool, type, args.name, token);
    // Refers into `imported`, which must stay alive until the reply is built.
    const std::string& path = imported->path;
    co_return layer::text_result(pick_text(summary + "；" + verified + "。建议删除原密钥文件 " + path + "。",
                                           summary + "; " + verified + ". Consider deleting the original key file " +
                                               path + "."),
                                 false);
}

}  // namespace ct::mcp
