#include "ct-vault/key_slot.hpp"

#include <cstring>

#include "ct-vault/seal_buffers.hpp"

namespace ct::vault {

std::optional<base::SecretBuffer> MasterKeySlot::copy_key() const {
    std::optional<base::SecretBuffer> out;
    with_key([&](std::span<const std::uint8_t> key) { out.emplace(key); });
    return out;
}

bool MasterKeySlot::holds_key() const {
    std::lock_guard lock(mutex_);
    return full_;
}

std::optional<MasterKeyMetadata> KeyMetadataSlot::get() const {
    std::lock_guard lock(mutex_);
    return metadata_;
}

std::unique_ptr<KeyHolder> KeyHolder::share() const {
    auto out = std::make_unique<KeyHolder>();
    out->master_key_slot = master_key_slot;
    out->unlocked_key_metadata = unlocked_key_metadata;
    out->document_cache = document_cache;
    out->recovery_read_only.store(recovery_read_only.load());
    return out;
}

void install_master_key(KeyHolder& holder, MasterKeyView key, const std::optional<MasterKeyMetadata>& metadata,
                        bool read_only) {
    MasterKeySlot& slot = *holder.master_key_slot;
    std::lock_guard key_lock(slot.mutex_);
    holder.recovery_read_only.store(read_only);
    // PinnedSecret locks its page with mlock when it is made; a refusal is ignored (the
    // key still works, it may just be paged out).
    if (!slot.key_)
        slot.key_ = std::make_unique<base::PinnedSecret>(kMasterKeySize);
    if (slot.full_)
        base::secure_wipe(slot.key_->data(), kMasterKeySize);
    std::memcpy(slot.key_->data(), key.data(), kMasterKeySize);
    slot.full_ = true;
    {
        KeyMetadataSlot& meta = *holder.unlocked_key_metadata;
        std::lock_guard meta_lock(meta.mutex_);
        meta.metadata_ = metadata;
    }
    holder.document_cache->clear();
}

bool remove_master_key(KeyHolder& holder) {
    MasterKeySlot& slot = *holder.master_key_slot;
    std::lock_guard key_lock(slot.mutex_);
    if (slot.key_)
        base::secure_wipe(slot.key_->data(), kMasterKeySize);
    slot.full_ = false;
    {
        KeyMetadataSlot& meta = *holder.unlocked_key_metadata;
        std::lock_guard meta_lock(meta.mutex_);
        meta.metadata_.reset();
    }
    holder.document_cache->clear();
    free_idle_seal_buffers();
    return holder.recovery_read_only.exchange(false);
}

}  // namespace ct::vault
