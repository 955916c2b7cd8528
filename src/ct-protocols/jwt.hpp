// The JSON Web Signature signer shared by every token this helper mints, and the reading of
// signing keys for a JWS algorithm name.
#pragma once

#include <string_view>

#include "ct-base/crypto.hpp"
#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/signing_key.hpp"

namespace ct::protocols {

enum class JwtScheme { rsa_pkcs1, rsa_pss, ecdsa_p256, ecdsa_p384, ed25519 };

// A key read for one algorithm. It lives for one check or one signature and is never kept;
// the library clears its secret parts when it is released.
struct JwtSigningKey {
    JwtScheme scheme;
    ct::base::crypto::HashAlgorithm hash;  // unused for Ed25519, which hashes by itself
    ct::base::crypto::PrivateKey key;
};

// Reads `key_text` (as given, not trimmed) for RS256/384/512, PS256/384/512, ES256, ES384 or
// EdDSA. Fails with "Private key type (unknown) does not match algorithm {}" for any other
// name and with "Unable to parse private key (PEM format required)" for a key that is not
// usable for the name.
ct::base::Result<JwtSigningKey> parse_signing_key(std::string_view algorithm, std::string_view key_text);

// A copy of the key text when it is usable for the algorithm: an "HS" algorithm needs 16
// UTF-16 units or more (no parsing), the others a key that parse_signing_key reads.
ct::base::Result<ct::base::SecretString> check_signing_key(std::string_view algorithm, std::string_view key_text);

// The compact JWS of `claims`: the header is `extra_header` (an object; anything else counts
// as empty) with "alg" and "typ":"JWT" set over any members of those names, both objects
// written compact with sorted keys. HS256/384/512 use the key text's UTF-8 bytes as the HMAC
// key, with no minimum length.
ct::base::Result<ct::base::SecretString> sign_jwt(std::string_view algorithm, std::string_view key_text,
                                                  const ct::base::json::Json& claims,
                                                  const ct::base::json::Json& extra_header);

}  // namespace ct::protocols
