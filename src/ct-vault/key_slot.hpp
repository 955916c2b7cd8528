// The shared slot that holds the unlocked master key, and the interface through which the
// vault asks a key provider for its key.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/document_cache.hpp"
#include "ct-vault/key_metadata.hpp"

namespace ct::vault {

inline constexpr std::size_t kMasterKeySize = 32;
using MasterKeyView = std::span<const std::uint8_t, kMasterKeySize>;

struct KeyHolder;

// A mutex over an optional 32-byte key. The key's page is allocated once, pinned in RAM and
// kept out of core dumps; a new key overwrites the old one in place. When the last holder of
// the slot lets it go, the page is zeroed before it is unmapped.
class MasterKeySlot {
  public:
    // A copy of the key for one encryption or decryption, or nothing while locked.
    std::optional<base::SecretBuffer> copy_key() const;
    bool holds_key() const;
    // Runs `use` with the key while holding the slot's mutex, so that what it reads next
    // (the metadata slot) belongs to this key; returns false without a call while locked.
    template <typename F>
    bool with_key(F&& use) const {
        std::lock_guard lock(mutex_);
        if (!full_)
            return false;
        use(std::span<const std::uint8_t>(key_->data(), kMasterKeySize));
        return true;
    }

  private:
    friend void install_master_key(KeyHolder&, MasterKeyView, const std::optional<MasterKeyMetadata>&, bool);
    friend bool remove_master_key(KeyHolder&);
    friend struct KeySlotInspector;  // lets tests see that a new key overwrites the old one
    mutable std::mutex mutex_;
    std::unique_ptr<base::PinnedSecret> key_;  // allocated on first install
    bool full_ = false;
};

// A mutex over the metadata under which the key in the slot was installed.
class KeyMetadataSlot {
  public:
    std::optional<MasterKeyMetadata> get() const;

  private:
    friend void install_master_key(KeyHolder&, MasterKeyView, const std::optional<MasterKeyMetadata>&, bool);
    friend bool remove_master_key(KeyHolder&);
    mutable std::mutex mutex_;
    std::optional<MasterKeyMetadata> metadata_;
};

// The three key fields of a vault handle. The key and metadata slots are shared with the
// snapshot handles made from it; the read-only flag belongs to the handle.
struct KeyHolder {
    std::shared_ptr<MasterKeySlot> master_key_slot = std::make_shared<MasterKeySlot>();
    std::shared_ptr<KeyMetadataSlot> unlocked_key_metadata = std::make_shared<KeyMetadataSlot>();
    std::atomic<bool> recovery_read_only{false};  // the key came from the recovery passphrase
    // The last document decrypted under the key in the slot; emptied with every change of key.
    std::shared_ptr<DocumentCache> document_cache = std::make_shared<DocumentCache>();

    KeyHolder() = default;
    KeyHolder(const KeyHolder&) = delete;
    KeyHolder& operator=(const KeyHolder&) = delete;

    // A holder for a snapshot handle: the same two slots and document cache, the flag's
    // current value.
    std::unique_ptr<KeyHolder> share() const;
};

// Installs a key under the key slot's mutex, held for the whole installation (so a reader
// never sees a new key with old metadata): stores the read-only flag, zeroes the previous
// key, copies the new one, then replaces the metadata under its own mutex. The caller wipes
// its own copies of the key afterwards. A key read from a legacy file comes without metadata.
// The document cache is emptied.
void install_master_key(KeyHolder& holder, MasterKeyView key, const std::optional<MasterKeyMetadata>& metadata,
                        bool read_only);

// Locks the holder again: under the key slot's mutex zeroes the key and empties the slot,
// empties the metadata slot and the document cache, lets the process's idle save buffers go
// and clears the read-only flag. Answers the flag's former value.
bool remove_master_key(KeyHolder& holder);

// A provider's new key: its metadata and the 32 bytes it releases.
struct CreatedHardwareKey {
    EnclaveMetadata metadata;
    base::SecretBuffer key;
};

// The key provider interface given to unlocking and initialisation as a shared object.
// Errors are the provider's own texts and are passed on unchanged.
class HardwareKeyOps {
  public:
    virtual ~HardwareKeyOps() = default;
    // Makes a new key; `reason` is a text the provider may show to the owner.
    virtual base::Result<CreatedHardwareKey> create(std::string_view reason) = 0;
    // Re-derives the 32-byte key that `metadata` (already validated) describes.
    virtual base::Result<base::SecretBuffer> derive(const EnclaveMetadata& metadata, std::string_view reason) = 0;
};

}  // namespace ct::vault
