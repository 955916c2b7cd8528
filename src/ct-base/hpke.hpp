// HPKE (RFC 9180) in base mode with one suite: DHKEM(P-256, HKDF-SHA256), HKDF-SHA256 and
// AES-128-GCM. OpenSSL 3.0 has no HPKE, so it is composed here from its primitives. The
// ephemeral key and `info` are parameters and the recipient's Diffie-Hellman step is a
// callback: a device key that never shows its scalar can open, and the published test
// vectors can be replayed. Every intermediate secret lives in wiping memory.
//
// Codes: a sequence number at its end is "payload_too_large", a tag that does not verify (or
// any other cipher failure) "decryption_failed", a key the cipher refuses or a scalar out of
// range "invalid_key"; the DH callback's own code passes through.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ct-base/ec_p256.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::base::crypto {

// "KEM" || kem_id 0x0010.
inline constexpr std::array<std::uint8_t, 5> kHpkeKemSuiteId = {'K', 'E', 'M', 0x00, 0x10};
// "HPKE" || kem_id 0x0010 || kdf_id 0x0001 || aead_id 0x0001.
inline constexpr std::array<std::uint8_t, 10> kHpkeSuiteId = {'H', 'P', 'K', 'E', 0x00, 0x10, 0x00, 0x01, 0x00, 0x01};

inline constexpr std::size_t kHpkeSecretSize = 32;  // Nsecret and Nh of the suite
inline constexpr std::size_t kHpkeKeySize = 16;     // Nk
inline constexpr std::size_t kHpkeNonceSize = 12;   // Nn

// HKDF-Extract(salt, "HPKE-v1" || suite_id || label || ikm). An empty salt is HMAC under 32
// zero bytes, which is what HMAC makes of an empty key.
SecretBuffer hpke_labeled_extract(std::span<const std::uint8_t> suite_id, std::span<const std::uint8_t> salt,
                                  std::string_view label, std::span<const std::uint8_t> ikm);

// HKDF-Expand(prk, I2OSP(length, 2) || "HPKE-v1" || suite_id || label || info, length), for
// 1 to 255 x 32 bytes.
SecretBuffer hpke_labeled_expand(std::span<const std::uint8_t> suite_id, std::span<const std::uint8_t> prk,
                                 std::string_view label, std::span<const std::uint8_t> info, std::size_t length);

// DHKEM ExtractAndExpand: the KEM shared secret of a DH output for kem_context = enc || pkR.
SecretBuffer hpke_extract_and_expand(std::span<const std::uint8_t> dh, const P256Point& enc,
                                     const P256Point& recipient);

struct HpkeEncapsulation {
    P256Point enc{};  // the ephemeral public key, serialised uncompressed
    SecretBuffer shared_secret;
};

// Encap with the given ephemeral key (never drawn here) to a checked recipient point.
Result<HpkeEncapsulation> hpke_encap(const P256SecretKey& ephemeral, const P256PublicKey& recipient);

// The recipient's half of DH: the 32-byte x-coordinate of its scalar times `enc`.
using HpkeAgree = std::function<Result<SecretBuffer>(const P256PublicKey& enc)>;

// Decap: the shared secret for a checked `enc` and the recipient's own checked point; the
// agreement runs through `agree`. A DH output that is not 32 bytes is "invalid_key".
Result<SecretBuffer> hpke_decap(const P256PublicKey& enc, const P256PublicKey& recipient, const HpkeAgree& agree);

// A single-shot encryption context. No exporter secret is derived.
struct HpkeContext {
    SecretBuffer key;
    SecretBuffer base_nonce;
    std::uint64_t sequence = 0;
};

// 0x00 (mode base) || psk_id_hash || info_hash: the 65 bytes the key and the nonce bind.
std::vector<std::uint8_t> hpke_key_schedule_context(std::span<const std::uint8_t> info);

// KeySchedule in base mode, with an empty PSK and PSK id.
HpkeContext hpke_key_schedule(std::span<const std::uint8_t> shared_secret, std::span<const std::uint8_t> info);

// Seal and Open of the context: nonce = base_nonce XOR the big-endian sequence number in its
// last 8 bytes; the 16-byte tag follows the ciphertext. The sequence rises by one on success
// only; at 2^64 - 1 nothing is sealed or opened.
Result<std::vector<std::uint8_t>> hpke_context_seal(HpkeContext& context, std::span<const std::uint8_t> aad,
                                                    std::span<const std::uint8_t> plaintext);
Result<SecretBuffer> hpke_context_open(HpkeContext& context, std::span<const std::uint8_t> aad,
                                       std::span<const std::uint8_t> ciphertext);

}  // namespace ct::base::crypto
