/*
 * Drives vault handles against real temporary folders and checks what reaches the disk, which
 * error texts come back and how long the key stays in memory. Most tests seal a vault file with
 * the fixture helpers, open a handle whose slots hold a key and metadata, then load or save and
 * compare the outcome with the file's bytes. Handle and file are separate state: sealing the file
 * again under another key leaves an open handle as it was, and the refusal tests rest on that
 * mismatch. Error texts are compared whole or by prefix, so rewording one in the library fails
 * tests here.
 */
#include "ct-vault/vault_handle.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

#include "temp_dir.hpp"
#include "vault_fixture.hpp"
#include "fixtures.hpp"

namespace ct::vault {
namespace {

using namespace testing;

class VaultHandle : public ::testing::Test {
  protected:
    // GoogleTest builds the fixture object anew for each test, so no test starts with files
    // another one left here.
    TempDir tmp;
};

using testing::file_text;
using testing::mode_of;
using testing::temp_files;
VaultData vault_handle_one_type(const std::string& name) {
    VaultData data;
    data.types[name] = TypeRecord{"d", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"};
    // operator[] inserts an empty credentials entry, so the type and the credentials map share the
    // same key.
    data.credentials[name];
    return data;
}

TEST_F(VaultHandle, PathsAreNamedWithoutTouchingTheFolder) {
    const auto dir = tmp / "data";
    const Vault v = build_data_dir_paths(dir);
    EXPECT_EQ(v.dir, dir);
    EXPECT_EQ(v.master_key_path, dir / "master.key");
    EXPECT_EQ(v.device_binding_key_path, dir / "device-binding.key");
    EXPECT_EQ(v.vault_path, dir / "vault.enc");
    EXPECT_EQ(v.audit_path, dir / "audit.log");
    EXPECT_EQ(v.lock_path, dir / ".lock");
    // Building the paths unlocks nothing: the slot exists but is empty until install_master_key
    // fills it.
    EXPECT_FALSE(v.approved_snapshot.has_value());
    EXPECT_FALSE(v.keys->master_key_slot->holds_key());
    EXPECT_FALSE(v.keys->recovery_read_only.load());
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(VaultHandle, SecureDataDirCreatesAPrivateFolderAndRefusesExposedFiles) {
    const auto dir = tmp / "data";
    // With umask 0 a requested mode reaches the disk unchanged, so the 0700 below has to come from
    // the call itself and not from a strict umask of the test run. The old mask is put back before
    // the first ASSERT, because a failing ASSERT returns at once and the mask belongs to the whole
    // process.
    const mode_t old_umask = ::umask(0);
    auto created = ensure_secure_data_dir(build_data_dir_paths(dir));
    ::umask(old_umask);
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ(mode_of(dir), 0700u);

    // Just the last folder level is created; a missing parent is an error, not something to fill
    // in.
    auto no_parent = ensure_secure_data_dir(build_data_dir_paths(tmp / "missing" / "data"));
    ASSERT_FALSE(no_parent.ok());
    EXPECT_TRUE(no_parent.error().message.starts_with("Internal error: ")) << no_parent.error().message;

    ::chmod(dir.c_str(), 0755);
    auto open_dir = ensure_secure_data_dir(build_data_dir_paths(dir));
    ASSERT_FALSE(open_dir.ok());
    EXPECT_NE(open_dir.error().message.find("must have a private DACL"), std::string::npos);
    ::chmod(dir.c_str(), 0700);

    // The folder is back at 0700 here, so a refusal can only be due to the file. A private folder
    // does not excuse a 0644 file inside it.
    std::ofstream(dir / "vault.enc") << "x";
    ::chmod((dir / "vault.enc").c_str(), 0644);
    auto open_file = ensure_secure_data_dir(build_data_dir_paths(dir));
    ASSERT_FALSE(open_file.ok());
    EXPECT_EQ(open_file.error().message, (dir / "vault.enc").string() +
                                             " must have a private DACL and a trusted owner (Administrators/SYSTEM "
                                             "in production)");
    std::filesystem::remove(dir / "vault.enc");
    // The link's target does not exist. A check that follows links would find nothing there, so
    // the link itself has to be examined.
    std::filesystem::create_symlink(tmp / "elsewhere", dir / "vault.enc");
    auto link = ensure_secure_data_dir(build_data_dir_paths(dir));
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().message, (dir / "vault.enc").string() + " must not be a symbolic link");
}

TEST_F(VaultHandle, SaveThenLoadGivesTheDocumentBack) {
    Vault v = make_unlocked_vault(tmp.path());
    auto empty = load_vault(v);
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    EXPECT_TRUE(empty->types.empty());

    ASSERT_TRUE(save_vault(v, vault_handle_one_type("mail")).ok());
    EXPECT_EQ(mode_of(tmp / "vault.enc"), 0600u);
    EXPECT_TRUE(temp_files(tmp.path()).empty());
    auto loaded = load_vault(v);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->types.count("mail"), 1u);

    // Another handle with the same key and metadata reads what this one wrote.
    auto other = load_vault(open_vault(tmp.path()));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->types.count("mail"), 1u);
}

TEST_F(VaultHandle, WithoutAFileAKeyWithoutMetadataLoadsAnEmptyVaultAndTheFirstSaveCreatesIt) {
    // The missing metadata matters: a handle that carries metadata treats an absent vault.enc as a
    // changed key, as the re-key test shows at its end.
    Vault v = open_vault(tmp.path(), 0x42, std::nullopt);
    auto loaded = load_vault(v);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->version, 1);
    EXPECT_TRUE(loaded->types.empty() && loaded->credentials.empty() && loaded->private_metadata.empty());
    ASSERT_TRUE(save_vault(v, vault_handle_one_type("mail")).ok());
    EXPECT_TRUE(std::filesystem::exists(tmp / "vault.enc"));
    EXPECT_EQ(load_vault(v)->types.count("mail"), 1u);
}

