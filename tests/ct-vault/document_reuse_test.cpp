// The document a handle keeps between loads: used again only while vault.enc is the same file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ct-vault/vault_handle.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"

namespace ct::vault {
namespace {

using namespace testing;

class DocumentReuse : public ::testing::Test {
  protected:
    TempDir tmp;
};

VaultData one_type(const std::string& name) {
    VaultData data;
    data.types[name] = TypeRecord{"d", "2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"};
    data.credentials[name];
    return data;
}

struct stat stat_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st;
}

std::shared_ptr<const VaultData> load_document(const Vault& v) {
    auto doc = load_vault_document(v);
    EXPECT_TRUE(doc.ok()) << doc.error().message;
    return doc.ok() ? *doc : nullptr;
}

TEST_F(DocumentReuse, AnUnchangedFileIsNotReadAgainAndAReplacedOneAlwaysIs) {
    Vault v = make_unlocked_vault(tmp.path());
    ASSERT_TRUE(save_vault(v, one_type("mail")).ok());
    const auto first = load_document(v);
    ASSERT_TRUE(first && first->types.contains("mail"));
    EXPECT_EQ(load_document(v), first);  // the same document, not a new decryption

    // Another process replaces the file with one of the same size, and the new file is given
    // the old one's last-write time to the nanosecond.
    const struct stat before = stat_of(tmp / "vault.enc");
    const auto codes = run_children_together(1, [&](int) {
        write_sealed_vault(tmp.path(), one_type("post"));
        return 0;
    });
    ASSERT_EQ(codes, std::vector<int>{0});
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "vault.enc").c_str(), times, 0), 0);
    const struct stat after = stat_of(tmp / "vault.enc");
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const auto second = load_document(v);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->types.contains("post"));
    EXPECT_FALSE(second->types.contains("mail"));
}

TEST_F(DocumentReuse, RelockDropsTheDocumentSoAnotherKeyIsRefused) {
    Vault v = make_unlocked_vault(tmp.path());
    ASSERT_TRUE(save_vault(v, one_type("mail")).ok());
    const auto kept = load_document(v);
    ASSERT_TRUE(kept);

    relock_vault(v);
    auto locked = load_vault_document(v);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().message, "Vault is not initialized");

    // The file is unchanged, but a wrong key must still fail to open it.
    install_master_key(*v.keys, test_key(0x43), valid_metadata(KeyProvider::software_key), false);
    auto wrong = load_vault_document(v);
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().message,
              "Failed to decrypt vault: data has been tampered with or the master key does not match");

    install_master_key(*v.keys, test_key(0x42), valid_metadata(KeyProvider::software_key), false);
    const auto again = load_document(v);
    ASSERT_TRUE(again);
    EXPECT_NE(again, kept);
    EXPECT_TRUE(again->types.contains("mail"));
}

TEST_F(DocumentReuse, AFailedLoadDropsTheDocument) {
    Vault v = make_unlocked_vault(tmp.path());
    ASSERT_TRUE(save_vault(v, one_type("mail")).ok());
    const auto kept = load_document(v);
    ASSERT_TRUE(kept);

    // A mode change leaves the file's identity as it was but makes the load fail.
    ASSERT_EQ(::chmod((tmp / "vault.enc").c_str(), 0644), 0);
    auto exposed = load_vault_document(v);
    ASSERT_FALSE(exposed.ok());
    EXPECT_NE(exposed.error().message.find("must have a private DACL"), std::string::npos) << exposed.error().message;

    ASSERT_EQ(::chmod((tmp / "vault.enc").c_str(), 0600), 0);
    const auto again = load_document(v);
    ASSERT_TRUE(again);
    EXPECT_NE(again, kept);
}

TEST_F(DocumentReuse, ASavedDocumentIsWhatTheNextLoadGivesAndWhatAnotherHandleReads) {
    Vault v = make_unlocked_vault(tmp.path());
    VaultData data = one_type("mail");
    CredentialRecord record;
    record.value = base::SecretString(std::string_view("s3cret"));
    record.created_at = record.updated_at = "2025-01-01T00:00:00.000Z";
    data.credentials["mail"].emplace("work", std::move(record));
    ASSERT_TRUE(save_vault(v, data).ok());

    const auto mine = load_document(v);
    const auto other = load_document(open_vault(tmp.path()));
    ASSERT_TRUE(mine && other);
    EXPECT_EQ(encode_vault_data(*mine).view(), encode_vault_data(*other).view());
    EXPECT_EQ(mine->credentials.at("mail").at("work").value.view(), "s3cret");
}

