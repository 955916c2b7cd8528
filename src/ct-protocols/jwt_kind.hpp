// Credentials of kind jwt: the setup check that turns the owner's config and key into a
// JwtConfig and the secret field "key".
#pragma once

#include "ct-base/result.hpp"
#include "ct-protocols/records.hpp"

namespace ct::protocols {

// The ten algorithm names a jwt credential may choose, in the order its messages list them.
inline constexpr std::string_view kJwtAlgorithms[] = {"RS256", "RS384", "RS512", "PS256", "ES256",
                                                      "ES384", "EdDSA", "HS256", "HS384", "HS512"};

ct::base::Result<CheckedCredential<JwtConfig>> validate_jwt_credential(const Json& config, const Json& secrets);

}  // namespace ct::protocols
