// Private signing keys: a strict PEM reader and the signature schemes of JSON Web Signature
// (RSASSA-PKCS1-v1_5, RSASSA-PSS, deterministic ECDSA, Ed25519).
//
// Keys come from owners' files and from agents, so the reader only takes unencrypted
// PKCS#8 ("PRIVATE KEY") and, where the caller allows it, PKCS#1 ("RSA PRIVATE KEY"); it
// never asks for a password and never reads a terminal. RSA moduli of 2048 to 16384 bits
// only: the lower bound is RFC 7518's, the upper one caps the cost of a signature with a
// key an agent chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/crypto.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

struct evp_pkey_st;
struct evp_md_st;

namespace ct::base::crypto {

enum class KeyType { rsa, ec_p256, ec_p384, ed25519 };

inline constexpr std::size_t kMinRsaBits = 2048;
inline constexpr std::size_t kMaxRsaBits = 16384;

// Which PEM forms a read accepts besides PKCS#8.
enum class PemForms { pkcs8, pkcs8_or_pkcs1_rsa };

// A parsed private key. The library holds it and clears its secret parts when it is freed.
class PrivateKey {
  public:
    // Reads the first PEM block of `text`. Fails, with a message that never quotes the text,
    // for another label, an encrypted block (also PKCS#1 with Proc-Type/DEK-Info headers),
    // broken Base64 or DER, a key type other than RSA, EC P-256, EC P-384 or Ed25519, and an
    // RSA modulus outside 2048 to 16384 bits.
    static Result<PrivateKey> read_pem(std::string_view text, PemForms forms);

    PrivateKey(PrivateKey&&) noexcept;
    PrivateKey& operator=(PrivateKey&&) noexcept;
    ~PrivateKey();

    KeyType type() const noexcept { return type_; }
    // The modulus size of an RSA key, the field size of the others.
    std::size_t bits() const noexcept { return bits_; }

    // RSASSA-PKCS1-v1_5 over the message hashed with `hash` (RSA keys only).
    Result<std::vector<std::uint8_t>> sign_rsa_pkcs1(HashAlgorithm hash, std::span<const std::uint8_t> message) const;
    // RSASSA-PSS, MGF1 with the same hash, a random salt as long as the digest.
    Result<std::vector<std::uint8_t>> sign_rsa_pss(HashAlgorithm hash, std::span<const std::uint8_t> message) const;
    // ECDSA with the RFC 6979 nonce over the message hashed with `hash`, as r || s, each
    // padded to the curve's size (64 bytes for P-256, 96 for P-384). EC keys only.
    Result<std::vector<std::uint8_t>> sign_ecdsa_deterministic(HashAlgorithm hash,
                                                               std::span<const std::uint8_t> message) const;
    // Ed25519 over the message itself (Ed25519 keys only).
    Result<std::vector<std::uint8_t>> sign_ed25519(std::span<const std::uint8_t> message) const;

    // The key as unencrypted PKCS#8 PEM, lines ending in LF.
    Result<SecretString> pkcs8_pem() const;
    // The key as unencrypted PKCS#8 DER.
    Result<SecretBuffer> pkcs8_der() const;

    // The library's handle, for the certificate mechanics of ct-base (x509.cpp).
    evp_pkey_st* native_handle() const noexcept;

    struct Holder;

  private:
    PrivateKey() = default;
    // Signs with the library's one-shot call when the key is of `type` (padding 0: none set).
    Result<std::vector<std::uint8_t>> sign_as(KeyType type, const evp_md_st* md, std::span<const std::uint8_t> message,
                                              int padding) const;
    friend Result<PrivateKey> adopt_private_key(evp_pkey_st* key);
    std::unique_ptr<Holder> key_;
    KeyType type_ = KeyType::rsa;
    std::size_t bits_ = 0;
};

// Wraps a key the library made (takes ownership); fails for the unsupported types above.
Result<PrivateKey> adopt_private_key(evp_pkey_st* key);

// A new EC P-256 key from the library's generator.
Result<PrivateKey> generate_p256_key();

}  // namespace ct::base::crypto
