// vault.enc: the outer record and the sealing of the vault document under the master key
// with AES-256-GCM, its additional authenticated data binding the master-key metadata.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/key_slot.hpp"
#include "ct-vault/os/private_files.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/seal_buffers.hpp"

namespace ct::vault {

struct EncryptedFile {
    std::uint8_t v = 1;
    std::string alg;
    std::string iv;   // base64, 12 bytes
    std::string tag;  // base64, 16 bytes
    std::string ct;   // base64
    std::optional<MasterKeyMetadata> master_key;
    bool operator==(const EncryptedFile&) const = default;
};

struct CheckedFile {
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 16> tag{};
    std::vector<std::uint8_t> ciphertext;
};

// Compact JSON of the record (keys `v`, `alg`, `iv`, `tag`, `ct`, `master_key`).
std::string encode_encrypted_file(const EncryptedFile& file);
// The same built through the generic JSON tree (the reference the direct writer matches).
std::string encode_encrypted_file_through_tree(const EncryptedFile& file);

// The JSON reader's error on failure. Unknown top-level keys are ignored; the master-key
// metadata refuses keys it does not name.
// Read directly; what the direct reader leaves open (every refusal among it) goes through the
// JSON tree.
base::Result<EncryptedFile> parse_encrypted_file(std::string_view bytes);
// The same through the generic JSON tree only (the reference the direct reader matches).
base::Result<EncryptedFile> parse_encrypted_file_through_tree(std::string_view bytes);

// Version and algorithm first, then `iv`, `tag` and `ct` decoded in that order.
base::Result<CheckedFile> check_encrypted_file(const EncryptedFile& file);
// The same with the `ct` text given apart from the record.
base::Result<CheckedFile> check_encrypted_file(const EncryptedFile& file, std::string_view ct_text);

// The base label; with metadata, the provider's suffix and the record written afresh.
base::Result<std::vector<std::uint8_t>> build_vault_aad(const std::optional<MasterKeyMetadata>& metadata);

// The bytes of vault.enc, verified to open again with the same key through the whole
// decryption path; on any failure no bytes at all.
base::Result<std::string> encrypt_vault_file(const VaultData& data, MasterKeyView key,
                                             const std::optional<MasterKeyMetadata>& metadata);

// The bytes of encrypt_vault_file, and whether loading them gives back exactly `data` (false
// when the writer had to replace text that was not UTF-8).
struct SealedVault {
    std::string bytes;
    bool reads_back_unchanged = false;
};
base::Result<SealedVault> seal_vault_file(const VaultData& data, MasterKeyView key,
                                          const std::optional<MasterKeyMetadata>& metadata);

// seal_vault_file into `buffers`: the bytes in `buffers.bytes`, the answer whether they read
// back unchanged; the secrets wiped when it returns. On failure every buffer is emptied.
base::Result<bool> seal_vault_file_into(const VaultData& data, MasterKeyView key,
                                        const std::optional<MasterKeyMetadata>& metadata, SealBuffers& buffers);

base::Result<VaultData> decrypt_vault_file(const EncryptedFile& file, MasterKeyView key);
// The same for a file already checked with check_encrypted_file.
base::Result<VaultData> decrypt_checked_file(const EncryptedFile& file, const CheckedFile& checked, MasterKeyView key);

// decrypt_checked_file for a get of one credential (`type` and `name` as checked names): the
// same errors, and either the one record (`document` empty; `type_known` and `record` as the
// whole document would answer) or, where the one-record read leaves the document to the
// whole read, the whole document.
struct CheckedCredential {
    std::optional<VaultData> document;
    bool type_known = false;
    std::optional<CredentialRecord> record;
};
base::Result<CheckedCredential> decrypt_checked_file_credential(const EncryptedFile& file, const CheckedFile& checked,
                                                                MasterKeyView key, std::string_view type,
                                                                std::string_view name);

// The checks the key metadata of vault.enc passes before it is trusted: the provider it names
// matches its provider metadata, the recovery wrap and the device binding are well-formed.
base::Status check_stored_key_metadata(const MasterKeyMetadata& metadata);

// vault.enc opened for one read: checked private by its path and again through the
// descriptor, so that the file checked is the file read.
struct OpenedVaultFile {
    base::UniqueFd fd;
    os::FileIdentity identity;
};

// Nothing when the file is not there (only then: any other failure to look at it is
// reported, so a caller never takes an unreadable vault for a missing one).
base::Result<std::optional<OpenedVaultFile>> open_vault_file(const std::filesystem::path& vault_file);

// The outer record parsed once, its binary members decoded once, its key metadata checked.
// `file.ct` is left empty: the ciphertext is in `checked`.
struct ReadVaultFile {
    EncryptedFile file;
    CheckedFile checked;
};
base::Result<ReadVaultFile> read_vault_file(const OpenedVaultFile& opened, const std::filesystem::path& vault_file);

// No metadata when the file does not exist; otherwise the checked, validated metadata.
base::Result<std::optional<MasterKeyMetadata>> read_master_key_metadata(const std::filesystem::path& vault_file);

// AES-256-GCM with a 12-byte nonce: ciphertext followed by the 16-byte tag.
base::Result<std::vector<std::uint8_t>> aes256gcm_encrypt(MasterKeyView key, std::span<const std::uint8_t, 12> nonce,
                                                          std::span<const std::uint8_t> aad,
                                                          std::span<const std::uint8_t> plaintext);
// The plaintext, or "Decryption failed".
base::Result<base::SecretBuffer> aes256gcm_decrypt(MasterKeyView key, std::span<const std::uint8_t, 12> nonce,
                                                   std::span<const std::uint8_t> aad,
                                                   std::span<const std::uint8_t> ciphertext,
                                                   std::span<const std::uint8_t, 16> tag);

}  // namespace ct::vault
