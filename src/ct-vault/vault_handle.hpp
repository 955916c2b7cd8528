// The vault handle: where the vault's files live, the unlocked key, and the whole-file load
// and save that every type, credential and metadata operation is built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-vault/key_slot.hpp"
#include "ct-vault/os/private_files.hpp"
#include "ct-vault/records.hpp"

namespace ct::vault {

// The one credential an approved request may read through a snapshot handle.
struct ApprovedSnapshot {
    std::string type;
    std::string name;
    CredentialRecord record;
};

// Every reader and writer reaches the vault through a handle of its own. Handles are moved,
// never copied: only snapshot handles share a key slot with the handle they were made from.
// The key is zeroed when the last handle holding its slot goes away.
struct Vault {
    std::filesystem::path dir;
    std::filesystem::path master_key_path;          // master.key (legacy key file)
    std::filesystem::path device_binding_key_path;  // device-binding.key (legacy binding key)
    std::filesystem::path vault_path;               // vault.enc
    std::filesystem::path audit_path;               // audit.log
    std::filesystem::path lock_path;                // .lock, the write lock
    std::optional<ApprovedSnapshot> approved_snapshot;
    // The key slot and its metadata (shared with snapshots) and the read-only flag. Never
    // null except in a moved-from handle.
    std::unique_ptr<KeyHolder> keys = std::make_unique<KeyHolder>();

    Vault() = default;
    Vault(Vault&&) noexcept = default;
    Vault& operator=(Vault&&) noexcept = default;
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;
};

// A locked handle over the data folder; touches no file.
Vault build_data_dir_paths(const std::filesystem::path& dir);

// Creates the data folder when it is missing (its parent must exist), checks that it and
// vault.enc are private, and makes the folder private once more.
base::Status ensure_secure_data_dir(const Vault& vault);

// Decrypts vault.enc; without the file, an empty version-1 document. The file is read once:
// the key-unchanged check takes its metadata from the same parse. While vault.enc is still
// the file the handle last read or wrote, the document kept then is used again (copied). A
// document read from the file is handed over, not kept: this is the load of a writer, whose
// save keeps what it writes.
base::Result<VaultData> load_vault(const Vault& vault);

// The same document shared rather than copied, for readers that change nothing; it is kept
// for the next load while the file stays the same.
base::Result<std::shared_ptr<const VaultData>> load_vault_document(const Vault& vault);

// Encrypts the document under the handle's key and metadata and replaces vault.enc. Refused
// through recovery access, after a change of the vault key, and while locked. The handle keeps
// no copy of a document the caller keeps: the next load reads the file.
base::Status save_vault(const Vault& vault, const VaultData& data);
// The same for a document the caller gives up: the handle keeps it without copying it.
base::Status save_vault(const Vault& vault, VaultData&& data);

// Replaces vault.enc in one step with a flushed private temporary file. On failure vault.enc
// is as it was and no temporary file is left.
base::Status write_vault_file(const Vault& vault, std::span<const std::uint8_t> content);

// The same, keeping the written file open: its descriptor and identity.
struct WrittenVaultFile {
    base::UniqueFd fd;
    os::FileIdentity identity;
};
base::Result<WrittenVaultFile> write_vault_file_kept(const Vault& vault, std::string_view content);
inline base::Status write_vault_file(const Vault& vault, std::string_view content) {
    return write_vault_file(vault, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

// Fails when the key metadata vault.enc carries differs from the metadata the handle's key
// was installed with: the vault was re-keyed, migrated or initialised again meanwhile.
base::Status check_vault_key_unchanged(const Vault& vault);

// "Recovery-passphrase access is read-only; …": every write refuses a handle opened with the
// recovery passphrase with this text.
base::Error recovery_read_only_error();

// A working copy of the key, or "Vault is not initialized" while locked.
base::Result<base::SecretBuffer> copy_master_key(const Vault& vault);

// Locks the handle (zeroing its key) and answers whether the key had come through
// recovery-passphrase access.
bool relock_vault(Vault& vault);

// n random bytes as 2n lowercase hexadecimal digits.
base::Result<std::string> random_hex(std::size_t n);

}  // namespace ct::vault
