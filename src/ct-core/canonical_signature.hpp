// Signatures over the canonical form of a remote document: the RFC 8785 bytes of the object
// without its top-level `sig`, signed ES256 and carried as base64url without padding.
// Failures are remote protocol error codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::core {

// A signing key held elsewhere (the helper's device key): a signature by the private half
// of `key` (an approval key {"pub":<JWK>,"alg":…}) over `message`, in the JOSE form (ES256:
// the 64 bytes r || s).
class CanonicalSigner {
  public:
    virtual ~CanonicalSigner() = default;
    virtual ct::base::Result<std::vector<std::uint8_t>> sign(const ct::base::json::Json& key,
                                                            std::span<const std::uint8_t> message) = 0;
};

// The signature text for `document` (over ct::records::canonical_signing_bytes); the signer's code on failure.
ct::base::Result<std::string> sign_canonical_document(const ct::base::json::Json& document,
                                                      const ct::base::json::Json& key, CanonicalSigner& signer);

// Checks `signature` over `document` with `key`, an approval key: "invalid_json",
// "invalid_encoding" (not strict base64url), "unsupported_algorithm" (not ES256),
// "invalid_key" (not a P-256 public JWK {kty "EC", crv "P-256", x, y}), "invalid_signature".
ct::base::Status verify_canonical_document(const ct::base::json::Json& document, std::string_view signature,
                                           const ct::base::json::Json& key);

}  // namespace ct::core
