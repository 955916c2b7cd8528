// Signatures over the canonical form of a remote document: the RFC 8785 bytes of the object
// without its top-level `sig`, signed by one of this device's keys and carried as base64url
// without padding. Failures are remote protocol error codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/device.hpp"
#include "ct-records/enums.hpp"

namespace ct::core {

// A signing key of this device held elsewhere (the TPM, or the owner's agent): the raw
// signature of `message` under `algorithm` (ES256: the 64 bytes r || s; RS256: 256 bytes), or
// the key's code ("invalid_key", "key_unavailable", "unsupported_algorithm",
// "key_operation_failed").
class CanonicalSigner {
  public:
    virtual ~CanonicalSigner() = default;
    virtual ct::base::Result<std::vector<std::uint8_t>> sign(ct::records::SignatureAlgorithm algorithm,
                                                            std::span<const std::uint8_t> message) = 0;
};

// The one signing routine behind every signed record, given the record's signing input as
// it was made: a failed input is "invalid_json" (its reason is not told) and the signer is not
// asked; else the signer signs the input and the raw signature comes back as base64url without
// padding. The signer's code passes through unchanged; an ES256 signature of any length but
// 64 bytes is our own fault, "key_operation_failed", and gives no text.
ct::base::Result<std::string> sign_signing_input(const ct::base::Result<std::string>& signing_input,
                                                 ct::records::SignatureAlgorithm algorithm, CanonicalSigner& signer);

// The signature text of any JSON object (over ct::records::canonical_signing_bytes);
// "invalid_json" before the signer is asked when the object has no canonical form.
ct::base::Result<std::string> sign_canonical_document(const ct::base::json::Json& document,
                                                      ct::records::SignatureAlgorithm algorithm,
                                                      CanonicalSigner& signer);

// Checks `signature` over `document` with `key`, an approval key {"pub":<JWK>,"alg":…}, through
// ct::records::verify_signed_record: "invalid_json", "invalid_key" (also for a key that does
// not read as an approval key), "invalid_encoding", "invalid_signature".
ct::base::Status verify_canonical_document(const ct::base::json::Json& document, std::string_view signature,
                                           const ct::base::json::Json& key);

// Checks `signature` over a revocation proof (its canonical text without a top-level `sig`)
// with the revoking device's key, by the key's own algorithm: RS256 for an RSA key, ES256
// otherwise. "invalid_json", "invalid_encoding", "invalid_key", "invalid_signature".
ct::base::Status verify_detached_signature(const ct::records::DeviceDeleteProof& proof, std::string_view signature,
                                           const ct::records::PublicJwk& jwk);

}  // namespace ct::core
