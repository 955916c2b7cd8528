// Credentials of kind github_app: the setup check of the App's identifier, installation and
// private key, and the headers every request of the token engine to the GitHub API carries.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-protocols/records.hpp"

namespace ct::protocols {

inline constexpr std::string_view kGitHubApiBase = "https://api.github.com";

ct::base::Result<CheckedCredential<GitHubAppConfig>> validate_github_app_credential(const Json& config,
                                                                                   const Json& secrets);

// Accept, Authorization ("Bearer " + token) and X-GitHub-Api-Version, in this order.
std::vector<SecretField> github_api_headers(std::string_view token);

}  // namespace ct::protocols
