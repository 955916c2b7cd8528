/*
 * Wraps the master key under a recovery passphrase and opens such a wrap again. Both directions
 * derive a key-encrypting key with Argon2id from the passphrase and a salt, then run AES-256-GCM
 * once with it. Salt, nonce and sealed key travel in the wrap as base64 text, so only the
 * passphrase has to be supplied again. No state is kept between calls.
 */
#include "ct-vault/recovery.hpp"

#include <array>
#include <cstdint>

#include "ct-base/base64.hpp"
#include "ct-base/random.hpp"
#include "ct-vault/aad_labels.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/text.hpp"
#include "ct-vault/vault_file.hpp"

namespace ct::vault {

using base::Error;
using base::Result;

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wrapping and unwrapping must pass the same bytes here: with another label the GCM tag check
// fails for every wrap already stored.
std::span<const std::uint8_t> wrap_aad() { return bytes_of(labels::kRecoveryWrap); }

Error derivation_failed() { return Error::other(pick_text("恢复密钥派生失败", "Recovery key derivation failed")); }

// One text for both causes, since a failed tag check cannot tell a wrong passphrase from altered
// data.
Error wrong_passphrase() {
    return Error::invalid(pick_text("恢复口令错误或恢复数据损坏", "Incorrect recovery passphrase or corrupt recovery data"));
}

}  // namespace

base::Status check_recovery_passphrase_length(std::string_view passphrase) {
    // Counts bytes, not characters: four Chinese characters of three bytes each make 12 and pass.
    if (passphrase.size() < kRecoveryPassphraseMin || passphrase.size() > kRecoveryPassphraseMax)
        return Error::invalid(pick_text("恢复口令必须为 12–1024 字节，请使用独立的长口令",
                                        "Recovery passphrase must be 12–1024 bytes; use a separate long passphrase"));
    return {};
}

Result<base::SecretBuffer> derive_recovery_kek(std::string_view passphrase,
                                               std::span<const std::uint8_t, kRecoverySaltSize> salt) {
    // The cost is a constant and is not recorded in the wrap, so changing it would derive a
    // different key and leave existing wraps unopenable.
    base::SecretBuffer kek(kMasterKeySize);
    // The crypto module refuses a password of 2^32 bytes or more and zeroes the output on
    // any failure; the buffer is wiped again when it is released.
    if (!base::crypto::argon2id(bytes_of(passphrase), salt, kRecoveryArgon2Cost, kek.span()).ok())
        return derivation_failed();
    return kek;
}

Result<WrappedMasterKey> wrap_master_key_for_recovery(MasterKeyView master_key, std::string_view passphrase) {
    CT_TRY(check_recovery_passphrase_length(passphrase));
    std::array<std::uint8_t, kRecoverySaltSize> salt{};
    std::array<std::uint8_t, 12> nonce{};
    if (auto st = base::fill_random(salt); !st.ok())
        return wrap_internal_error(st.error());
    if (auto st = base::fill_random(nonce); !st.ok())
        return wrap_internal_error(st.error());
    CT_ASSIGN_OR_RETURN(const base::SecretBuffer kek, derive_recovery_kek(passphrase, salt));
    CT_ASSIGN_OR_RETURN(const auto sealed,
                        aes256gcm_encrypt(MasterKeyView(kek.data(), kMasterKeySize), nonce, wrap_aad(), master_key));
    WrappedMasterKey wrap;
    wrap.version = 1;
    wrap.salt = base::base64_encode(salt);
    wrap.nonce = base::base64_encode(nonce);
    // The 32-byte key seals to 48 bytes with its tag, which base64 turns into 64 characters.
    wrap.ciphertext = base::base64_encode(sealed);
    return wrap;
}

Result<base::SecretBuffer> unwrap_master_key_with_passphrase(const WrappedMasterKey& wrap, std::string_view passphrase) {
    if (passphrase.size() > kRecoveryPassphraseMax)
        return wrong_passphrase();
    auto parts = check_recovery_wrap(wrap);
    if (!parts.ok())
        return wrong_passphrase();
    CT_ASSIGN_OR_RETURN(const base::SecretBuffer kek, derive_recovery_kek(passphrase, parts->salt));
    // Bytes 0 to 31 are the encrypted key and 32 to 47 the tag; both spans need a ciphertext of at
    // least 48 bytes.
    const auto body = std::span<const std::uint8_t>(parts->ciphertext).first(kMasterKeySize);
    const auto tag = std::span<const std::uint8_t, 16>(parts->ciphertext.data() + kMasterKeySize, 16);
    auto key = aes256gcm_decrypt(MasterKeyView(kek.data(), kMasterKeySize), parts->nonce, wrap_aad(), body, tag);
    if (!key.ok() || key->size() != kMasterKeySize)
        return wrong_passphrase();
    return std::move(*key);
}

}  // namespace ct::vault