// Each of the helper's sessions has a handle of its own: handles under the same key and key
// metadata share the one document kept of a file, a handle under another key or metadata never
// gets it, and it is no longer offered once no handle keeps it.
TEST_F(DocumentReuse, HandlesUnderOneKeyShareTheKeptDocumentAndNoOtherHandleGetsIt) {
    Vault v = make_unlocked_vault(tmp.path());
    ASSERT_TRUE(save_vault(v, one_type("mail")).ok());
    const auto kept = load_document(v);
    ASSERT_TRUE(kept && kept->types.contains("mail"));
    Vault same = open_vault(tmp.path());
    EXPECT_EQ(load_document(same), kept);

    struct Refused {
        const char* what;
        std::uint8_t key_byte;
        MasterKeyMetadata metadata;
        const char* message;
    };
    for (const Refused& refused :
         {Refused{"another key", 0x43, valid_metadata(KeyProvider::software_key),
                  "Failed to decrypt vault: data has been tampered with or the master key does not match"},
          Refused{"other metadata", 0x42, valid_metadata(KeyProvider::windows_hello),
                  "Vault key has changed; start a new session"}}) {
        Vault other = open_vault(tmp.path(), refused.key_byte, refused.metadata);
        auto loaded = load_vault_document(other);
        ASSERT_FALSE(loaded.ok()) << refused.what;
        EXPECT_EQ(loaded.error().message, refused.message) << refused.what;
    }

    // What one handle saved is what the others read next, the same document again.
    VaultData two = one_type("mail");
    two.types["post"] = two.types["mail"];
    ASSERT_TRUE(save_vault(same, std::move(two)).ok());
    const auto saved = load_document(same);
    ASSERT_TRUE(saved && saved->types.size() == 2u);
    EXPECT_EQ(load_document(v), saved);
    EXPECT_EQ(load_document(open_vault(tmp.path())), saved);

    // Relocked everywhere: a reader still holds the document, but a new handle reads the file.
    relock_vault(v);
    relock_vault(same);
    const auto reread = load_document(open_vault(tmp.path()));
    ASSERT_TRUE(reread);
    EXPECT_NE(reread, saved);
    EXPECT_EQ(encode_vault_data(*reread).view(), encode_vault_data(*saved).view());
}

TEST_F(DocumentReuse, AWritersLoadTakesTheKeptDocumentOnlyWhenNoReaderHoldsIt) {
    Vault v = make_unlocked_vault(tmp.path());
    VaultData three = one_type("mail");
    three.types["post"] = three.types["mail"];
    three.types["chat"] = three.types["mail"];
    ASSERT_TRUE(save_vault(v, three).ok());
    const auto held = load_document(v);
    ASSERT_TRUE(held && held->types.size() == 3u);

    // A reader holds the kept document: the writer gets a copy, and changing it leaves the
    // reader's document as it was.
    auto copy = load_vault(v);
    ASSERT_TRUE(copy.ok()) << copy.error().message;
    copy->types.erase("post");
    EXPECT_EQ(held->types.size(), 3u);
    ASSERT_TRUE(save_vault(v, std::move(*copy)).ok());
    EXPECT_EQ(held->types.size(), 3u);

    // Nobody holds the document the save kept: the writer's load takes it, and whatever the
    // writer then does with it (here: nothing saved), the next load reads the file.
    {
        const auto kept = load_document(v);
        ASSERT_TRUE(kept && kept->types.size() == 2u);
    }
    {
        auto taken = load_vault(v);
        ASSERT_TRUE(taken.ok());
        ASSERT_EQ(taken->types.size(), 2u);
        taken->types.clear();
    }
    const auto reread = load_document(v);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->types.size(), 2u);

    // A smaller document after a larger one, through the same save buffers: another handle
    // reads exactly the smaller one.
    ASSERT_TRUE(save_vault(v, one_type("solo")).ok());
    const auto other = load_document(open_vault(tmp.path()));
    ASSERT_TRUE(other);
    EXPECT_EQ(encode_vault_data(*other).view(), encode_vault_data(one_type("solo")).view());
}

}  // namespace
}  // namespace ct::vault
