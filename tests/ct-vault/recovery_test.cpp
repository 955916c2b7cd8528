/*
 * Checks the copy of the master key that a recovery passphrase opens. Wrapping derives a key from
 * the passphrase and a salt, encrypts the master key with AES-256-GCM under a fixed associated
 * text, and stores salt, nonce and ciphertext as base64. Round trips compare the unwrapped key
 * with a fixed one. Two tests go below the wrap and unwrap calls: one opens a wrap by hand, the
 * other builds one by hand, so they pin the stored layout itself.
 */
#include "ct-vault/recovery.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ct-base/base64.hpp"
#include "ct-vault/vault_file.hpp"
#include "fixtures.hpp"
#include "passphrase_cases.hpp"

namespace ct::vault {
namespace {

using testing::bytes;
using testing::filled;

constexpr std::string_view kLengthText = "Recovery passphrase must be 12–1024 bytes; use a separate long passphrase";
constexpr std::string_view kWrongText = "Incorrect recovery passphrase or corrupt recovery data";

const std::vector<std::uint8_t> kMasterKey = filled(32, 0x42);

// The view borrows the bytes of kMasterKey, which lives as long as the program, so it can be
// handed out freely.
MasterKeyView master_key() { return MasterKeyView(kMasterKey.data(), 32); }

std::vector<std::uint8_t> decoded(const std::string& b64) { return *base::base64_decode(b64); }

// Opens a wrap by hand under the given associated data.
base::Result<base::SecretBuffer> open_with_aad(const WrappedMasterKey& wrap, std::string_view passphrase,
                                               std::string_view aad) {
    const auto parts = check_recovery_wrap(wrap);
    if (!parts.ok())
        return parts.error();
    CT_ASSIGN_OR_RETURN(const auto kek, derive_recovery_kek(passphrase, parts->salt));
    // The stored ciphertext is 48 bytes: 32 of encrypted key followed by the 16-byte GCM tag. Both
    // slices below rely on that length.
    const auto ct = std::span<const std::uint8_t>(parts->ciphertext);
    return aes256gcm_decrypt(MasterKeyView(kek.data(), 32), parts->nonce, bytes(aad), ct.first(32),
                             std::span<const std::uint8_t, 16>(ct.data() + 32, 16));
}

TEST(RecoveryWrap, PassphraseLengthIsCheckedInBytesBothEndsAllowed) {
    auto cases = testing::passphrase_length_cases();
    cases.push_back({"12 bytes", std::string(12, 'p'), true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_recovery_passphrase_length(c.passphrase).ok(), c.accepted);
        // Wrapping applies the length rule itself, so its outcome has to agree with the separate
        // check above.
        auto wrap = wrap_master_key_for_recovery(master_key(), c.passphrase);
        ASSERT_EQ(wrap.ok(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(wrap.error().message, kLengthText);
            continue;
        }
        EXPECT_EQ(wrap->version, 1u);
        EXPECT_TRUE(check_recovery_wrap(*wrap).ok());
        auto key = unwrap_master_key_with_passphrase(*wrap, c.passphrase);
        ASSERT_TRUE(key.ok()) << key.error().message;
        EXPECT_EQ(std::vector<std::uint8_t>(key->data(), key->data() + key->size()), kMasterKey);
    }
}

TEST(RecoveryWrap, EachWrapIsFreshAndBoundToItsAssociatedData) {
    const std::string passphrase = "correct horse battery";
    auto a = wrap_master_key_for_recovery(master_key(), passphrase);
    auto b = wrap_master_key_for_recovery(master_key(), passphrase);
    ASSERT_TRUE(a.ok() && b.ok());
    // Key and passphrase are the same in both calls, so the differences can come only from a new
    // salt and nonce per wrap.
    EXPECT_NE(a->salt, b->salt);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    EXPECT_EQ(decoded(a->salt).size(), 16u);
    EXPECT_EQ(decoded(a->nonce).size(), 12u);
    EXPECT_EQ(decoded(a->ciphertext).size(), 48u);

    // The command line opens the wrap under this very text; any other text fails.
    auto right = open_with_aad(*a, passphrase, "corsanth/master-key/recovery/v1");
    ASSERT_TRUE(right.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(right->data(), right->data() + right->size()), kMasterKey);
    // Key, nonce and ciphertext are right here; GCM also authenticates the associated text, so one
    // changed character is enough to fail the tag.
    EXPECT_FALSE(open_with_aad(*a, passphrase, "corsanth/master-key/recovery/v2").ok());
    EXPECT_FALSE(open_with_aad(*a, passphrase, "").ok());
}

TEST(RecoveryUnwrap, WrongPassphraseDamagedWrapAndOverlongPassphraseShareOneText) {
    const std::string passphrase = "correct horse battery";
    auto wrap = wrap_master_key_for_recovery(master_key(), passphrase);
    ASSERT_TRUE(wrap.ok());

    WrappedMasterKey flipped = *wrap;
    auto ct = decoded(flipped.ciphertext);
    // Flips one bit and encodes again, which keeps the base64 valid and the length at 48 bytes.
    // The wrap still looks well formed, and the failure comes from decryption.
    ct[0] ^= 1;
    flipped.ciphertext = base::base64_encode(ct);
    WrappedMasterKey version2 = *wrap;
    version2.version = 2;

    struct Case {
        std::string name;
        WrappedMasterKey wrap;
        std::string passphrase;
    };
    // One text for all four causes means that the caller cannot tell a wrong passphrase from
    // damaged data. The last length, 1025, is one byte over the limit.
    const Case cases[] = {
        {"wrong passphrase", *wrap, "correct horse battery!"},
        {"ciphertext altered", flipped, passphrase},
        {"unknown version", version2, passphrase},
        {"passphrase over 1024 bytes", *wrap, std::string(1025, 'p')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = unwrap_master_key_with_passphrase(c.wrap, c.passphrase);
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error().message, kWrongText);
    }
}

TEST(RecoveryUnwrap, AWrapUnderAShortPassphraseStillOpens) {
    // Only new passphrases must be 12 bytes long; a wrap made under an older rule opens.
    const std::string passphrase = "short";
    std::array<std::uint8_t, 16> salt{};
    salt.fill(7);
    const std::array<std::uint8_t, 12> nonce{};
    // Derives the key directly, because wrap_master_key_for_recovery would refuse these 5 bytes.
    auto kek = derive_recovery_kek(passphrase, salt);
    ASSERT_TRUE(kek.ok());
    auto sealed = aes256gcm_encrypt(MasterKeyView(kek->data(), 32), nonce, bytes("corsanth/master-key/recovery/v1"),
                                    kMasterKey);
    ASSERT_TRUE(sealed.ok());
    // The encryption result already carries the tag at its end, so it can be stored as it is.
    const WrappedMasterKey wrap{1, base::base64_encode(salt), base::base64_encode(nonce), base::base64_encode(*sealed)};
    auto key = unwrap_master_key_with_passphrase(wrap, passphrase);
    ASSERT_TRUE(key.ok()) << key.error().message;
    EXPECT_EQ(std::vector<std::uint8_t>(key->data(), key->data() + key->size()), kMasterKey);
}

}  // namespace
}  // namespace ct::vault
