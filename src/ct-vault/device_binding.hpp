// The device binding: a random 32-byte key kept only as a private file in the data folder,
// mixed into the provider's key so that a copy of vault.enc does not open elsewhere. The
// vault records only a digest of it, so a wrong or missing file is seen before decryption.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::vault {

inline constexpr std::size_t kDeviceBindingKeySize = 32;
inline constexpr std::string_view kDeviceBindingKeyPrefix = "device-binding-";
inline constexpr std::string_view kDeviceBindingKeySuffix = ".key";
// Older vaults keep their one key under this fixed name.
inline constexpr std::string_view kLegacyDeviceBindingKeyName = "device-binding.key";

// Version 1 and the base64 SHA-256 of the key.
DeviceBinding make_device_binding(std::span<const std::uint8_t, kDeviceBindingKeySize> key);

// `data_dir` / "device-binding-<first 16 digest bytes as lowercase hex>.key"; a malformed
// binding gives the error of check_device_binding.
base::Result<std::filesystem::path> build_device_binding_key_name(const std::filesystem::path& data_dir,
                                                                  const DeviceBinding& binding);

// HKDF-SHA256 with the binding key as salt and the provider's 32-byte key as input: the
// master key. The binding key must match the binding's digest text byte for byte.
base::Result<base::SecretBuffer> mix_device_binding_key(const DeviceBinding& binding,
                                                        std::span<const std::uint8_t> provider_key,
                                                        std::span<const std::uint8_t> binding_key);

// "Key derivation failed": a master key could not be derived from what a provider gave.
base::Error key_derivation_failed();

// Creates the key file (never over an existing one), private, with the 32 bytes flushed to
// the disk, then flushes the folder so that the entry is durable before a vault.enc that
// depends on it is written. A failure after creation removes the file again.
base::Status create_device_binding_key_file(const std::filesystem::path& path,
                                            std::span<const std::uint8_t, kDeviceBindingKeySize> key);

// The binding's key file of `data_dir`, else the older fixed name: checked private, read
// through the descriptor that was checked, 32 bytes that match the binding.
base::Result<base::SecretBuffer> read_device_binding_key(const std::filesystem::path& data_dir,
                                                         const DeviceBinding& binding);

// Removes every other device-binding key file of `data_dir` (the fixed name and
// "device-binding-*.key"); the first removal that fails ends the pass with its error.
base::Status remove_stale_device_binding_keys(const std::filesystem::path& data_dir,
                                              const std::filesystem::path& key_in_use);

}  // namespace ct::vault
