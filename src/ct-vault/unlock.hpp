// Getting a key into a vault handle: unlocking an existing vault through its key provider
// and device-binding key, and initialising a new one. Nothing else installs a provider key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/key_slot.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {

// Relocks the handle, then re-derives the master key (provider key mixed with the device-
// binding key), installs it and proves it by decrypting vault.enc. On any failure the
// handle is left locked and nothing on disk has changed. The binding key is read before the
// provider is asked, so a missing key file never reaches the owner as a prompt.
base::Status unlock_vault(Vault& vault, HardwareKeyOps& provider, std::string_view reason);

// unlock_vault for a get of one credential, with the same outcome and the same errors. Its
// proof reads the whole document as unlock_vault's does but, where it can, keeps only that
// credential instead of the document: that credential is then the answer, with the file it
// was read from (nothing when the names fail their rules, or the document is kept, or the
// credential is not in it). Give the answer to get_unlocked_credential.
base::Result<std::optional<UnlockedCredential>> unlock_vault_for_credential(Vault& vault, HardwareKeyOps& provider,
                                                                            std::string_view reason,
                                                                            std::string_view type,
                                                                            std::string_view name);

// A new vault: new provider key, new device-binding key, recovery wrap of the passphrase,
// and an empty document, written under the write lock. Every check that needs no provider
// runs before the provider is asked for anything. On success the handle holds the new key.
base::Status initialize_vault(Vault& vault, HardwareKeyOps& provider, std::string_view recovery_passphrase,
                              std::string_view reason);

// The body of initialisation; the caller holds the write lock. The device-binding key file
// is created (and flushed with its folder) before vault.enc is written. When writing fails,
// the new key file is kept only while vault.enc could carry its binding.
base::Status create_vault(Vault& vault, const VaultData& data, const EnclaveMetadata& provider_metadata,
                          std::span<const std::uint8_t> provider_key, std::string_view recovery_passphrase);

// Refuses when vault.enc or the legacy master.key is present.
base::Status ensure_vault_empty(const Vault& vault);

}  // namespace ct::vault
