#include "ct-vault/document_cache.hpp"

#include <utility>

namespace ct::vault {

std::shared_ptr<const VaultData> DocumentCache::find(const os::FileIdentity& identity) const {
    std::lock_guard lock(mutex_);
    if (!identity_ || !(*identity_ == identity))
        return nullptr;
    return document_;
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
