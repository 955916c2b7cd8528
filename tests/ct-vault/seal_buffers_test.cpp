// The save buffers are the process's: saves of different handles take one set in turn, a set is
// wiped before another save gets it, saves at once get sets of their own, and the storage goes
// back when the process lets the idle sets go or a key is removed.
#include <gtest/gtest.h>

#include <algorithm>

#include "ct-vault/seal_buffers.hpp"
#include "ct-vault/vault_handle.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"

namespace ct::vault {
namespace {

VaultData many_types(int count) {
    VaultData data;
    for (int i = 0; i < count; ++i) {
        const std::string name = "type-" + std::to_string(i);
        data.types[name] = TypeRecord{"a description long enough to make the text large",
                                      "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"};
        data.credentials[name];
    }
    return data;
}

// Whether every byte of the buffer's storage, not only its contents, is zero.
bool storage_zero(const base::SecretBuffer& buffer) {
    return std::all_of(buffer.data(), buffer.data() + buffer.capacity(), [](std::uint8_t b) { return b == 0; });
}

TEST(SaveBuffers, SavesOfTwoHandlesShareOneSetWipedBetweenThemUntilTheIdleSetsAreFreed) {
    free_idle_seal_buffers();
    TempDir first_dir;
    TempDir second_dir;
    Vault first = make_unlocked_vault(first_dir.path());
    Vault second = make_unlocked_vault(second_dir.path());
    ASSERT_TRUE(save_vault(first, many_types(400)).ok());
    const auto file_size = std::filesystem::file_size(first_dir / "vault.enc");

    std::size_t kept = 0;
    {
        const SealBufferLease lease;
        const SealBuffers& set = *lease;
        // The set the first handle's save used: empty, its storage kept and zeroed.
        EXPECT_TRUE(set.plaintext.empty() && set.opened.empty() && set.sealed.empty() && set.bytes.empty());
        EXPECT_GE(set.bytes.capacity(), file_size);
        EXPECT_GT(set.plaintext.capacity(), 0u);
        EXPECT_TRUE(storage_zero(set.plaintext));
        EXPECT_TRUE(storage_zero(set.opened));
        kept = set.bytes.capacity();

        // A save while that set is lent takes another one.
        ASSERT_TRUE(save_vault(second, many_types(10)).ok());
    }
    // The other handle's save did not grow a set of its own for good: the two sets are kept
    // idle, the large one among them.
    {
        const SealBufferLease a;
        const SealBufferLease b;
        EXPECT_EQ(std::max((*a).bytes.capacity(), (*b).bytes.capacity()), kept);
    }
    ASSERT_TRUE(save_vault(second, many_types(400)).ok());
    EXPECT_EQ(read_stored_vault(second_dir.path()).types.size(), 400u);

    free_idle_seal_buffers();
    {
        const SealBufferLease lease;
        EXPECT_EQ((*lease).bytes.capacity(), std::string().capacity());
        EXPECT_EQ((*lease).plaintext.capacity(), 0u);
        EXPECT_EQ((*lease).sealed.capacity(), 0u);
    }

    // Removing a key lets the idle sets go as well.
    ASSERT_TRUE(save_vault(first, many_types(400)).ok());
    (void)relock_vault(first);
    const SealBufferLease lease;
    EXPECT_EQ((*lease).bytes.capacity(), std::string().capacity());
}

}  // namespace
}  // namespace ct::vault
