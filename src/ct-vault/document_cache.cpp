#include "ct-vault/document_cache.hpp"

#include <utility>

#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"

namespace ct::vault {

namespace {

// The secret of this process the key digests are made under; empty when none could be drawn.
const base::SecretBuffer& reader_digest_secret() {
    static const base::SecretBuffer secret = [] {
        auto drawn = base::random_secret(32);
        return drawn ? std::move(*drawn) : base::SecretBuffer();
    }();
    return secret;
}

// The one document offered to every handle of the process: which file, who read it, and the
// cache that keeps it (asked again, so that the offer ends with that cache's keeping).
struct OfferedDocument {
    std::mutex mutex;
    std::weak_ptr<const DocumentCache> cache;
    os::FileIdentity identity;
    base::SecretBuffer key_digest;
    std::optional<MasterKeyMetadata> metadata;
};

OfferedDocument& offered_document() {
    static OfferedDocument* const offered = new OfferedDocument();  // never destroyed: used until exit
    return *offered;
}

bool same_reader(const DocumentReader& a, const base::SecretBuffer& key_digest,
                 const std::optional<MasterKeyMetadata>& metadata) {
    return a.metadata == metadata && a.key_digest.size() == key_digest.size() &&
           base::crypto::constant_time_equal(a.key_digest.span(), key_digest.span());
}

}  // namespace

std::optional<DocumentReader> DocumentReader::of(std::span<const std::uint8_t> key,
                                                 const std::optional<MasterKeyMetadata>& metadata) {
    const base::SecretBuffer& secret = reader_digest_secret();
    if (secret.size() == 0)
        return std::nullopt;
    return DocumentReader{base::crypto::hmac(base::crypto::HashAlgorithm::sha256, secret.span(), key), metadata};
}

std::shared_ptr<const VaultData> DocumentCache::find(const os::FileIdentity& identity) const {
    std::lock_guard lock(mutex_);
    if (!identity_ || !(*identity_ == identity))
        return nullptr;
    return document_;
}

bool DocumentCache::holds(const os::FileIdentity& identity) const {
    std::lock_guard lock(mutex_);
    return identity_ && *identity_ == identity;
}

std::optional<VaultData> DocumentCache::take(const os::FileIdentity& identity) {
    std::shared_ptr<const VaultData> emptied;  // released after the mutex
    std::lock_guard lock(mutex_);
    // Readers get the document only through find, under the mutex: with no other owner now,
    // none can appear while it is moved out.
    if (!identity_ || !(*identity_ == identity) || !document_ || document_.use_count() != 1)
        return std::nullopt;
    // Stored documents are never objects made const (see store): moving out of one is sound.
    std::optional<VaultData> out(std::move(const_cast<VaultData&>(*document_)));
    emptied = std::move(document_);
    return out;
}

std::uint64_t DocumentCache::epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

void DocumentCache::store(std::uint64_t epoch, const os::FileIdentity& identity, base::UniqueFd pinned,
                          std::shared_ptr<const VaultData> document, const DocumentReader* reader) {
    std::shared_ptr<const VaultData> old;  // released after the mutexes
    const bool offer = reader != nullptr && document != nullptr;
    {
        std::lock_guard lock(mutex_);
        if (epoch != epoch_)
            return;
        identity_ = identity;
        pinned_ = std::move(pinned);
        old = std::exchange(document_, std::move(document));
    }
    // Offered after this cache's own mutex is let go: adopt takes the offer's mutex first.
    std::weak_ptr<const DocumentCache> self = weak_from_this();
    if (!offer || self.expired())
        return;
    OfferedDocument& offered = offered_document();
    std::lock_guard lock(offered.mutex);
    offered.cache = std::move(self);
    offered.identity = identity;
    offered.key_digest = base::SecretBuffer(reader->key_digest.span());
    offered.metadata = reader->metadata;
}

std::shared_ptr<const VaultData> DocumentCache::adopt(std::uint64_t epoch, const os::FileIdentity& identity,
                                                      const DocumentReader& reader, base::UniqueFd& pinned) {
    std::shared_ptr<const DocumentCache> keeper;
    {
        OfferedDocument& offered = offered_document();
        std::lock_guard lock(offered.mutex);
        if (!(offered.identity == identity) || !same_reader(reader, offered.key_digest, offered.metadata))
            return nullptr;
        keeper = offered.cache.lock();
    }
    if (!keeper || keeper.get() == this)
        return nullptr;
    // Still kept there, so that file is still pinned there: the identity names this very file.
    std::shared_ptr<const VaultData> document = keeper->find(identity);
    if (!document)
        return nullptr;
    std::shared_ptr<const VaultData> old;  // released after the mutex
    std::lock_guard lock(mutex_);
    if (epoch != epoch_)
        return nullptr;
    identity_ = identity;
    pinned_ = std::move(pinned);
    old = std::exchange(document_, document);
    return document;
}

void DocumentCache::clear() {
    std::shared_ptr<const VaultData> old;
    base::UniqueFd pinned;
    {
        std::lock_guard lock(mutex_);
        ++epoch_;
        identity_.reset();
        pinned = std::move(pinned_);
        old = std::move(document_);
    }
}

}  // namespace ct::vault
