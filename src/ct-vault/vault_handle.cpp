#include "ct-vault/vault_handle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ct-base/random.hpp"
#include "ct-vault/file_protection.hpp"
#include "ct-vault/os/atomic_write.hpp"
#include "ct-vault/os/private_files.hpp"
#include "ct-vault/seal_buffers.hpp"
#include "ct-vault/text.hpp"
#include "ct-vault/vault_file.hpp"

namespace ct::vault {

using base::Error;
using base::Result;
using base::Status;

namespace {

Error not_initialized() { return Error::other(pick_text("凭证库未初始化", "Vault is not initialized")); }

MasterKeyView key_view(const base::SecretBuffer& key) { return MasterKeyView(key.data(), kMasterKeySize); }

Error key_changed() {
    return Error::other(pick_text("凭证库密钥已更换，请重新开启会话", "Vault key has changed; start a new session"));
}

}  // namespace

Vault build_data_dir_paths(const std::filesystem::path& dir) {
    Vault vault;
    vault.dir = dir;
    vault.master_key_path = dir / "master.key";
    vault.device_binding_key_path = dir / "device-binding.key";
    vault.vault_path = dir / "vault.enc";
    vault.audit_path = dir / "audit.log";
    vault.lock_path = dir / ".lock";
    return vault;
}

Status ensure_secure_data_dir(const Vault& vault) {
    if (!os::read_path_attributes(vault.dir).ok()) {
        // Created private (0700 under any umask). A folder another process created meanwhile
        // is checked below like any existing one.
        if (::mkdir(vault.dir.c_str(), 0700) != 0) {
            if (errno != EEXIST)
                return wrap_internal_error(Error::from_errno(vault.dir.string()));
        } else if (auto protect = protect_path_acl(vault.dir); !protect.ok()) {
            return wrap_internal_error(protect.error());
        }
    }
    CT_TRY(check_private_path(vault.dir, true));
    if (os::read_path_attributes(vault.vault_path).ok())
        CT_TRY(check_private_path(vault.vault_path, false));
    if (auto protect = protect_path_acl(vault.dir); !protect.ok())
        return wrap_internal_error(protect.error());
    return {};
}

Result<base::SecretBuffer> copy_master_key(const Vault& vault) {
    auto key = vault.keys->master_key_slot->copy_key();
    if (!key)
        return not_initialized();
    return std::move(*key);
}

Error recovery_read_only_error() {
    return Error::other(pick_text("恢复口令访问为只读；修改请用硬件解锁，或运行 corsanth recover-vault",
                                  "Recovery-passphrase access is read-only; unlock with hardware or run corsanth "
                                  "recover-vault to make changes"));
}

Status check_vault_key_unchanged(const Vault& vault) {
    CT_ASSIGN_OR_RETURN(const auto on_disk, read_master_key_metadata(vault.vault_path));
    if (on_disk != vault.keys->unlocked_key_metadata->get())
        return key_changed();
    return {};
}

namespace {

// What a load found: the document the handle keeps, or one read just now that the caller
// takes for itself and nobody else holds.
struct LoadedDocument {
    std::shared_ptr<const VaultData> kept;
    std::optional<VaultData> fresh;
};

// With `keep` false, a document read from the file is handed over instead of kept: a caller
// that changes the document and saves it (which keeps what it saved) would otherwise pay for
// a copy of the whole vault.
Result<LoadedDocument> load_document(const Vault& vault, bool keep) {
    DocumentCache& cache = *vault.keys->document_cache;
    const std::uint64_t epoch = cache.epoch();
    auto loaded = [&]() -> Result<LoadedDocument> {
        CT_ASSIGN_OR_RETURN(const base::SecretBuffer key, copy_master_key(vault));
        const std::optional<MasterKeyMetadata> expected = vault.keys->unlocked_key_metadata->get();
        CT_ASSIGN_OR_RETURN(std::optional<OpenedVaultFile> opened, open_vault_file(vault.vault_path));
        if (!opened) {
            if (expected)
                return key_changed();
            return LoadedDocument{nullptr, VaultData()};
        }
        // The same file as the document kept: its key metadata was compared with this key's
        // when the document was read, and a new key empties the cache.
        if (!keep) {
            if (auto taken = cache.take(opened->identity))
                return LoadedDocument{nullptr, std::move(*taken)};
        }
        if (auto kept = cache.find(opened->identity))
            return LoadedDocument{std::move(kept), std::nullopt};
        // Another session's handle may keep this very file, read under this key: one document
        // for them all, not a copy each.
        const std::optional<DocumentReader> reader = DocumentReader::of(key.span(), expected);
        if (keep && reader) {
            if (auto shared = cache.adopt(epoch, opened->identity, *reader, opened->fd))
                return LoadedDocument{std::move(shared), std::nullopt};
        }
        CT_ASSIGN_OR_RETURN(const ReadVaultFile read, read_vault_file(*opened, vault.vault_path));
        if (read.file.master_key != expected)
            return key_changed();
        CT_ASSIGN_OR_RETURN(VaultData data, decrypt_checked_file(read.file, read.checked, key_view(key)));
        if (!keep) {
            // The file is known to carry this key's metadata: the save that follows need not
            // read it again to check that.
            cache.store(epoch, opened->identity, std::move(opened->fd), nullptr);
            return LoadedDocument{nullptr, std::move(data)};
        }
        std::shared_ptr<const VaultData> document = std::make_shared<VaultData>(std::move(data));
        cache.store(epoch, opened->identity, std::move(opened->fd), document, reader ? &*reader : nullptr);
        return LoadedDocument{std::move(document), std::nullopt};
    }();
    if (!loaded.ok())
        cache.clear();
    return loaded;
}

}  // namespace

Result<std::shared_ptr<const VaultData>> load_vault_document(const Vault& vault) {
    CT_ASSIGN_OR_RETURN(LoadedDocument loaded, load_document(vault, true));
    if (loaded.fresh)
        return std::make_shared<const VaultData>(std::move(*loaded.fresh));
    return std::move(loaded.kept);
}

Result<VaultData> load_vault(const Vault& vault) {
    CT_ASSIGN_OR_RETURN(LoadedDocument loaded, load_document(vault, false));
    if (loaded.fresh)
        return std::move(*loaded.fresh);
    return VaultData(*loaded.kept);
}

namespace {

// Whether vault.enc still carries the key metadata of the handle's key. When vault.enc is
// still the file whose document the cache keeps (read under this very key), that is known
// without reading it again.
Status check_key_unchanged_for_save(const Vault& vault) {
    auto opened = open_vault_file(vault.vault_path);
    if (opened.ok() && *opened && vault.keys->document_cache->holds((*opened)->identity))
        return {};
    return check_vault_key_unchanged(vault);
}

// `movable`, when given, is `data` itself, which the caller gives up: the kept document takes
// it over instead of a copy (a copy of a large vault costs about what its decoding does).
Status save_vault_document(const Vault& vault, const VaultData& data, VaultData* movable) {
    if (vault.keys->recovery_read_only.load())
        return recovery_read_only_error();
    DocumentCache& cache = *vault.keys->document_cache;
    const std::uint64_t epoch = cache.epoch();
    auto saved = [&]() -> Status {
        CT_TRY(check_key_unchanged_for_save(vault));
        CT_ASSIGN_OR_RETURN(const base::SecretBuffer key, copy_master_key(vault));
        const std::optional<MasterKeyMetadata> metadata = vault.keys->unlocked_key_metadata->get();
        // The buffers (about three times the file) are lent by the process, reused by the
        // saves of a burst: fresh ones of a large vault are new mappings whose first touches
        // cost more than sealing itself. The plaintext in them is wiped as the lease ends,
        // their storage given back once the helper has been idle for a moment, and at relock.
        std::optional<SealBufferLease> lease(std::in_place);
        SealBuffers& buffers = **lease;
        CT_ASSIGN_OR_RETURN(const bool reads_back_unchanged,
                            seal_vault_file_into(data, key_view(key), metadata, buffers));
        auto written_or = write_vault_file_kept(vault, std::string_view(buffers.bytes));
        lease.reset();
        CT_ASSIGN_OR_RETURN(WrittenVaultFile written, std::move(written_or));
        // The file just written reads back as exactly `data`: the next load of this handle
        // need not decrypt it again.
        // A document the caller keeps is not copied: a copy of a large vault costs about what
        // reading the file again does, and only a later load would need it. Either way the
        // file written is known to carry this key's metadata.
        std::shared_ptr<const VaultData> kept;
        std::optional<DocumentReader> reader;
        if (reads_back_unchanged && movable) {
            kept = std::make_shared<VaultData>(std::move(*movable));
            reader = DocumentReader::of(key.span(), metadata);
        }
        cache.store(epoch, written.identity, std::move(written.fd), std::move(kept), reader ? &*reader : nullptr);
        return {};
    }();
    if (!saved.ok())
        cache.clear();
    return saved;
}

}  // namespace

Status save_vault(const Vault& vault, const VaultData& data) { return save_vault_document(vault, data, nullptr); }

Status save_vault(const Vault& vault, VaultData&& data) { return save_vault_document(vault, data, &data); }

Result<WrittenVaultFile> write_vault_file_kept(const Vault& vault, std::string_view content) {
    auto suffix = random_hex(4);
    if (!suffix.ok())
        return wrap_internal_error(suffix.error());
    const std::filesystem::path temp =
        vault.vault_path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + *suffix;

    auto fd = os::create_new_private_file(temp);
    if (!fd.ok())
        return wrap_internal_error(fd.error());
    // Created 0600 already; this strips any ACL a default ACL of the folder gave it.
    Status status = protect_path_acl(temp);
    if (status.ok())
        status = os::write_and_sync(
            fd->get(), std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), temp);
    if (status.ok())
        status = os::replace_and_sync_folder(temp, vault.vault_path);
    if (status.ok()) {
        // Taken from the descriptor: the renamed file is this one whatever happens to the path.
        auto identity = os::read_file_identity(fd->get(), vault.vault_path);
        if (!identity.ok())
            return wrap_internal_error(identity.error());
        return WrittenVaultFile{std::move(*fd), *identity};
    }
    fd->reset();
    ::unlink(temp.c_str());  // gone already when only the folder flush failed
    return wrap_internal_error(status.error());
}

Status write_vault_file(const Vault& vault, std::span<const std::uint8_t> content) {
    CT_TRY(write_vault_file_kept(vault, std::string_view(reinterpret_cast<const char*>(content.data()), content.size())));
    return {};
}

bool relock_vault(Vault& vault) { return remove_master_key(*vault.keys); }

Result<std::string> random_hex(std::size_t n) {
    CT_ASSIGN_OR_RETURN(const auto bytes, base::random_bytes(n));
    return base::to_hex(bytes);
}

}  // namespace ct::vault
