// The last vault document a handle decrypted, kept while vault.enc is still the same file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-vault/key_metadata.hpp"
#include "ct-vault/os/private_files.hpp"
#include "ct-vault/records.hpp"

namespace ct::vault {

// Who read a document: a digest of its key under a secret of this process (the key itself is
// never kept for this) and that key's metadata. Handles of equal readers would decrypt the
// same file to the same document, so one of them may reuse what another has read.
struct DocumentReader {
    base::SecretBuffer key_digest;
    std::optional<MasterKeyMetadata> metadata;

    // Nothing when no secret can be drawn for the digest (documents are then never shared).
    static std::optional<DocumentReader> of(std::span<const std::uint8_t> key,
                                            const std::optional<MasterKeyMetadata>& metadata);
};

// Reuse is exact because no writer ever changes vault.enc in place: every writer writes a new
// file and renames it over the old one, so another content always comes with another inode.
// The descriptor of the file the document came from stays open here, so that inode cannot be
// freed and handed to a later file while the document is kept: an equal identity (device,
// inode, size, last write in nanoseconds) is then the very same file. The document's secrets
// live in wiping storage and are zeroed when the last reader lets the document go.
//
// Every handle (each of the helper's sessions has one) has a cache of its own, but a document
// is shared: the last one kept with its reader is offered to the other handles of the process,
// which take it for the same file under an equal reader instead of holding a copy each. It is
// offered only while the handle that kept it still keeps it, so the file is still pinned there.
class DocumentCache : public std::enable_shared_from_this<DocumentCache> {
  public:
    // The document read from the file with this identity, or null.
    std::shared_ptr<const VaultData> find(const os::FileIdentity& identity) const;
    // Whether the file with this identity is the one last read or written under the key in
    // place (its key metadata is then known to be this key's), with or without its document.
    bool holds(const os::FileIdentity& identity) const;
    // The document of the file with this identity for a writer to change, moved out rather
    // than copied, when no reader holds it; the identity stays known. Nothing otherwise.
    std::optional<VaultData> take(const os::FileIdentity& identity);
    // Counts the clears. A reader takes it before it copies the key, and its document is kept
    // only while no clear came meanwhile: a document read under a key that was replaced or
    // removed during the read is never kept.
    std::uint64_t epoch() const;
    // Keeps `document` as the content of the open file `pinned` with this identity, unless
    // the cache was cleared since `epoch` was taken. A null document keeps only the identity:
    // the file is known, its content is not kept. The document must not be an object made
    // const (take moves out of it).
    // With `reader`, a document kept here is the one offered to the other handles (a cache
    // made outside a shared_ptr offers nothing); without, it is kept for this handle only.
    void store(std::uint64_t epoch, const os::FileIdentity& identity, base::UniqueFd pinned,
               std::shared_ptr<const VaultData> document, const DocumentReader* reader = nullptr);
    // The document another handle offers for the file with this identity, read by an equal
    // reader, now kept here as store keeps it (`pinned` taken); null, and `pinned` left, when
    // none is offered or the cache was cleared since `epoch` was taken.
    std::shared_ptr<const VaultData> adopt(std::uint64_t epoch, const os::FileIdentity& identity,
                                           const DocumentReader& reader, base::UniqueFd& pinned);
    // Drops the document (relock, a new key, any failed load or save).
    void clear();

  private:
    mutable std::mutex mutex_;
    std::uint64_t epoch_ = 0;
    std::optional<os::FileIdentity> identity_;
    base::UniqueFd pinned_;
    std::shared_ptr<const VaultData> document_;
};

}  // namespace ct::vault
