#include "ct-vault/document_cache.hpp"

#include <utility>

namespace ct::vault {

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
                          std::shared_ptr<const VaultData> document) {
    std::shared_ptr<const VaultData> old;  // released after the mutex
    std::lock_guard lock(mutex_);
    if (epoch != epoch_)
        return;
    identity_ = identity;
    pinned_ = std::move(pinned);
    old = std::exchange(document_, std::move(document));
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
