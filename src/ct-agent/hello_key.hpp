// The vault master key of a Hello-protected vault: never stored, derived each time from the
// Hello key's deterministic signature of a stored random challenge. The record that lets the
// agent do it again (key name, public key, challenge) travels as version-2 key metadata.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/rsa.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::agent {

inline constexpr std::size_t kHelloChallengeSize = 32;
inline constexpr std::size_t kHelloMasterKeySize = 32;

// What creating or re-deriving the vault key yields; the master key is wiped with it.
struct HelloKeyMaterial {
    vault::EnclaveMetadata metadata;
    base::SecretBuffer master_key;  // 32 bytes
};

// An rsaEncryption SubjectPublicKeyInfo with a modulus of exactly 2,048 bits. Failures:
// "invalid Hello public key", "expected an RSA-2048 public key".
base::Result<base::crypto::RsaPublicNumbers> parse_hello_public_key(std::span<const std::uint8_t> der);

// A 256-byte PKCS#1 v1.5 SHA-256 signature of `message`. Failures: "expected an RSA-2048
// signature" (checked before the key), the key's texts, "Hello signature verification failed".
base::Status verify_hello_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature);

// HKDF-SHA256(salt = challenge, ikm = signature, info "corsanth/master-key/windows-hello/v1"),
// 32 bytes, after the signature verified.
base::Result<base::SecretBuffer> derive_hello_master_key(std::span<const std::uint8_t> public_key,
                                                         std::span<const std::uint8_t> challenge,
                                                         std::span<const std::uint8_t> signature);

// The version-2 record: key_blob = base64 of the compact HelloMetadata (tpm_backed written
// null when unset), peer_public_key = base64 of the challenge; checked before it is returned.
base::Result<vault::EnclaveMetadata> build_hello_key_metadata(const vault::HelloMetadata& hello,
                                                              std::span<const std::uint8_t> challenge);

// The RSA-2048 key of a valid version-2 record; "invalid Hello metadata" for any record fault.
base::Result<base::crypto::RsaPublicNumbers> hello_public_key_of_metadata(const vault::EnclaveMetadata& metadata);

}  // namespace ct::agent
