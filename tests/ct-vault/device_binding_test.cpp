/*
 * Checks the life of a device binding key, from the record derived from it to its file on disk. A
 * key of 32 bytes yields a record holding a version and a digest; the record in turn names the key
 * file and decides whether a key read back, or passed in for mixing, is the right one. The mixing
 * tests join the key with a provider key into a master key, while the file tests create, read and
 * clean up key files in a temporary folder. Error texts are mostly compared in full, so rewording
 * a message means changing it here too.
 */
#include "ct-vault/device_binding.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "ct-base/base64.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "fixtures.hpp"
#include "temp_dir.hpp"

namespace ct::vault {
namespace {

using testing::bytes;
using testing::filled;
using testing::TempDir;
namespace fs = std::filesystem;

// Reading tells an absent key file apart from one that holds the wrong key, so it has two texts,
// kMissing and kMismatch. Mixing reports both conditions with the single text kMixRefused.
constexpr std::string_view kMissing =
    "The device binding key is missing; run corsanth recover-vault to rebind with the recovery passphrase";
constexpr std::string_view kMismatch =
    "The device binding key does not match this vault; run corsanth recover-vault to rebind with the recovery passphrase";
constexpr std::string_view kMixRefused =
    "The device binding key is missing or does not match; run corsanth recover-vault to rebind with the recovery "
    "passphrase";

using Key = std::array<std::uint8_t, kDeviceBindingKeySize>;

// Filling the whole array with one value means that keys made from different values differ in each
// byte, and that filled(32, v) gives the same bytes as a vector.
Key key_of(std::uint8_t v) {
    Key k{};
    k.fill(v);
    return k;
}

// Copies the bytes out so that a secret can be compared with an ordinary vector, and printed by
// gtest on a mismatch.
std::vector<std::uint8_t> vec(const base::SecretBuffer& b) { return {b.data(), b.data() + b.size()}; }

// Binary mode keeps the key bytes as they are. A file that can't be opened gives an empty string,
// which then fails the comparison with the key text.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Building from the iterator range keeps the full length, so a zero byte in a key would not cut
// the text short.
std::string as_text(const Key& k) { return {k.begin(), k.end()}; }

TEST(DeviceBinding, RecordIsTheBase64DigestAndNamesItsFile) {
    const Key key = key_of(5);
    const DeviceBinding binding = make_device_binding(key);
    EXPECT_EQ(binding.version, 1u);
    // The record stores a digest and not the key, so the key can be checked against it but not
    // read from it.
    EXPECT_EQ(binding.digest, base::base64_encode(base::crypto::sha256(key)));

    // A digest whose first byte is 0x0A: the name goes on with "0a", 32 digits in all.
    auto digest = filled(32, 0xEE);
    digest[0] = 0x0A;
    // Only the first 16 of the 32 digest bytes go into the name: 0a and fifteen times ee make the
    // 32 hex digits.
    auto name = build_device_binding_key_name("/data", DeviceBinding{1, base::base64_encode(digest)});
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name->string(), "/data/device-binding-0aeeeeeeeeeeeeeeeeeeeeeeeeeeeeee.key");

