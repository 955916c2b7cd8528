// The key and signature checks of the remote records: a peer's public keys as they arrive in
// its device record, and every signature a peer sends, are checked here and nowhere else.
// Pure functions over the given bytes: they never throw, hold no key handle beyond the call,
// and answer with exactly one remote protocol code.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ct-base/ec_p256.hpp"
#include "ct-base/result.hpp"
#include "ct-base/rsa.hpp"
#include "ct-records/device.hpp"

namespace ct::records {

// "invalid_key" when the extras hold a private member (d, p, q, dp, dq, qi, oth or k).
Status check_jwk_has_no_private_members(const PublicJwk& jwk);

// The 65-byte point 0x04 || x || y of a P-256 key. In this order: a private member, `kty` not
// exactly "EC", `crv` not exactly "P-256" or `x` missing → "invalid_key"; `x` not base64url
// without padding → "invalid_encoding"; `y` missing → "invalid_key"; `y` not base64url →
// "invalid_encoding"; a coordinate not 32 bytes or a point off the curve → "invalid_key".
// Members an EC key does not use (`n`, `e`) are not looked at.
Result<ct::base::crypto::P256Point> jwk_to_p256_point(const PublicJwk& jwk);

// The RSA key of a JWK, with the codes in this order: a private member, `kty` not exactly
// "RSA" or `n` missing → "invalid_key"; `n` undecodable → "invalid_encoding"; `e` missing →
// "invalid_key"; `e` undecodable → "invalid_encoding"; numbers outside the accepted shape (a
// 256-byte modulus with its top bit set, an exponent of 1 to 4 bytes without a leading zero
// byte) → "invalid_key".
Result<ct::base::crypto::RsaPublicKey> jwk_to_rsa_public_key(const PublicJwk& jwk);

// A signature over `message`: ES256 (a 64-byte r || s) or RS256 (PKCS#1 v1.5, 256 bytes). The
// key's codes as above; a signature of the wrong length or range, or one that does not verify,
// is "invalid_signature".
Status verify_jwk_signature(SignatureAlgorithm algorithm, const PublicJwk& jwk, std::span<const std::uint8_t> message,
                            std::span<const std::uint8_t> signature);

// A signed record's `sig` text over its signing input (record_signing_input, whose failure is
// the caller's "invalid_json"): a text that is not base64url without padding is
// "invalid_encoding"; then verify_jwk_signature with the key's own `alg`.
Status verify_signed_record(std::string_view signing_input, std::string_view sig, const ApprovalKey& key);

// The key of the device's identity signatures: `dk_pub` when `dk_sig` is absent, else
// `dk_sig`.`pub`; `dk_sig` null → "invalid_key", `dk_sig` declared "RS256" →
// "unsupported_algorithm"; the key must load as a P-256 point (its codes).
Result<PublicJwk> device_signing_jwk(const DeviceRecord& device);

// An identity signature of the device (envelopes, pairing messages, relay challenges):
// device_signing_jwk, then verify_jwk_signature with "ES256".
Status verify_device_signature(const DeviceRecord& device, std::span<const std::uint8_t> message,
                               std::span<const std::uint8_t> signature);

}  // namespace ct::records
