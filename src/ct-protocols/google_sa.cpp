#include "ct-protocols/google_sa.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"
#include "ct-base/text_join.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/http.hpp"
#include "ct-protocols/jwt.hpp"
#include "ct-protocols/oauth2.hpp"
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

Result<CheckedCredential<SaConfig>> validate_service_account_credential(const Json& config, const Json& secrets) {
    CheckedCredential<SaConfig> out;
    SaConfig& c = out.config;

    auto key_json = secret_string_option(find_member(secrets, "key_json"),
                                         pick_text("服务账号密钥文件", "Service account key file"), 20000);
    if (!key_json)
        return std::move(key_json).error();
    // The parsed key file holds the private key: its texts live in wiping storage.
    auto doc = ct::base::json::parse(key_json->view());
    if (!doc)
        return Error::invalid(pick_text("服务账号密钥文件不是合法 JSON", "Service account key file is not valid JSON"));
    const Json& key_file = doc->root();
    if (ct::base::json::text_member(key_file, "type") != std::optional<std::string_view>("service_account"))
        return Error::invalid(pick_text("密钥文件的 type 不是 \"service_account\"",
                                        "The key file's type is not \"service_account\""));

    auto private_key = secret_string_option(find_member(key_file, "private_key"), "private_key", 10000);
    if (!private_key)
        return std::move(private_key).error();
    auto usable = check_signing_key("RS256", private_key->view());
    if (!usable)
        return std::move(usable).error();

    auto scopes = string_list_option(find_member(config, "scopes"), "scopes", 50);
    if (!scopes)
        return std::move(scopes).error();
    c.scopes = std::move(*scopes);

    const auto token_uri = ct::base::json::text_member(key_file, "token_uri");
    auto endpoint = check_endpoint_url(token_uri ? *token_uri : kGoogleTokenEndpoint, "token_uri");
    if (!endpoint)
        return std::move(endpoint).error();
    c.token_uri = std::move(*endpoint);

    auto email = string_option_max_chars(find_member(key_file, "client_email"), "client_email", 300);
    if (!email)
        return std::move(email).error();
    c.client_email = std::move(*email);

    auto project = optional_string_option(find_member(key_file, "project_id"), "project_id", 200);
    if (!project)
        return std::move(project).error();
    c.project_id = std::move(*project);

    if (c.scopes.empty())
        c.scopes.emplace_back(kGoogleCloudPlatformScope);

    auto subject = optional_string_option(find_member(config, "subject"), "subject", 300);
    if (!subject)
        return std::move(subject).error();
    c.subject = std::move(*subject);

    auto key_id = optional_string_option(find_member(key_file, "private_key_id"), "private_key_id", 200);
    if (!key_id)
        return std::move(key_id).error();

    out.secrets.emplace("private_key", std::move(*private_key));
    out.secrets.emplace("private_key_id", SecretString(key_id->value_or(std::string())));
    return out;
}

}  // namespace ct::protocols