TEST_F(VaultHandle, ReKeyedVaultStopsOlderHandlesAndAFreshHandleWorks) {
    Vault old_handle = make_unlocked_vault(tmp.path(), 0x42);
    ASSERT_TRUE(load_vault(old_handle).ok());

    // Another process initialises the folder again under a new key and provider metadata.
    write_sealed_vault(tmp.path(), VaultData{}, 0x77, valid_metadata(KeyProvider::windows_hello));
    // The bytes are kept to show that the refused save below wrote nothing over the new vault.
    const std::string before = file_text(tmp / "vault.enc");
    const std::string changed = "Vault key has changed; start a new session";
    auto load = load_vault(old_handle);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().message, changed);
    auto save = save_vault(old_handle, vault_handle_one_type("mail"));
    ASSERT_FALSE(save.ok());
    EXPECT_EQ(save.error().message, changed);
    EXPECT_EQ(file_text(tmp / "vault.enc"), before);

    Vault fresh = open_vault(tmp.path(), 0x77, valid_metadata(KeyProvider::windows_hello));
    ASSERT_TRUE(save_vault(fresh, vault_handle_one_type("mail")).ok());
    EXPECT_EQ(load_vault(fresh)->types.count("mail"), 1u);

    // A deleted vault.enc is a change too: the handle's key no longer belongs to any file.
    std::filesystem::remove(tmp / "vault.enc");
    ASSERT_FALSE(load_vault(fresh).ok());
    EXPECT_EQ(load_vault(fresh).error().message, changed);
}

// Each row sets up a folder, a handle and then a disturbance, in that order, so the handle is
// opened before the file or its key changes. In the second row the file is sealed with 0x42,
// opened read-only, then sealed again with 0x43 and other metadata; both refusals apply, and the
// read-only text must win.
TEST_F(VaultHandle, SaveRefusalsComeInTheirOrder) {
    struct Case {
        const char* what;
        bool read_only;
        bool rekey;
        bool relock;
        bool file_has_metadata;
        const char* expected;
    };
    // The rows keep a pointer into this string, so it must outlive the table.
    const std::string read_only_text =
        "Recovery-passphrase access is read-only; unlock with hardware or run corsanth recover-vault to make changes";
    const Case cases[] = {
        {"read-only", true, false, false, true, read_only_text.c_str()},
        {"read-only beats a changed key", true, true, false, true, read_only_text.c_str()},
        {"relocked, file with metadata", false, false, true, true, "Vault key has changed; start a new session"},
        {"relocked, file without metadata", false, false, true, false, "Vault is not initialized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.file_has_metadata)
            write_sealed_vault(dir.path(), VaultData{});
        Vault v = open_vault(dir.path(), 0x42,
                             c.file_has_metadata ? std::optional(valid_metadata(KeyProvider::software_key))
                                                 : std::nullopt,
                             c.read_only);
        if (c.rekey)
            write_sealed_vault(dir.path(), VaultData{}, 0x43, valid_metadata(KeyProvider::tpm2));
        if (c.relock)
            relock_vault(v);
        // False for the last row only, where no file was sealed; there the check is that a refused
        // save does not create one.
        const bool existed = std::filesystem::exists(dir / "vault.enc");
        const std::string before = existed ? file_text(dir / "vault.enc") : "";
        auto saved = save_vault(v, vault_handle_one_type("mail"));
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message, c.expected);
        EXPECT_EQ(std::filesystem::exists(dir / "vault.enc"), existed);
        if (existed) {
            EXPECT_EQ(file_text(dir / "vault.enc"), before);
        }
    }
}

// The read-only flag stops saving, not loading.
TEST_F(VaultHandle, ReadOnlyAccessStillLoads) {
    write_sealed_vault(tmp.path(), vault_handle_one_type("mail"));
    Vault v = open_vault(tmp.path(), 0x42, valid_metadata(KeyProvider::software_key), true);
    auto loaded = load_vault(v);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->types.count("mail"), 1u);
}

