// RSA-2048 with e = 65537 for the Hello keys: RSASSA-PKCS1-v1_5 signatures with SHA-256 only
// (deterministic: two signatures of one message are the same bytes, which the vault's key
// derivation relies on), private keys in and out as PKCS#8 DER in wiping buffers, public keys
// as DER SubjectPublicKeyInfo or as the big-endian modulus and exponent. Also RS256 checks
// under a peer's key given as its modulus and exponent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::base::crypto {

inline constexpr int kRsaBits = 2048;
inline constexpr std::size_t kRsaSignatureSize = 256;

class Rsa2048Key {
  public:
    static Result<Rsa2048Key> generate();
    // A PKCS#8 RSA key of exactly 2,048 bits with exponent 65537.
    static Result<Rsa2048Key> from_pkcs8(std::span<const std::uint8_t> der);
    Rsa2048Key(Rsa2048Key&&) noexcept;
    Rsa2048Key& operator=(Rsa2048Key&&) noexcept;
    ~Rsa2048Key();

    Result<SecretBuffer> pkcs8() const;
    Result<std::vector<std::uint8_t>> public_key_der() const;
    std::vector<std::uint8_t> modulus() const;   // 256 bytes
    std::vector<std::uint8_t> exponent() const;  // 01 00 01
    Result<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

    struct Key;

  private:
    Rsa2048Key() = default;
    std::unique_ptr<Key> key_;
};

// The numbers of an rsaEncryption SubjectPublicKeyInfo that is the whole input: the modulus
// and exponent big-endian without leading zero bytes, and the modulus's length in bits.
struct RsaPublicNumbers {
    std::vector<std::uint8_t> modulus;
    std::vector<std::uint8_t> exponent;
    int bits = 0;
};
std::optional<RsaPublicNumbers> read_rsa_public_key(std::span<const std::uint8_t> der);

// Whether `signature` is an RSASSA-PKCS1-v1_5 SHA-256 signature of `message` under the RSA key
// in the DER SubjectPublicKeyInfo `public_key`.
bool rsa_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                std::span<const std::uint8_t> signature);

// A peer's RS256 key: a 2,048-bit modulus (exactly 256 bytes, top bit set) and an exponent of
// 1 to 4 bytes without a leading zero byte.
class RsaPublicKey {
  public:
    RsaPublicKey(RsaPublicKey&&) noexcept;
    RsaPublicKey& operator=(RsaPublicKey&&) noexcept;
    ~RsaPublicKey();

    struct Key;  // the library's key, known inside ct-base only
    const Key& key() const noexcept { return *key_; }

  private:
    friend Result<RsaPublicKey> rs256_public_key(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e);
    RsaPublicKey() = default;
    std::unique_ptr<Key> key_;
};

// The key of that shape, big-endian `n` and `e`; anything else, or a pair the library does not
// take as a public key, is the code "invalid_key".
Result<RsaPublicKey> rs256_public_key(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e);

// RSASSA-PKCS1-v1_5 with SHA-256 (the library checks the DigestInfo): a signature of any
// length but 256 bytes, or one that does not verify, is the code "invalid_signature".
Status rs256_verify(const RsaPublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);
// The same with the key's numbers; their faults are "invalid_key".
Status rs256_verify(std::span<const std::uint8_t> n, std::span<const std::uint8_t> e,
                    std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);

}  // namespace ct::base::crypto
