// The recovery passphrase: the master key wrapped with AES-256-GCM under a key that Argon2id
// derives from the passphrase, so that the owner can still reach the vault when the
// hardware key or the device-binding key is lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ct-base/crypto.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/key_slot.hpp"

namespace ct::vault {

inline constexpr std::size_t kRecoveryPassphraseMin = 12;    // bytes of UTF-8, new passphrases only
inline constexpr std::size_t kRecoveryPassphraseMax = 1024;  // bytes of UTF-8
inline constexpr std::size_t kRecoverySaltSize = 16;

// The cost of every recovery derivation: 3 passes over 64 MiB on one lane.
inline constexpr base::crypto::Argon2Cost kRecoveryArgon2Cost{3, 65536, 1};

// A new passphrase must be 12 to 1024 bytes long.
base::Status check_recovery_passphrase_length(std::string_view passphrase);

// A new wrap of the 32-byte master key: fresh salt and nonce each time. The key derived from
// the passphrase is wiped before this returns.
base::Result<WrappedMasterKey> wrap_master_key_for_recovery(MasterKeyView master_key, std::string_view passphrase);

// Argon2id of the passphrase and salt: 32 bytes, or "Recovery key derivation failed".
base::Result<base::SecretBuffer> derive_recovery_kek(std::string_view passphrase,
                                                     std::span<const std::uint8_t, kRecoverySaltSize> salt);

// The master key that `wrap` holds, or "Incorrect recovery passphrase or corrupt recovery
// data" for a wrong passphrase, a damaged wrap or a passphrase over 1024 bytes (only the
// upper bound applies: a wrap made under an older, shorter rule still opens). A failing
// derivation passes its own text through.
base::Result<base::SecretBuffer> unwrap_master_key_with_passphrase(const WrappedMasterKey& wrap,
                                                                   std::string_view passphrase);

}  // namespace ct::vault
