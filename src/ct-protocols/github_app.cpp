#include "ct-protocols/github_app.hpp"

#include <re2/re2.h>

#include "ct-base/result.hpp"
#include "ct-base/text_join.hpp"
#include "ct-base/time.hpp"

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-protocols/http.hpp"
#include "ct-protocols/jwt.hpp"
#include "ct-protocols/options.hpp"
#include "ct-protocols/token_store.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/record_fields.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::find_member;
using ct::i18n::pick_text;

namespace {

// A member as text: a JSON string as it stands, any other value as its compact JSON text.
std::string as_text(const Json& value) {
    if (value.is_string())
        return ct::base::json::to_std(value.get_ref<const ct::base::json::String&>());
    return ct::base::json::to_std(ct::base::json::write_compact(value));
}

// A numeric App ID (any Unicode decimal digits) or a Client ID beginning with "Iv".
const re2::RE2& app_id_pattern() {
    static const re2::RE2 pattern("^(\\p{Nd}+|Iv[0-9A-Za-z.]+)$");
    return pattern;
}

}  // namespace

Result<CheckedCredential<GitHubAppConfig>> validate_github_app_credential(const Json& config, const Json& secrets) {
    CheckedCredential<GitHubAppConfig> out;
    GitHubAppConfig& c = out.config;

    const Json* app_id = find_member(config, "app_id");
    c.app_id = app_id ? as_text(*app_id) : std::string();
    if (!re2::RE2::FullMatch(c.app_id, app_id_pattern()))
        return Error::invalid(pick_text("app_id 应为数字 App ID 或 Client ID（Iv 开头）",
                                        "app_id must be a numeric App ID or a Client ID (starting with Iv)"));

    const Json* installation = find_member(config, "installation_id");
    if (installation && !installation->is_null()) {
        std::string text = as_text(*installation);
        if (!text.empty() || !installation->is_string()) {
            for (const char ch : text)
                if (ch < '0' || ch > '9')
                    return Error::invalid(pick_text("installation_id 必须是数字", "installation_id must be numeric"));
            c.installation_id = std::move(text);
        }
    }

    const auto base = ct::base::json::text_member(config, "api_base_url");
    auto endpoint = check_endpoint_url(base ? *base : kGitHubApiBase, "api_base_url");
    if (!endpoint)
        return std::move(endpoint).error();
    c.api_base_url = std::move(*endpoint);
    while (!c.api_base_url.empty() && c.api_base_url.back() == '/')
        c.api_base_url.pop_back();

    auto key = secret_string_option(find_member(secrets, "private_key"), "private_key", 10000);
    if (!key)
        return std::move(key).error();
    auto usable = check_signing_key("RS256", key->view());
    if (!usable)
        return std::move(usable).error();
    out.secrets.emplace("private_key", std::move(*key));
    return out;
}

std::vector<SecretField> github_api_headers(std::string_view token) {
    SecretString authorization("Bearer ");
    authorization.append(token);
    std::vector<SecretField> headers;
    headers.emplace_back("Accept", SecretString("application/vnd.github+json"));
    headers.emplace_back("Authorization", std::move(authorization));
    headers.emplace_back("X-GitHub-Api-Version", SecretString("2022-11-28"));
    return headers;
}

}  // namespace ct::protocols

