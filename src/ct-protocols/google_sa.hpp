// Credentials of kind google_service_account: the setup check that reads a key file once,
// keeps what token requests need and stores the key and its id as secret fields (the key file
// itself is never stored); and the engine's flow, which exchanges a signed assertion for an
// access token per set of scopes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-protocols/blocking_step.hpp"
#include "ct-protocols/env.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {

inline constexpr std::string_view kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// Reads config `scopes` and `subject` and the secret `key_json`; gives an SaConfig and
// {private_key, private_key_id} ("" when the key file has no id).
ct::base::Result<CheckedCredential<SaConfig>> validate_service_account_credential(const Json& config,
                                                                                 const Json& secrets);

// The cache key of a set of scopes: sorted by bytes, duplicates removed, joined by spaces.
std::string scope_key(std::vector<std::string> scopes);

// access_token, token_type "Bearer", expires_at, scope (the scope key) and account (the
// subject when set, else the client e-mail).
ct::base::json::JsonBox service_account_token_answer(const SaCachedToken& token, const std::string& key,
                                                     const SaConfig& config);

// The engine's google_service_account flow: the requested scopes (or the credential's own) must
// all be allowed; a cached token for that scope set serves while more than a minute of it
// remains (unless `force`); else an RS256 assertion is exchanged at the token endpoint and
// the token written back.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> service_account_access_token(
    const ProtocolEnv& env, const ct::vault::Vault& vault, const std::string& type, const std::string& name,
    const std::vector<std::string>& scopes, bool force, const BlockingStep& blocking);

}  // namespace ct::protocols
