// Credentials of kind github_app: the setup check of the App's identifier, installation and
// private key, the headers every request of the token engine to the GitHub API carries, and
// the engine's flow, which exchanges an App JWT for an installation token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-protocols/env.hpp"
#include "ct-base/secret.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {

inline constexpr std::string_view kGitHubApiBase = "https://api.github.com";

ct::base::Result<CheckedCredential<GitHubAppConfig>> validate_github_app_credential(const Json& config,
                                                                                   const Json& secrets);

// Accept, Authorization ("Bearer " + token) and X-GitHub-Api-Version, in this order.
std::vector<SecretField> github_api_headers(std::string_view token);

// access_token, token_type "token", expires_at, permissions and repository_selection (null when
// absent) and api_base_url.
ct::base::json::JsonBox github_token_answer(const GitHubCachedToken& token, const GitHubAppConfig& config);

// One text per installation of a list GitHub answered: "id (login)", the id as JSON text ("" when
// absent) and "?" for a login that is not a text.
std::vector<std::string> describe_installations(const Json& installations);

// The engine's github_app flow. A request with permissions (which must be an object) or
// repositories is custom: it neither reads nor writes the cached token. Otherwise the cached
// token serves while more than five minutes of it remain (unless `force`). Without a configured
// installation the App's only installation is used (and stored); several or none fail.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> github_app_access_token(
    const ProtocolEnv& env, const ct::vault::Vault& vault, const std::string& type, const std::string& name,
    const std::vector<std::string>& repositories, const std::optional<ct::base::json::JsonBox>& permissions,
    bool force, const BlockingStep& blocking);

}  // namespace ct::protocols