namespace ct::protocols {

namespace {

constexpr std::int64_t kGitHubFreshnessMargin = 300000;
constexpr std::int64_t kAppJwtBackdateSeconds = 60;
constexpr std::int64_t kAppJwtLifetimeSeconds = 600;
constexpr std::int64_t kDefaultInstallationTokenMillis = 3600000;


// The installation id of a list of exactly one installation, else the message naming them.
Result<std::string> only_installation(const Json& installations) {
    if (installations.size() == 1) {
        const Json* id = find_member(installations[0], "id");
        return id ? ct::base::json::to_std(ct::base::json::write_compact(*id)) : std::string();
    }
    const std::vector<std::string> described = describe_installations(installations);
    const std::string count = std::to_string(installations.size());
    const std::string list_zh = described.empty() ? "无" : ct::base::join_texts(described, "、");
    const std::string list_en = described.empty() ? "none" : ct::base::join_texts(described, ", ");
    return Error::invalid(pick_text("该 App 有 " + count + " 个 installation：" + list_zh +
                                        "。请重新设置并指定 installation_id。",
                                    "This App has " + count + " installation(s): " + list_en +
                                        ". Set it up again and specify installation_id."));
}

}  // namespace

ct::base::json::JsonBox github_token_answer(const GitHubCachedToken& token, const GitHubAppConfig& config) {
    Json answer = Json::object();
    answer["access_token"] = ct::vault::fields::json_text(token.token.view());
    answer["token_type"] = "token";
    answer["expires_at"] = expiry_json(token.expires_at);
    answer["permissions"] = token.permissions ? **token.permissions : Json();
    answer["repository_selection"] = token.repository_selection ? **token.repository_selection : Json();
    answer["api_base_url"] = ct::vault::fields::json_text(config.api_base_url);
    return ct::base::json::JsonBox(std::move(answer));
}

std::vector<std::string> describe_installations(const Json& installations) {
    std::vector<std::string> out;
    if (!installations.is_array())
        return out;
    for (const Json& installation : installations) {
        const Json* id = find_member(installation, "id");
        const std::string id_text = id ? ct::base::json::to_std(ct::base::json::write_compact(*id)) : std::string();
        const Json* account = find_member(installation, "account");
        const auto login = account ? ct::base::json::text_member(*account, "login") : std::nullopt;
        const std::string login_text = login ? std::string(*login) : "?";
        out.push_back(pick_text(id_text + "（" + login_text + "）", id_text + " (" + login_text + ")"));
    }
    return out;
}

boost::asio::awaitable<Result<ct::base::json::JsonBox>> github_app_access_token(
    const ProtocolEnv& env, const ct::vault::Vault& vault, const std::string& type, const std::string& name,
    const std::vector<std::string>& repositories, const std::optional<ct::base::json::JsonBox>& permissions,
    bool force, const BlockingStep& blocking) {
    const auto read = [&] { return ct::vault::get_credential(vault, type, name); };
    CT_CO_ASSIGN_OR_RETURN(const auto found, co_await vault_step(blocking, LaneWork::read, read));
    const ct::vault::CredentialRecord& record = found.record;
    if (record.kind.value_or(ct::vault::Kind::static_) != ct::vault::Kind::github_app) {
        const std::string pair = quoted_credential(type, name);
        co_return Error::invalid(pick_text(pair + " 不是 GitHub App 凭证", pair + " is not a GitHub App credential"));
    }
    const Error corrupted = Error::invalid(pick_text("GitHub App 配置已损坏", "GitHub App configuration is corrupted"));
    if (!record.config)
        co_return corrupted;
    auto read_config = read_github_app_config(record.config->get());
    if (!read_config)
        co_return corrupted;
    const GitHubAppConfig config = std::move(*read_config);
    if (permissions && !(*permissions)->is_object())
        co_return Error::invalid(pick_text("permissions 必须是对象，如 {\"contents\": \"read\"}",
                                           "permissions must be an object, e.g. {\"contents\": \"read\"}"));
    const bool custom = permissions || !repositories.empty();
    const TokenWriteTarget target{type, name, record.generation};

    if (!custom && !force) {
        const auto cached = read_github_token_leniently(record.state ? &record.state->get() : nullptr);
        if (cached && is_token_fresh(env.clock, cached->expires_at, kGitHubFreshnessMargin))
            co_return github_token_answer(*cached, config);
    }

    const std::int64_t now = ct::base::unix_now_secs(env.clock);
    Json claims = Json::object();
    claims["iat"] = now - kAppJwtBackdateSeconds;
    claims["exp"] = now - kAppJwtBackdateSeconds + kAppJwtLifetimeSeconds;
    claims["iss"] = ct::vault::fields::json_text(config.app_id);
    const SecretString* private_key = find_secret_field(record, "private_key");
    CT_CO_ASSIGN_OR_RETURN(
        const auto app_jwt,
        sign_jwt("RS256", private_key ? private_key->view() : std::string_view(), claims, Json::object()));
    const std::vector<SecretField> api_headers = github_api_headers(app_jwt.view());
    const std::string host = url_host(config.api_base_url);

    std::string installation_id;
    if (config.installation_id) {
        installation_id = *config.installation_id;
    } else {
        const std::string list_url = config.api_base_url + "/app/installations";
        const std::vector<ct::net::HeaderField> headers = secret_field_views(api_headers);
        const std::optional<std::span<const std::uint8_t>> no_body;
        CT_CO_ASSIGN_OR_RETURN(const auto listed,
                               co_await send_protocol_request(env, ProtocolMethod::get, list_url, headers, no_body));
        if (listed.status >= 300 || !listed.json->is_array())
            co_return Error::other(token_error_message(host, listed));
        CT_CO_ASSIGN_OR_RETURN(installation_id, only_installation(*listed.json));
    }

    Json request_body = Json::object();
    if (permissions)
        request_body["permissions"] = **permissions;
    if (!repositories.empty()) {
        Json list = Json::array();
        for (const std::string& repository : repositories)
            list.push_back(ct::vault::fields::json_text(repository));
        request_body["repositories"] = std::move(list);
    }
    const ct::base::SecretString body_text(ct::base::json::to_std(ct::base::json::write_compact(request_body)));
    const std::span<const std::uint8_t> body_bytes(reinterpret_cast<const std::uint8_t*>(body_text.data()),
                                                   body_text.size());
    const std::optional<std::span<const std::uint8_t>> body = body_bytes;
    std::vector<ct::net::HeaderField> token_headers = secret_field_views(api_headers);
    token_headers.emplace_back("Content-Type", "application/json");
    const std::string token_url = config.api_base_url + "/app/installations/" + installation_id + "/access_tokens";
    CT_CO_ASSIGN_OR_RETURN(const auto response,
                           co_await send_protocol_request(env, ProtocolMethod::post, token_url, token_headers, body));
    const Json& answer = response_json_object(response);
    const Json* token_value = find_member(answer, "token");
    if (response.status >= 300 || !token_value || !token_value->is_string())
        co_return Error::other(token_error_message(host, response));

    std::optional<std::int64_t> expires_at;
    if (const auto text = ct::base::json::text_member(answer, "expires_at"))
        expires_at = ct::base::parse_rfc3339_millis(*text);
    if (!expires_at) {
        std::int64_t later = 0;
        if (!__builtin_add_overflow(now_millis(env.clock), kDefaultInstallationTokenMillis, &later))
            expires_at = later;
    }
    if (!expires_at || !datetime_from_millis(*expires_at))
        co_return Error::invalid(pick_text("token 响应的 expires_at 无效", "Token response expires_at is invalid"));

    const auto& token_text = token_value->get_ref<const ct::base::json::String&>();
    GitHubCachedToken token;
    token.token = SecretString(std::string_view(token_text.data(), token_text.size()));
    token.expires_at = *expires_at;
    if (const Json* granted = find_member(answer, "permissions"))
        token.permissions = ct::base::json::JsonBox(*granted);
    if (const Json* selection = find_member(answer, "repository_selection"))
        token.repository_selection = ct::base::json::JsonBox(*selection);
    if (!custom) {
        const auto store = [&] { return store_github_token(vault, env.clock, target, token, installation_id); };
        CT_CO_TRY(co_await vault_step(blocking, LaneWork::write, store));
    }
    co_return github_token_answer(token, config);
}

}  // namespace ct::protocols