    // The version is valid and the text is proper base64, so the decoded length of 31 bytes is the
    // sole reason for the refusal.
    auto bad = build_device_binding_key_name("/data", DeviceBinding{1, base::base64_encode(filled(31, 1))});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Vault metadata is corrupt (invalid device binding version or digest)");
}

TEST(DeviceBindingMix, DerivesWithHkdfUnderTheFixedInfoText) {
    const Key binding_key = key_of(1);
    const auto provider_key = filled(32, 9);
    const DeviceBinding binding = make_device_binding(binding_key);
    auto master = mix_device_binding_key(binding, provider_key, binding_key);
    ASSERT_TRUE(master.ok());
    // Every vault ever written depends on this text; it must never change.
    std::vector<std::uint8_t> expected(32);
    // The expected value is computed straight from the primitive, with the binding key first and
    // the provider key second. Swapping the two or changing the info text gives another master
    // key, and existing vaults would no longer open.
    ASSERT_TRUE(base::crypto::hkdf_sha256(binding_key, provider_key, bytes("corsanth-vault-device-binding-hkdf-v1"),
                                          expected)
                    .ok());
    EXPECT_EQ(vec(*master), expected);

    // With the provider key unchanged, a second valid pair of record and binding key must still
    // lead to another master key.
    const Key other_key = key_of(2);
    auto other = mix_device_binding_key(make_device_binding(other_key), provider_key, other_key);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(vec(*other), vec(*master));
}

TEST(DeviceBindingMix, RefusesKeysThatDoNotMatchTheRecord) {
    const Key binding_key = key_of(1);
    const auto provider_key = filled(32, 9);
    // The copies below are taken from a valid record and changed in one respect each, so a refusal
    // can be traced to that one change.
    DeviceBinding binding = make_device_binding(binding_key);
    DeviceBinding version2 = binding;
    version2.version = 2;
    DeviceBinding unpadded = binding;  // same digest bytes, another text
    // 32 bytes encode to 44 base64 characters ending in a single "=", so removing the last
    // character takes away padding and no digest data.
    unpadded.digest.pop_back();

    struct Case {
        std::string name;
        DeviceBinding binding;
        std::vector<std::uint8_t> binding_key;
        std::vector<std::uint8_t> provider_key;
        std::string_view text;
    };
    const Case cases[] = {
        {"another binding key", binding, filled(32, 2), provider_key, kMixRefused},
        {"version 2", version2, filled(32, 1), provider_key, kMixRefused},
        {"digest text compared byte for byte", unpadded, filled(32, 1), provider_key, kMixRefused},
        {"provider key of 31 bytes", binding, filled(32, 1), filled(31, 9), "Key derivation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The provider key goes before the binding key here, the reverse of their order in Case.
        // Both are byte vectors, so the compiler would not notice a swap. In the last case the
        // binding key matches its record, which is why the derivation error shows up instead of
        // kMixRefused.
        auto master = mix_device_binding_key(c.binding, c.provider_key, c.binding_key);
        ASSERT_FALSE(master.ok());
        EXPECT_EQ(master.error().message, c.text);
    }
}

TEST(DeviceBindingKeyFile, IsCreatedPrivateAndNeverOverAnExistingPath) {
    TempDir dir;
    const Key key = key_of(3);
    const fs::path path = dir / "device-binding-00.key";
    ASSERT_TRUE(create_device_binding_key_file(path, key).ok());
    struct stat st {};
    // lstat describes the path itself, so a symbolic link in place of the file would fail the
    // regular file check instead of being looked through.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so exactly
    // 0600 is required with none of those set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_all(path), as_text(key));

    // A second creation fails and leaves the first file as it was.
    auto again = create_device_binding_key_file(path, key_of(4));
    ASSERT_FALSE(again.ok());
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(again.error().message.rfind("Internal error: ", 0), 0u);
    EXPECT_EQ(read_all(path), as_text(key));

    // A link planted at the path is not followed.
    const fs::path target = dir / "target";
    const fs::path link = dir / "device-binding-01.key";
    // The target does not exist yet. A creation that followed the link would bring it into being,
    // which the check on the target below would reveal.
    fs::create_symlink(target, link);
    EXPECT_FALSE(create_device_binding_key_file(link, key).ok());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(link));

    // A missing folder: nothing is left behind, the error is an internal one.
    auto missing = create_device_binding_key_file(dir / "no-such-folder" / "k.key", key);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message.rfind("Internal error: ", 0), 0u);
}

// Each test gets a fresh folder. The key must stay declared before the binding, because members
// are initialised in declaration order and the binding is computed from the key.
class ReadDeviceBindingKey : public ::testing::Test {
  protected:
    TempDir dir;
    const Key key = key_of(7);
    const DeviceBinding binding = make_device_binding(key);
    fs::path own_path() const { return *build_device_binding_key_name(dir.path(), binding); }
    fs::path legacy_path() const { return dir / "device-binding.key"; }
    // Only the last path component is used, so the path must lie directly in the test folder. The
    // mode defaults to 0600 because key files open to others are refused.
    void write(const fs::path& p, std::string_view content, mode_t mode = 0600) const {
        dir.write(p.filename().string(), content, mode);
    }
    // Success comes back as the text "ok", so a read that unexpectedly works shows up as a plain
    // text difference in the comparisons.
    std::string read_error() const {
        auto got = read_device_binding_key(dir.path(), binding);
        return got.ok() ? std::string("ok") : got.error().message;
    }
};