TEST_F(VaultHandle, RelockEmptiesBothSlotsAndAnswersTheReadOnlyFlag) {
    write_sealed_vault(tmp.path(), VaultData{});
    Vault v = open_vault(tmp.path(), 0x42, valid_metadata(KeyProvider::software_key), true);
    // The answer is the flag as it stood before the call cleared it, so the second call below
    // answers false.
    EXPECT_TRUE(relock_vault(v));
    EXPECT_FALSE(v.keys->master_key_slot->holds_key());
    EXPECT_FALSE(v.keys->unlocked_key_metadata->get().has_value());
    EXPECT_FALSE(v.keys->recovery_read_only.load());
    EXPECT_FALSE(relock_vault(v));

    // The file is still on disk with its metadata, yet loading reports an uninitialised vault,
    // while saving in the same state reports a changed key (third row of the refusal table).
    auto load = load_vault(v);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().message, "Vault is not initialized");
    auto copy = copy_master_key(v);
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(copy.error().message, "Vault is not initialized");

    // Relocking empties the slots but keeps them usable, so the same handle can be unlocked again
    // in place.
    install_master_key(*v.keys, test_key(0x42), valid_metadata(KeyProvider::software_key), false);
    ASSERT_TRUE(copy_master_key(v).ok());
    EXPECT_EQ(copy_master_key(v)->view(), std::string(32, '\x42'));
    EXPECT_TRUE(load_vault(v).ok());
}

TEST_F(VaultHandle, TheKeyLivesAsLongAsTheLastHolderOfItsSlot) {
    // A weak_ptr watches the slot without keeping it alive, so expired() tells when the last owner
    // has gone.
    std::weak_ptr<MasterKeySlot> slot;
    std::unique_ptr<KeyHolder> shared;
    {
        Vault v = make_unlocked_vault(tmp.path());
        slot = v.keys->master_key_slot;
        shared = v.keys->share();
        // Moving the handle carries the slot along with its key. When the block ends the handle is
        // gone, and the holder from share() is the one owner left.
        Vault moved = std::move(v);
        EXPECT_TRUE(moved.keys->master_key_slot->holds_key());
    }
    ASSERT_FALSE(slot.expired());
    EXPECT_TRUE(shared->master_key_slot->holds_key());
    shared.reset();
    EXPECT_TRUE(slot.expired());  // the pinned page was zeroed and unmapped with it
}

TEST_F(VaultHandle, AFailedWriteLeavesNoTemporaryFileAndTheVaultAsItWas) {
    Vault v = make_unlocked_vault(tmp.path());
    ASSERT_TRUE(save_vault(v, vault_handle_one_type("mail")).ok());
    const std::string before = file_text(tmp / "vault.enc");

    // The write of the temporary file fails part way: the child may write only 16 bytes. (The
    // key's page is not inherited by a child, so the child unlocks its own handle.)
    const int child = run_children_together(1, [&](int) {
        const Vault own = open_vault(tmp.path());
        // By default SIGXFSZ ends the process, which would show up as -1. Ignored, it lets the
        // write past 16 bytes fail with EFBIG, so the save's own error path runs.
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit {16, 16};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            return 2;
        auto saved = save_vault(own, vault_handle_one_type("other"));
        return !saved.ok() && saved.error().message.starts_with("Internal error: ") ? 0 : 1;
    })[0];
    EXPECT_EQ(child, 0);
    EXPECT_EQ(file_text(tmp / "vault.enc"), before);
    EXPECT_TRUE(temp_files(tmp.path()).empty());

    // The rename fails: vault.enc has become a folder that is not empty.
    std::filesystem::remove(tmp / "vault.enc");
    std::filesystem::create_directories(tmp / "vault.enc" / "inside");
    // Calls write_vault_file directly with bytes that are no sealed vault, so just the replacing
    // of the file is tested. A regular file cannot be renamed over a folder, so the temporary file
    // must be cleaned up after that last step fails.
    auto written = write_vault_file(v, std::string_view("content"));
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().message.starts_with("Internal error: ")) << written.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "vault.enc" / "inside"));
    EXPECT_TRUE(temp_files(tmp.path()).empty());
}

TEST_F(VaultHandle, RandomHexGivesTwoLowercaseDigitsPerByte) {
    // Zero bytes must give an empty string, and 12 bytes give 24 digits. On an empty string
    // find_first_not_of also answers npos, so the digit check holds there too.
    for (std::size_t n : {0u, 1u, 4u, 12u}) {
        auto hex = random_hex(n);
        ASSERT_TRUE(hex.ok());
        EXPECT_EQ(hex->size(), 2 * n);
        EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // Two draws of 96 random bits are equal with negligible chance, so a match means the output is
    // not random.
    EXPECT_NE(*random_hex(12), *random_hex(12));
}

}  // namespace
}  // namespace ct::vault
