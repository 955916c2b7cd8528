#include "ct-protocols/github_app.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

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
