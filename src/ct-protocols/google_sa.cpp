#include "ct-protocols/google_sa.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/http.hpp"
#include "ct-protocols/jwt.hpp"
#include "ct-protocols/options.hpp"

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