TEST_F(ReadDeviceBindingKey, ReadsTheBindingsFileFirstThenTheOlderName) {
    EXPECT_EQ(read_error(), kMissing);

    write(legacy_path(), as_text(key));
    auto legacy = read_device_binding_key(dir.path(), binding);
    ASSERT_TRUE(legacy.ok()) << legacy.error().message;
    EXPECT_EQ(vec(*legacy), std::vector<std::uint8_t>(key.begin(), key.end()));

    // The binding's own file wins over the older name, even when that one holds another key.
    write(legacy_path(), as_text(key_of(8)));
    write(own_path(), as_text(key));
    auto own = read_device_binding_key(dir.path(), binding);
    ASSERT_TRUE(own.ok()) << own.error().message;
    EXPECT_EQ(vec(*own), std::vector<std::uint8_t>(key.begin(), key.end()));

    // Only the older file is left now, holding key 8. It has the right length but the wrong
    // digest, so the answer is a mismatch and not a missing key.
    fs::remove(own_path());
    EXPECT_EQ(read_error(), kMismatch);
}

TEST_F(ReadDeviceBindingKey, RefusesWrongLengthsContentAndUnsafeFiles) {
    const std::string path = own_path().string();
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string text;
    };
    // Each entry breaks one rule and keeps the others: the 0644 file and the link both lead to the
    // right key, so only the mode or the link can cause the refusal. A wrong length counts as
    // corruption, while 32 bytes of another key count as a mismatch. A plain blocking open of the
    // fifo would wait for a writer, so a reader that did that would hang here.
    const std::vector<Case> cases = {
        {"33 bytes", [&] { write(own_path(), as_text(key) + "x"); }, "The device binding key is corrupted"},
        {"31 bytes", [&] { write(own_path(), as_text(key).substr(1)); }, "The device binding key is corrupted"},
        {"empty", [&] { write(own_path(), ""); }, "The device binding key is corrupted"},
        {"another key", [&] { write(own_path(), as_text(key_of(9))); }, std::string(kMismatch)},
        {"readable by others", [&] { write(own_path(), as_text(key), 0644); },
         path + " must have a private DACL and a trusted owner (Administrators/SYSTEM in production)"},
        {"a link to the right key",
         [&] {
             write(dir / "elsewhere", as_text(key));
             fs::create_symlink(dir / "elsewhere", own_path());
         },
         path + " must not be a symbolic link"},
        {"a fifo", [&] { ASSERT_EQ(::mkfifo(own_path().c_str(), 0600), 0); }, path + " has the wrong file type"},
        {"a folder", [&] { fs::create_directory(own_path()); }, path + " has the wrong file type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        EXPECT_EQ(read_error(), c.text);
        // Removing the link leaves its target in place, so that file needs its own removal. Where
        // it was never made, the call just returns false.
        fs::remove(own_path());
        fs::remove(dir / "elsewhere");
    }
}

TEST(RemoveStaleDeviceBindingKeys, RemovesEveryOtherKeyFileOnly) {
    TempDir dir;
    const fs::path in_use = dir / "device-binding-aa.key";
    // A name must have both the prefix and the suffix to be removed: "other.key" lacks the first
    // and "device-binding-cc.txt" the second. The older name and the one with nothing after the
    // dash count as key files too.
    for (const char* name : {"device-binding-aa.key", "device-binding-bb.key", "device-binding.key",
                             "device-binding-.key", "vault.enc", "other.key", "device-binding-cc.txt"})
        dir.write(name, "k");
    ASSERT_TRUE(remove_stale_device_binding_keys(dir.path(), in_use).ok());
    // Directory iteration has no fixed order, so the names are gathered in a sorted set before the
    // comparison.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"device-binding-aa.key", "vault.enc", "other.key", "device-binding-cc.txt"}));

    // A removal that fails ends the pass with an internal error.
    fs::create_directory(dir / "device-binding-dd.key");
    // A folder with a matching name is not passed over, and even though it is empty it counts as a
    // failed removal.
    auto failed = remove_stale_device_binding_keys(dir.path(), in_use);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message.rfind("Internal error: ", 0), 0u);
}

}  // namespace
}  // namespace ct::vault
