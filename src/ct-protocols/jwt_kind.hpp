// Credentials of kind jwt: the setup check that turns the owner's config and key into a
// JwtConfig and the secret field "key", and the minting of their tokens.
#pragma once

#include <string_view>

#include "ct-base/clock.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {

// The ten algorithm names a jwt credential may choose, in the order its messages list them.
inline constexpr std::string_view kJwtAlgorithms[] = {"RS256", "RS384", "RS512", "PS256", "ES256",
                                                      "ES384", "EdDSA", "HS256", "HS384", "HS512"};

ct::base::Result<CheckedCredential<JwtConfig>> validate_jwt_credential(const Json& config, const Json& secrets);

// A token minted now from a stored jwt credential (read only; nothing is cached): the stored
// claims with iat, exp and the configured iss, sub and aud, the stored header with kid.
// Answers access_token, token_type "Bearer" and expires_at (the instant exp).
ct::base::Result<ct::base::json::JsonBox> mint_jwt(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                                   std::string_view type, std::string_view name);

}  // namespace ct::protocols
