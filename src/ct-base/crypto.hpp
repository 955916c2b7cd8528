// The one module that touches the cryptographic library (OpenSSL 3.0 EVP). Everything else
// in the project calls these functions, so the library stays replaceable. Random bytes come
// from random.hpp (getrandom(2)).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::base::crypto {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAes128KeySize = 16;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
// NIST SP 800-38D: at most 2^39 - 256 bits of plaintext under one nonce.
inline constexpr std::uint64_t kGcmMaxTextBytes = (std::uint64_t{1} << 36) - 32;

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);

enum class HashAlgorithm { sha1, sha256, sha384, sha512 };

// Output length in bytes (20, 32, 48, 64).
std::size_t digest_size(HashAlgorithm hash) noexcept;

std::vector<std::uint8_t> digest(HashAlgorithm hash, std::span<const std::uint8_t> data);

// HMAC (RFC 2104) under `key`; a key longer than the hash's block is hashed first, as HMAC
// prescribes. The result is kept in wiped storage: derived keys (SigV4) are HMAC outputs.
SecretBuffer hmac(HashAlgorithm hash, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// AES-256-GCM with a 96-bit nonce and a 128-bit tag. Returns the ciphertext followed by the
// tag. Fails only for wrong key or nonce sizes or inputs beyond the mode's limit.
Result<std::vector<std::uint8_t>> aes256gcm_seal(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext);

// The plaintext, or an error when the tag does not verify (compared in constant time by the
// library), a size is wrong or an input exceeds the mode's limit. The error says nothing
// about which of these happened.
Result<SecretBuffer> aes256gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t> tag);

// The same two into a caller's buffer, resized to the output (emptied, and for the plaintext
// wiped, on failure). Storage kept from one call to the next is not mapped afresh: on a
// large vault, first touches of fresh pages cost more than the cipher itself.
Status aes256gcm_seal_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                           std::vector<std::uint8_t>& out);
Status aes256gcm_open_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                           std::span<const std::uint8_t> tag, SecretBuffer& out);
// Whether the ciphertext opens, under the tag, to exactly `expected`, without holding the
// whole plaintext: it is decrypted a block at a time into a small wiped buffer and compared
// as it comes. Fails as aes256gcm_open_into does (one error, whatever differs) when the tag
// does not verify; a tag that verifies over other text gives false.
Result<bool> aes256gcm_opens_to(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                                std::span<const std::uint8_t> tag, std::span<const std::uint8_t> expected);
// AES-128-GCM with a 96-bit nonce: the ciphertext followed by its 16-byte tag, and back. On
// opening the tag is the last 16 bytes of the input; a shorter input, a wrong size or a tag
// that does not verify is one error, and no plaintext comes out.
Result<std::vector<std::uint8_t>> aes128gcm_seal(std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext);
Result<SecretBuffer> aes128gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> ciphertext_and_tag);

// HKDF with SHA-256 (RFC 5869), extract then expand, filling `out` (1 to 8160 bytes). On
// failure `out` is all zeros.
Status hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                   std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

struct Argon2Cost {
    std::uint32_t passes = 3;
    std::uint32_t memory_kib = 65536;
    std::uint32_t lanes = 1;
};

// Argon2id, version 0x13 (RFC 9106), without secret or associated data, filling `out`. The
// work area is allocated zeroed for this call and wiped before it is released. A password
// of 2^32 bytes or more fails. On failure `out` is all zeros.
Status argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, const Argon2Cost& cost,
                std::span<std::uint8_t> out);

// Equality of two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

}  // namespace ct::base::crypto
