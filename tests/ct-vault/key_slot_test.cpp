/*
 * Checks what installing and removing a master key do to a KeyHolder: to the slot with the key
 * bytes, the slot with the key's metadata, and the recovery_read_only flag. The tests change the
 * holder through install_master_key and remove_master_key, then read it back through copy_key,
 * with_key and the metadata slot. KeySlotInspector gives the raw address of the key bytes, which
 * tests keep across calls to tell overwriting in place from a new buffer. Snapshots from share()
 * use the same two slots, and the last test sets a reader thread against a thread that keeps
 * installing.
 */
#include "ct-vault/key_slot.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures.hpp"

namespace ct::vault {

// Lets the test look at the slot's own storage.
struct KeySlotInspector {
    // Null while the slot has no key buffer, so a caller must know that a key was installed before
    // it reads 32 bytes from here.
    static const std::uint8_t* storage(const MasterKeySlot& slot) { return slot.key_ ? slot.key_->data() : nullptr; }
};

namespace {

using namespace testing;

std::array<std::uint8_t, 32> key_slot_key_of(std::uint8_t v) {
    std::array<std::uint8_t, 32> k{};
    k.fill(v);
    return k;
}

TEST(KeySlot, InstallReplacesTheKeyInPlaceAndTheMetadataWithIt) {
    KeyHolder holder;
    EXPECT_FALSE(holder.master_key_slot->holds_key());
    EXPECT_FALSE(holder.master_key_slot->copy_key().has_value());

    const auto first = key_slot_key_of(0xA1);
    install_master_key(holder, first, valid_metadata(KeyProvider::windows_hello), false);
    const std::uint8_t* storage = KeySlotInspector::storage(*holder.master_key_slot);
    // ASSERT rather than EXPECT, because the next line reads through the pointer.
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(storage, storage + 32), std::vector<std::uint8_t>(first.begin(), first.end()));

    const auto second = key_slot_key_of(0xB2);
    install_master_key(holder, second, valid_metadata(KeyProvider::software_key), false);
    // The same pinned storage now holds only the new key: the old bytes are gone from memory.
    EXPECT_EQ(KeySlotInspector::storage(*holder.master_key_slot), storage);
    EXPECT_EQ(std::vector<std::uint8_t>(storage, storage + 32), std::vector<std::uint8_t>(second.begin(), second.end()));
    auto copy = holder.master_key_slot->copy_key();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->view(), std::string(32, '\xB2'));
    EXPECT_EQ(holder.unlocked_key_metadata->get()->provider, KeyProvider::software_key);
}

TEST(KeySlot, RemovingTheKeyZeroesItInPlaceAndEmptiesBothSlots) {
    KeyHolder holder;
    // Installed with the flag true, so that the later check for false shows that removal resets
    // it.
    install_master_key(holder, key_slot_key_of(0xC3), valid_metadata(), true);
    auto snapshot = holder.share();
    // Taken before the removal and read after it, which relies on the slot keeping its buffer when
    // the key goes.
    const std::uint8_t* storage = KeySlotInspector::storage(*holder.master_key_slot);
    EXPECT_TRUE(remove_master_key(holder));
    EXPECT_EQ(std::vector<std::uint8_t>(storage, storage + 32), std::vector<std::uint8_t>(32, 0));
    EXPECT_FALSE(holder.master_key_slot->holds_key());
    EXPECT_FALSE(holder.unlocked_key_metadata->get().has_value());
    EXPECT_FALSE(holder.recovery_read_only.load());
    // A snapshot shares the slots, so it is locked with its origin.
    EXPECT_FALSE(snapshot->master_key_slot->copy_key().has_value());
    // With the slot already empty the call returns false, so its result says whether there was a
    // key to remove.
    EXPECT_FALSE(remove_master_key(holder));
}

TEST(KeySlot, ReadOnlyFlagFollowsTheLatestInstall) {
    KeyHolder holder;
    install_master_key(holder, key_slot_key_of(1), valid_metadata(), true);
    EXPECT_TRUE(holder.recovery_read_only.load());
    install_master_key(holder, key_slot_key_of(2), valid_metadata(), false);
    EXPECT_FALSE(holder.recovery_read_only.load());
}

TEST(KeySlot, SnapshotsShareTheSlotsButNotTheFlag) {
    KeyHolder holder;
    install_master_key(holder, key_slot_key_of(3), valid_metadata(), true);
    auto snapshot = holder.share();
    EXPECT_TRUE(snapshot->recovery_read_only.load());
    install_master_key(holder, key_slot_key_of(4), valid_metadata(KeyProvider::tpm2), false);
    // The snapshot was taken while key 3 was installed, yet it reads key 4 and the tpm2 metadata.
    // Its flag stays true, because that was the value when share() ran.
    EXPECT_EQ(snapshot->master_key_slot->copy_key()->view(), std::string(32, '\x04'));
    EXPECT_EQ(snapshot->unlocked_key_metadata->get()->provider, KeyProvider::tpm2);
    EXPECT_TRUE(snapshot->recovery_read_only.load());
}

TEST(KeySlot, ReadersNeverSeeANewKeyWithOldMetadata) {
    // Key k is always installed with a provider derived from k; a reader that takes the key's
    // mutex first (as users of the slot do) must always find the matching metadata.
    KeyHolder holder;
    const KeyProvider providers[] = {KeyProvider::windows_hello, KeyProvider::tpm2};
    const MasterKeyMetadata metas[] = {valid_metadata(providers[0]), valid_metadata(providers[1])};
    // Key 0 goes in before the reader starts, paired with metas[0] like the other even keys.
    install_master_key(holder, key_slot_key_of(0), metas[0], false);
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::thread reader([&] {
        while (!stop.load()) {
            std::optional<base::SecretBuffer> key;
            std::optional<MasterKeyMetadata> meta;
            holder.master_key_slot->with_key([&](std::span<const std::uint8_t> k) {
                key.emplace(k);
                // Read inside the callback, while the key is still held. Read after with_key
                // returned, the metadata could belong to a later install and count as a false
                // mismatch.
                meta = holder.unlocked_key_metadata->get();
            });
            // The low bit of a key byte picks the provider, and it survives the narrowing to 8
            // bits: i = 257 gives bytes of 1, and both 257 & 1 and 1 & 1 are 1.
            if (key && meta && meta->provider != providers[(*key)[0] & 1])
                ++mismatches;
        }
    });
    for (int i = 1; i < 2000; ++i)
        install_master_key(holder, key_slot_key_of(static_cast<std::uint8_t>(i)), metas[i & 1], false);
    // Must come before join(), since the reader loops until it sees the flag.
    stop = true;
    reader.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace ct::vault
