/*
 * Builds the list of tools for OAuth logins, access tokens, Google service accounts, GitHub Apps,
 * JWT templates, TOTP codes and AWS credentials. protocol_tools() makes the entries through
 * protocol_entry, which takes the tool's argument record as its template parameter. Both the JSON
 * schema and the route to the handler come from that one record, so what the agent is told to send
 * and what the handler receives change together. No handler runs here: the entries hold routes
 * made from function pointers, and nothing is kept between calls.
 */
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/groups.hpp"
#include "ct-mcp/tools/protocols/tools.hpp"

namespace ct::mcp {

namespace {

// A plain function pointer, so a lambda with captures does not fit. The record is passed by value
// because a coroutine can suspend, and its own copy then stays valid; the ToolCall is a reference
// and has to outlive the awaitable.
template <typename R>
using ProtocolBody = boost::asio::awaitable<ToolOutcome> (*)(const ToolCall&, R);

// No title, hints or output schema: only the name, the description and the record's schema.
template <typename R>
ToolEntry protocol_entry(std::string name, std::string_view zh, std::string_view en, ProtocolBody<R> body) {
    // pick_text runs while the entry is built, so the language of the description is settled at
    // that moment and not when the tool is called.
    return ToolEntry{std::move(name), ct::i18n::pick_text(zh, en), JsonBox(args_schema<R>()), std::nullopt,
                     route_for<R>(body)};
}

}  // namespace

// Tool names also appear inside other descriptions and in the expiry messages of the device login,
// which tell the agent what to call next. Renaming a tool means changing those texts too, in both
// languages.
std::vector<ToolEntry> protocol_tools() {
    std::vector<ToolEntry> tools;
    // The record is named explicitly at this and the following calls. A handler that takes another
    // record then fails to compile, as function pointers do not convert between parameter types.
    tools.push_back(protocol_entry<OauthLoginArgs>(
        "credential_oauth_login",
        "配置并完成 OAuth 2.0 授权，refresh token 加密保存，之后用 credential_access_token 获取 access token（agent 拿不到 refresh token 和 client secret）。flow：authorization_code（默认，打开浏览器，本地回调 + PKCE）、device_code（显示验证码让用户在浏览器输入）、client_credentials（机器对机器，无需用户交互）。client secret 不要通过参数传入，省略即可，会弹窗让用户输入。已存在的凭证：只传 name 即可重新授权（沿用已保存的配置）；传入新的 scopes 等参数会更新配置。",
        "Configure and complete OAuth 2.0 authorization. The refresh token is stored encrypted; afterwards use credential_access_token to get access tokens (the agent never sees the refresh token or client secret). flow: authorization_code (default; opens the browser, local callback + PKCE), device_code (shows a code for the user to enter in the browser), client_credentials (machine-to-machine, no user interaction). Do not pass the client secret as a parameter; omit it and the user will be prompted for it in a dialog. Existing credential: pass just name to re-authorize (reusing the saved configuration); passing new scopes or other parameters updates the configuration.",
        &credential_oauth_login));
    // One tool serves four credential types, and the setup descriptions below for Google, GitHub
    // and JWT send the agent here for the token. A new type that yields access tokens belongs in
    // this text as well.
    tools.push_back(protocol_entry<AccessTokenArgs>(
        "credential_access_token",
        "获取短期 access token，适用于 oauth2（自动刷新）、google_service_account、github_app（installation token）、jwt（按模板签发）。返回的 token 有效期通常为 1 小时以内；长期秘密不会返回。",
        "Get a short-lived access token for oauth2 (auto-refreshed), google_service_account, github_app (installation token), or jwt (signed from the template). Returned tokens are usually valid for at most 1 hour; long-term secrets are never returned.",
        &credential_access_token));
    tools.push_back(protocol_entry<SetupGsaArgs>(
        "credential_setup_google_service_account",
        "导入 Google 服务账号 JSON 密钥文件（内容不会进入 AI 上下文）。之后用 credential_access_token 获取 access token。",
        "Import a Google service account JSON key file (its contents never enter the AI context). Afterwards use credential_access_token to get access tokens.",
        &credential_setup_google_service_account));
    tools.push_back(protocol_entry<SetupGithubAppArgs>(
        "credential_setup_github_app",
        "设置 GitHub App（私钥从 .pem 文件导入）。之后用 credential_access_token 获取 1 小时有效的 installation token。",
        "Set up a GitHub App (private key imported from a .pem file). Afterwards use credential_access_token to get installation tokens valid for 1 hour.",
        &credential_setup_github_app));
    tools.push_back(protocol_entry<SetupJwtArgs>(
        "credential_setup_jwt",
        "设置 JWT 签发模板（如 App Store Connect API：algorithm=ES256, issuer=Issuer ID, key_id=Key ID, audience=appstoreconnect-v1）。私钥从文件导入；HS* 算法的密钥由用户在弹窗输入。之后用 credential_access_token 获取签好的短期 JWT。",
        "Set up a JWT signing template (e.g. App Store Connect API: algorithm=ES256, issuer=Issuer ID, key_id=Key ID, audience=appstoreconnect-v1). Private keys are imported from a file; for HS* algorithms the user enters the key in a dialog. Afterwards use credential_access_token to get signed short-lived JWTs.",
        &credential_setup_jwt));
    tools.push_back(protocol_entry<SetupTotpArgs>(
        "credential_setup_totp",
        "保存两步验证（TOTP）种子：用户在弹窗中粘贴 Base32 密钥或 otpauth:// 链接。之后用 credential_totp_code 获取当前验证码。",
        "Save a two-factor (TOTP) seed: the user pastes the Base32 key or otpauth:// link into a dialog. Afterwards use credential_totp_code to get the current code.",
        &credential_setup_totp));
    tools.push_back(protocol_entry<TotpCodeArgs>(
        "credential_totp_code",
        "获取 TOTP 当前验证码（以及剩余有效秒数；即将过期时附带下一个验证码）",
        "Get the current TOTP code (plus remaining seconds of validity; includes the next code when it is about to expire)",
        &credential_totp_code));
    tools.push_back(protocol_entry<SetupAwsArgs>(
        "credential_setup_aws",
        "保存 AWS 长期 access key（secret key 由用户在弹窗输入），之后用 credential_aws_credentials 通过 STS 获取临时凭证。可配置 role_arn 以 AssumeRole；可关联一个 TOTP 凭证自动完成 MFA。",
        "Save a long-term AWS access key (the user enters the secret key in a dialog); afterwards use credential_aws_credentials to get temporary credentials via STS. Optionally set role_arn to AssumeRole, and link a TOTP credential to complete MFA automatically.",
        &credential_setup_aws));
    tools.push_back(protocol_entry<AwsCredentialsArgs>(
        "credential_aws_credentials",
        "通过 STS 获取 AWS 临时凭证（AccessKeyId / SecretAccessKey / SessionToken），有缓存。使用时设置环境变量 AWS_ACCESS_KEY_ID、AWS_SECRET_ACCESS_KEY、AWS_SESSION_TOKEN、AWS_REGION。",
        "Get temporary AWS credentials (AccessKeyId / SecretAccessKey / SessionToken) via STS, with caching. To use them, set the environment variables AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION.",
        &credential_aws_credentials));
    // The entries come back in the order they were pushed, and each call builds a fresh list that
    // the caller owns.
    return tools;
}

}  // namespace ct::mcp