namespace ct::protocols {

namespace {

constexpr std::int64_t kServiceAccountFreshnessMargin = 60000;
constexpr std::int64_t kAssertionLifetimeSeconds = 3600;
constexpr std::int64_t kDefaultTokenLifetimeSeconds = 3600;
constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

std::string joined(const std::vector<std::string>& items) { return ct::base::join_texts(items, " "); }

}  // namespace

std::string scope_key(std::vector<std::string> scopes) {
    std::sort(scopes.begin(), scopes.end());
    scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
    return joined(scopes);
}

ct::base::json::JsonBox service_account_token_answer(const SaCachedToken& token, const std::string& key,
                                                     const SaConfig& config) {
    Json answer = Json::object();
    answer["access_token"] = ct::vault::fields::json_text(token.access_token.view());
    answer["token_type"] = "Bearer";
    answer["expires_at"] = expiry_json(token.expires_at);
    answer["scope"] = ct::vault::fields::json_text(key);
    answer["account"] = ct::vault::fields::json_text(config.subject ? *config.subject : config.client_email);
    return ct::base::json::JsonBox(std::move(answer));
}

boost::asio::awaitable<Result<ct::base::json::JsonBox>> service_account_access_token(
    const ProtocolEnv& env, const ct::vault::Vault& vault, const std::string& type, const std::string& name,
    const std::vector<std::string>& scopes, bool force, const BlockingStep& blocking) {
    const auto read = [&] { return ct::vault::get_credential(vault, type, name); };
    CT_CO_ASSIGN_OR_RETURN(const auto found, co_await vault_step(blocking, LaneWork::read, read));
    const ct::vault::CredentialRecord& record = found.record;
    if (record.kind.value_or(ct::vault::Kind::static_) != ct::vault::Kind::google_service_account) {
        const std::string pair = quoted_credential(type, name);
        co_return Error::invalid(
            pick_text(pair + " 不是 Google 服务账号凭证", pair + " is not a Google service account credential"));
    }
    const Error corrupted = Error::invalid(pick_text("服务账号配置已损坏", "Service account configuration is corrupted"));
    if (!record.config)
        co_return corrupted;
    auto read_config = read_sa_config(record.config->get());
    if (!read_config)
        co_return corrupted;
    const SaConfig config = std::move(*read_config);

    std::vector<std::string> refused;
    for (const std::string& scope : scopes)
        if (std::find(config.scopes.begin(), config.scopes.end(), scope) == config.scopes.end())
            refused.push_back(scope);
    if (!refused.empty()) {
        const std::string list = joined(refused);
        const std::string allowed = joined(config.scopes);
        co_return Error::invalid(pick_text("请求的 scope 不在该凭证允许的范围内：" + list + "（允许：" + allowed + "）",
                                           "Requested scopes are not allowed for this credential: " + list +
                                               " (allowed: " + allowed + ")"));
    }
    const std::string key = scope_key(scopes.empty() ? config.scopes : scopes);
    const TokenWriteTarget target{type, name, record.generation};

    if (!force) {
        const auto cached = read_sa_tokens_leniently(record.state ? &record.state->get() : nullptr);
        if (const auto it = cached.find(key);
            it != cached.end() && is_token_fresh(env.clock, it->second.expires_at, kServiceAccountFreshnessMargin))
            co_return service_account_token_answer(it->second, key, config);
    }

    const std::int64_t now = ct::base::unix_now_secs(env.clock);
    Json claims = Json::object();
    claims["iss"] = ct::vault::fields::json_text(config.client_email);
    claims["scope"] = ct::vault::fields::json_text(key);
    claims["aud"] = ct::vault::fields::json_text(config.token_uri);
    claims["iat"] = now;
    claims["exp"] = now + kAssertionLifetimeSeconds;
    if (config.subject)
        claims["sub"] = ct::vault::fields::json_text(*config.subject);
    Json header = Json::object();
    if (const SecretString* key_id = find_secret_field(record, "private_key_id"); key_id && !key_id->empty())
        header["kid"] = ct::vault::fields::json_text(key_id->view());
    const SecretString* private_key = find_secret_field(record, "private_key");
    CT_CO_ASSIGN_OR_RETURN(const auto assertion,
                           sign_jwt("RS256", private_key ? private_key->view() : std::string_view(), claims, header));

    const std::vector<ct::net::FormField> form = {{"grant_type", kJwtBearerGrant}, {"assertion", assertion.view()}};
    const std::vector<ct::net::HeaderField> no_headers;
    CT_CO_ASSIGN_OR_RETURN(const auto response, co_await post_form(env, config.token_uri, form, no_headers));
    const Json& body = response_json_object(response);
    const Json* access_token = find_member(body, "access_token");
    if (response.status >= 300 || !access_token || !access_token->is_string())
        co_return Error::other(token_error_message(url_host(config.token_uri), response));
    CT_CO_ASSIGN_OR_RETURN(
        const auto expires_at,
        expires_at_from_expires_in(env.clock, find_member(body, "expires_in"), kDefaultTokenLifetimeSeconds));

    const auto& token_text = access_token->get_ref<const ct::base::json::String&>();
    const SaCachedToken token{SecretString(std::string_view(token_text.data(), token_text.size())), *expires_at};
    const auto store = [&] { return store_service_account_token(vault, env.clock, target, key, token); };
    CT_CO_TRY(co_await vault_step(blocking, LaneWork::write, store));
    co_return service_account_token_answer(token, key, config);
}

}  // namespace ct::protocols
