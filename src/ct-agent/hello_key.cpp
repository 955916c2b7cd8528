/*
 * Turns a signature by the Hello key into the vault master key, and packs or reads the record
 * needed to repeat that. Derivation runs through verify_hello_signature, which runs through
 * parse_hello_public_key, so a key or signature of the wrong form stops before HKDF. The functions
 * keep no state, and the same challenge and signature give the same master key.
 */
#include "ct-agent/hello_key.hpp"

#include <string_view>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/json.hpp"

namespace ct::agent {

using base::Error;
using base::Result;
using base::SecretBuffer;

namespace {

// Part of the derivation input: changing one character gives a different master key, and existing
// vaults would no longer open.
constexpr std::string_view kMasterKeyInfo = "corsanth/master-key/windows-hello/v1";

}  // namespace

Result<base::crypto::RsaPublicNumbers> parse_hello_public_key(std::span<const std::uint8_t> der) {
    auto numbers = base::crypto::read_rsa_public_key(der);
    if (!numbers)
        return Error::invalid("invalid Hello public key");
    if (numbers->bits != base::crypto::kRsaBits)
        return Error::invalid("expected an RSA-2048 public key");
    return std::move(*numbers);
}

base::Status verify_hello_signature(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                    std::span<const std::uint8_t> signature) {
    if (signature.size() != base::crypto::kRsaSignatureSize)
        return Error::invalid("expected an RSA-2048 signature");
    CT_TRY(parse_hello_public_key(public_key));
    if (!base::crypto::rsa_verify(public_key, message, signature))
        return Error::invalid("Hello signature verification failed");
    return base::ok_status();
}

Result<SecretBuffer> derive_hello_master_key(std::span<const std::uint8_t> public_key,
                                             std::span<const std::uint8_t> challenge,
                                             std::span<const std::uint8_t> signature) {
    // HKDF accepts any bytes, so without this check a wrong signature would yield a wrong key
    // instead of an error.
    CT_TRY(verify_hello_signature(public_key, challenge, signature));
    SecretBuffer key(kHelloMasterKeySize);
    const std::span<const std::uint8_t> info{reinterpret_cast<const std::uint8_t*>(kMasterKeyInfo.data()),
                                             kMasterKeyInfo.size()};
    CT_TRY(base::crypto::hkdf_sha256(challenge, signature, info, key.span()));
    return key;
}

Result<vault::EnclaveMetadata> build_hello_key_metadata(const vault::HelloMetadata& hello,
                                                        std::span<const std::uint8_t> challenge) {
    const base::json::String text = base::json::write_compact(vault::hello_metadata_to_json(hello));
    vault::EnclaveMetadata out;
    out.version = 2;
    out.key_blob = base::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    // In this record the field carries the challenge, not a key; its 32 bytes become 44 base64
    // characters.
    out.peer_public_key = base::base64_encode(challenge);
    CT_TRY(vault::validate_key_metadata(out));
    return out;
}

Result<base::crypto::RsaPublicNumbers> hello_public_key_of_metadata(const vault::EnclaveMetadata& metadata) {
    auto key = vault::read_hello_key_metadata(metadata);
    if (!key)
        return Error::invalid("invalid Hello metadata");
    // The record stores the DER as base64 text, so it is decoded before the RSA-2048 check.
    auto der = base::base64_decode(key->metadata.public_key);
    if (!der)
        return Error::invalid("invalid Hello public key");
    return parse_hello_public_key(*der);
}

}  // namespace ct::agent
