// The key and signature checks of the remote records: a peer's public keys as they arrive in
// its device record, and every signature a peer sends, are checked here and nowhere else.
// Pure functions over the given bytes: they never throw, hold no key handle beyond the call,
// and answer with exactly one remote protocol code.
#pragma once

#include <cstdint>
#include <optional>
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

// Whether two JWKs are the same key text: `kty`, `crv`, `x`, `y`, `n` and `e` each without a
// text in both or with the same text in both (a null member has no text), and the same extra
// members with the same values (1 and 1.0 differ).
bool public_jwk_equal(const PublicJwk& a, const PublicJwk& b);

// This device's identity key as the checks see it: its public JWK, and its separate signing
// key's JWK or none. Each may fail with the key's own code.
class LocalIdentityKey {
  public:
    virtual ~LocalIdentityKey() = default;
    virtual Result<PublicJwk> public_jwk() const = 0;
    virtual Result<std::optional<PublicJwk>> signing_jwk() const = 0;
};

// Whether the local identity key is the one the device's own record announces: the record's
// signing key must load (device_signing_jwk's codes), the key's public JWK must equal
// `dk_pub`, and it must have a separate signing key equal to `dk_sig`.`pub` exactly when the
// record has `dk_sig`; otherwise "wrong_sender". The key's codes pass through.
Status check_signer_matches_device_key(const DeviceRecord& device, const LocalIdentityKey& local);

// Whether a device's key set is coherent, first failure deciding:
//   1. `dk_pub` loads as a P-256 point and device_signing_jwk succeeds (their codes);
//   2. `ak_q`, when present, loads as its `alg` says (RS256 as RSA, else P-256; their codes)
//      and is neither `dk_pub` nor the signing key ("identity_cannot_approve");
//   3. `caps` holds "approve_quick" exactly when `ak_q` is present
//      ("invalid_device_capabilities");
//   4. and 5. the same for `ak_s` and "approve_strong";
//   6. `ak_q` and `ak_s` are not the same key ("approval_keys_not_distinct").
Status check_device_approval_keys(const DeviceRecord& device);

// The device's approval key for a level: the first entry of `caps` that is the level's
// capability decides; none is "unsupported_authority", and the level's key (`ak_q` or
// `ak_s`) absent is "invalid_key". The key itself is not checked here: the caller verifies
// with its own `alg`.
Result<ApprovalKey> device_approval_key(const DeviceRecord& device, ApprovalLevel level);

}  // namespace ct::records
