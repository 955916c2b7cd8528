/*
 * Checks the life of a vault's master key: initialising a folder, unlocking it through a hardware
 * key provider and the device binding key file, and locking it again. Handles, files and providers
 * are separate on purpose: a test changes the folder or uses a software provider with a preset
 * answer, then looks at the error text, the key slot of the handle and the files left behind. The
 * later tests compare the unlock that reads a single credential with the ordinary unlock and get,
 * which serve as the reference for its answers and errors.
 */
#include "ct-vault/unlock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ct-base/base64.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/device_binding.hpp"
#include "ct-vault/protection_status.hpp"
#include "ct-vault/recovery.hpp"
#include "ct-vault/vault_file.hpp"
#include "passphrase_cases.hpp"
#include "support/software_key_ops.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"
#include "fixtures.hpp"

namespace ct::vault {
namespace {

namespace fs = std::filesystem;
using test::SoftwareKeyOps;
using testing::TempDir;

constexpr std::string_view kPassphraseUnlock = "correct horse battery";
constexpr std::string_view kDeviceKeyRequired =
    "Vaults require a device key; run corsanth setup-hello";
constexpr std::string_view kKeyMissing =
    "The device binding key is missing; run corsanth recover-vault to rebind with the recovery passphrase";
constexpr std::string_view kKeyMismatch =
    "The device binding key does not match this vault; run corsanth recover-vault to rebind with the recovery passphrase";
using testing::kTampered;
constexpr std::string_view kNotEmpty =
    "Vault contains data or a legacy key; migrate or recover instead of initializing again";
constexpr std::string_view kLengthUnlock = "Recovery passphrase must be 12–1024 bytes; use a separate long passphrase";
constexpr std::string_view kKeyChanged = "Vault key has changed; start a new session";

using testing::file_text;
using testing::mode_of;
// The prefix has no final hyphen, so both the older fixed name `device-binding.key` and the names
// with 32 hex digits are counted. The folder must exist, as the iterator throws otherwise, and the
// order of the names is not defined.
std::vector<std::string> unlock_key_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("device-binding"))
            out.push_back(e.path().filename().string());
    return out;
}

using testing::keys_of;
// Answers an empty vector when the handle holds no key, so a comparison with a real key then fails
// without a crash.
std::vector<std::uint8_t> slot_key(const Vault& v) {
    auto key = copy_master_key(v);
    return key.ok() ? std::vector<std::uint8_t>(key->data(), key->data() + key->size()) : std::vector<std::uint8_t>{};
}

class VaultUnlock : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("CORSANTH_LANG", "en", 1);
        // Changing the environment alone is not enough once a language is in use, so it is dropped
        // here and chosen anew. This also keeps the Chinese test from affecting the tests that run
        // after it.
        i18n::forget_language_for_tests();
    }
    // A new vault in `dir` through its own handle; answers that handle.
    Vault initialised(const fs::path& dir) {
        // The returned handle still holds the new key, so callers can load and save without an
        // unlock. A failure is recorded but does not stop the caller, since a function with a
        // return value cannot use ASSERT.
        Vault v = build_data_dir_paths(dir);
        SoftwareKeyOps provider;
        auto st = initialize_vault(v, provider, kPassphraseUnlock, "init");
        if (!st.ok())
            ADD_FAILURE() << st.error().message;
        return v;
    }
    // Folds success into the text `ok`, so one comparison covers both outcomes and a mismatch
    // prints the actual error.
    std::string unlock_error(Vault& v, HardwareKeyOps& provider) {
        auto st = unlock_vault(v, provider, "unlock");
        return st.ok() ? std::string("ok") : st.error().message;
    }
    TempDir tmp;
    // Must stay below `tmp`, because members are initialised in declaration order. The folder
    // itself does not exist yet; a test either creates it or lets the initialisation do so.
    const fs::path dir = tmp / "data";
};

TEST_F(VaultUnlock, InitialisationWritesAPrivateVaultAndExactlyOneKeyFile) {
    Vault v = build_data_dir_paths(dir);
    SoftwareKeyOps provider;
    // Under this mask plain creation would give 0755 and 0644, so the private modes checked below
    // have to be set by the vault code. The old mask is put back before the first ASSERT, which
    // could leave the test early.
    const mode_t old_umask = ::umask(022);
    auto st = initialize_vault(v, provider, kPassphraseUnlock, "Initialize");
    ::umask(old_umask);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(provider.create_calls, 1);
    // The key just created is derived once more during initialisation, to prove that it can be
    // restored before a vault depends on it.
    EXPECT_EQ(provider.derive_calls, 1);
    EXPECT_EQ(provider.last_reason, "Initialize");

    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(v.vault_path), 0600u);
    const auto file = nlohmann::ordered_json::parse(file_text(v.vault_path));
    EXPECT_EQ(keys_of(file), (std::vector<std::string>{"v", "alg", "iv", "tag", "ct", "master_key"}));
    EXPECT_EQ(keys_of(file["master_key"]),
              (std::vector<std::string>{"provider", "enclave", "recovery", "device_binding"}));
    EXPECT_EQ(file["master_key"]["provider"], "software_key");

    const auto keys = unlock_key_files(dir);
    ASSERT_EQ(keys.size(), 1u);
    // 19 fixed characters and 32 hex digits give 51.
    EXPECT_EQ(keys[0].size(), std::string("device-binding-.key").size() + 32);
    EXPECT_TRUE(keys[0].find_first_not_of("0123456789abcdef", 15) == keys[0].size() - 4) << keys[0];
    EXPECT_EQ(mode_of(dir / keys[0]), 0600u);
    EXPECT_EQ(fs::file_size(dir / keys[0]), 32u);

    // The handle holds the key, and the vault is empty.
    auto data = load_vault(v);
    ASSERT_TRUE(data.ok()) << data.error().message;
    EXPECT_TRUE(data->types.empty());
    EXPECT_FALSE(v.keys->recovery_read_only.load());

    auto status = read_protection_status(v);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->provider, "software_key");
    // The value is optional: a known `false` is expected here, not an unknown.
    EXPECT_EQ(status->tpm_backed, std::optional<bool>(false));
    EXPECT_TRUE(status->recovery_configured);
    EXPECT_TRUE(status->device_binding);
    EXPECT_FALSE(status->hardware_required);
}

TEST_F(VaultUnlock, InitialisationRemovesKeyFilesOfEarlierVaults) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    // Stale files in both naming styles, each with the 32 bytes of a real key file. Both have to
    // go, leaving the file of the new vault.
    std::ofstream(dir / "device-binding.key") << std::string(32, 'a');
    std::ofstream(dir / "device-binding-00112233445566778899aabbccddeeff.key") << std::string(32, 'b');
    initialised(dir);
    EXPECT_EQ(unlock_key_files(dir).size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "device-binding.key"));
}

// The steps build on each other: one handle is used throughout, and each step starts from the
// files the previous one left. Keeping the handle also shows that a failed unlock clears a key
// that an earlier success had put in the slot.
TEST_F(VaultUnlock, UnlockTable) {
    initialised(dir);
    auto meta = read_master_key_metadata(dir / "vault.enc");
    ASSERT_TRUE(meta.ok() && meta->has_value());
    // The name of the key file follows from the device binding stored in the vault's own metadata,
    // so the test need not search the folder.
    const fs::path key_path = *build_device_binding_key_name(dir, *(*meta)->device_binding);
    const std::string key_bytes = file_text(key_path);

    // A fresh handle unlocks, twice in a row, to the key the vault was written with.
    Vault v = build_data_dir_paths(dir);
    SoftwareKeyOps provider;
    ASSERT_EQ(unlock_error(v, provider), "ok");
    const auto first = slot_key(v);
    ASSERT_EQ(unlock_error(v, provider), "ok");
    EXPECT_EQ(slot_key(v), first);
    EXPECT_EQ(provider.last_reason, "unlock");

    // The key file gone: the missing text, and the provider is never asked.
    fs::rename(key_path, tmp / "saved.key");
    // A provider of its own, so that its call count starts at zero and shows that the missing file
    // was noticed first.
    SoftwareKeyOps untouched;
    EXPECT_EQ(unlock_error(v, untouched), kKeyMissing);
    EXPECT_EQ(untouched.derive_calls, 0);
    EXPECT_FALSE(v.keys->master_key_slot->holds_key());

    // Only the older fixed name, holding the right key: unlock succeeds.
    fs::rename(tmp / "saved.key", dir / "device-binding.key");
    EXPECT_EQ(unlock_error(v, provider), "ok");
    // Holding another key: the does-not-match text.
    {
        // Right length, wrong content: the refusal comes from comparing the key with the vault's
        // binding, not from its size.
        std::ofstream(dir / "device-binding.key", std::ios::trunc) << std::string(32, 'z');
    }
    EXPECT_EQ(unlock_error(v, provider), kKeyMismatch);
    EXPECT_FALSE(v.keys->master_key_slot->holds_key());
    {
        // Puts the right key back. Otherwise the mismatch would be reported again and the provider
        // failures below would never be reached.
        std::ofstream(dir / "device-binding.key", std::ios::trunc) << key_bytes;
    }

    // A provider answering another key: the decryption text and an empty slot.
    SoftwareKeyOps wrong;
    // The answer has the length of a master key but is not the one that sealed this vault, so it
    // is decryption that fails.
    wrong.derive_answer = base::SecretBuffer(32);
    EXPECT_EQ(unlock_error(v, wrong), kTampered);
    EXPECT_FALSE(v.keys->master_key_slot->holds_key());
    // The metadata belongs to the key in the slot, so both must be gone after a failure.
    EXPECT_FALSE(v.keys->unlocked_key_metadata->get().has_value());

    // A provider's own failure passes unchanged.
    SoftwareKeyOps refusing;
    refusing.derive_error = base::Error::denied("Corsanth Hello failed");
    EXPECT_EQ(unlock_error(v, refusing), "Corsanth Hello failed");
    EXPECT_FALSE(v.keys->master_key_slot->holds_key());
}

TEST_F(VaultUnlock, FoldersWithoutAKeyedVaultAskForADeviceKey) {
    SoftwareKeyOps provider;
    Vault empty = build_data_dir_paths(dir);
    // The folder does not exist at all here, and that is treated as a vault without a device key.
    EXPECT_EQ(unlock_error(empty, provider), kDeviceKeyRequired);

    // A vault.enc without key metadata (a legacy vault) is refused the same way.
    fs::create_directory(tmp / "legacy");
    ::chmod((tmp / "legacy").c_str(), 0700);
    Vault legacy_dir = build_data_dir_paths(tmp / "legacy");
    // No metadata is passed, so the file is well encrypted but does not say which provider holds
    // its key.
    const auto content = encrypt_vault_file(VaultData{}, testing::test_key(), std::nullopt);
    ASSERT_TRUE(content.ok());
    ASSERT_TRUE(write_vault_file(legacy_dir, std::string_view(*content)).ok());
    EXPECT_EQ(unlock_error(legacy_dir, provider), kDeviceKeyRequired);
    // Covers both refusals, since the same provider was used for each.
    EXPECT_EQ(provider.derive_calls, 0);
}

TEST_F(VaultUnlock, PassphraseBoundsAreCheckedBeforeTheProviderAndTheWrapOpens) {
    int n = 0;
    for (const auto& c : testing::passphrase_length_cases()) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own (`d0`, `d1` and so on); in a shared one, the vault of
        // an accepted case would make the next initialisation fail as not empty.
        const fs::path d = tmp / std::string("d").append(std::to_string(n++));
        Vault v = build_data_dir_paths(d);
        SoftwareKeyOps provider;
        auto st = initialize_vault(v, provider, c.passphrase, "init");
        if (!c.accepted) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message, kLengthUnlock);
            // The length is checked before a hardware key is made, so a refused passphrase leaves
            // no unused key behind.
            EXPECT_EQ(provider.create_calls, 0);
            EXPECT_FALSE(fs::exists(d / "vault.enc"));
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.error().message;
        auto meta = read_master_key_metadata(v.vault_path);
        ASSERT_TRUE(meta.ok() && meta->has_value());
        auto unwrapped = unwrap_master_key_with_passphrase((*meta)->recovery, c.passphrase);
        ASSERT_TRUE(unwrapped.ok()) << unwrapped.error().message;
        // The recovery wrap must hold the very key in the handle; otherwise the passphrase would
        // open nothing when the device is lost.
        EXPECT_EQ(std::vector<std::uint8_t>(unwrapped->data(), unwrapped->data() + 32), slot_key(v));

        // Recovery access reads but never saves.
        Vault recovered = build_data_dir_paths(d);
        // The last argument marks the key as obtained by recovery. Loading then works as usual,
        // while saving is refused with its own message.
        install_master_key(*recovered.keys, MasterKeyView(unwrapped->data(), 32), *meta, true);
        EXPECT_TRUE(load_vault(recovered).ok());
        auto saved = save_vault(recovered, VaultData{});
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().message,
                  "Recovery-passphrase access is read-only; unlock with hardware or run corsanth recover-vault to "
                  "make changes");
    }
}

TEST_F(VaultUnlock, ExistingOrLegacyVaultsAreNeverInitialisedAgain) {
    initialised(dir);
    SoftwareKeyOps provider;
    Vault again = build_data_dir_paths(dir);
    auto st = initialize_vault(again, provider, kPassphraseUnlock, "init");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, kNotEmpty);

    const fs::path legacy = tmp / "legacy";
    fs::create_directory(legacy);
    ::chmod(legacy.c_str(), 0700);
    // The old key file alone is enough to make the folder count as a legacy one; there is no
    // vault.enc beside it.
    std::ofstream(legacy / "master.key") << std::string(32, 'k');
    Vault old = build_data_dir_paths(legacy);
    auto refused = initialize_vault(old, provider, kPassphraseUnlock, "init");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, kNotEmpty);
    // Counts both attempts, as the provider is shared: neither refusal got as far as creating a
    // key.
    EXPECT_EQ(provider.create_calls, 0);
    auto status = read_protection_status(old);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->provider, "migration_required");
    EXPECT_TRUE(status->legacy_key_present);
    EXPECT_TRUE(status->hardware_required);
}

TEST_F(VaultUnlock, AReinitialisedVaultLocksOutOlderHandles) {
    Vault first = initialised(dir);
    ASSERT_TRUE(load_vault(first).ok());
    // Without vault.enc the folder passes as new, so the next call writes a vault under another
    // key and also clears the old key file.
    fs::remove(dir / "vault.enc");
    Vault second = initialised(dir);  // a new key
    EXPECT_EQ(unlock_key_files(dir).size(), 1u);

    // The first handle still holds the old key. The change is recognised as such, and not reported
    // as a damaged file.
    auto loaded = load_vault(first);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, kKeyChanged);
    // Refusing the save is what protects the new vault: written under the old key, it could no
    // longer be opened with the new one.
    auto saved = save_vault(first, VaultData{});
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, kKeyChanged);

    Vault fresh = build_data_dir_paths(dir);
    SoftwareKeyOps provider;
    ASSERT_EQ(unlock_error(fresh, provider), "ok");
    EXPECT_TRUE(load_vault(fresh).ok());
    EXPECT_TRUE(save_vault(fresh, VaultData{}).ok());

    // Locking removes the key from the handle but leaves the files alone, hence the message about
    // initialisation and not one about the key.
    relock_vault(fresh);
    auto locked = load_vault(fresh);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().message, "Vault is not initialized");
}

TEST_F(VaultUnlock, ProviderKeysThatCannotServeCancelInitialisation) {
    // derive answers another key than create made.
    SoftwareKeyOps drifting;
    // Differs from the key that create returns. A vault sealed with the created key could never be
    // unlocked by this provider, so initialisation must stop before writing.
    drifting.derive_answer = base::SecretBuffer(32);
    Vault v = build_data_dir_paths(dir);
    auto st = initialize_vault(v, drifting, kPassphraseUnlock, "init");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "New hardware key could not be restored; initialization cancelled");

    // create returns metadata that does not describe a key.
    struct MalformedCreate : SoftwareKeyOps {
        base::Result<CreatedHardwareKey> create(std::string_view reason) override {
            auto created = SoftwareKeyOps::create(reason);
            // Still valid base64, but of 31 bytes, which the metadata check refuses. Everything
            // else in the answer stays as the working provider made it.
            created->metadata.key_blob = base::base64_encode(std::vector<std::uint8_t>(31, 1));
            return created;
        }
    } malformed;
    // Uses the same folder and handle again, so the first failure must have left nothing that
    // makes the folder count as initialised.
    auto bad = initialize_vault(v, malformed, kPassphraseUnlock, "init");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Hardware key metadata is corrupt or unsupported");
    // The metadata is checked before it is used, so derive is not reached.
    EXPECT_EQ(malformed.derive_calls, 0);

    EXPECT_FALSE(fs::exists(dir / "vault.enc"));
    EXPECT_TRUE(unlock_key_files(dir).empty());
    EXPECT_FALSE(v.keys->master_key_slot->holds_key());
}

TEST_F(VaultUnlock, AFailedWriteKeepsTheNewKeyFileOnlyWhileTheVaultCouldNeedIt) {
    SoftwareKeyOps provider;
    // The key is made here and passed to create_vault directly, which leaves out the checks of
    // initialize_vault and lets the write itself fail.
    auto created = provider.create("init");
    ASSERT_TRUE(created.ok());
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);

    // vault.enc cannot be written, and on disk there is none: the new key file goes.
    Vault unwritable = build_data_dir_paths(dir);
    // Only the path of the vault file is redirected, into a folder that does not exist; `dir`
    // itself remains usable for the key file.
    unwritable.vault_path = dir / "missing-folder" / "vault.enc";
    auto st = create_vault(unwritable, VaultData{}, created->metadata, created->key.span(), kPassphraseUnlock);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message.starts_with("Internal error: ")) << st.error().message;
    EXPECT_TRUE(unlock_key_files(dir).empty());
    EXPECT_FALSE(unwritable.keys->master_key_slot->holds_key());

    // vault.enc cannot be written nor read (a folder stands there): the key file stays.
    Vault blocked = build_data_dir_paths(dir);
    // A folder with content can be neither replaced by a file nor read as one. The code then
    // cannot rule out that a vault bound to the new key is there, and deleting the key file could
    // lock that vault.
    fs::create_directories(dir / "vault.enc" / "inside");
    auto st2 = create_vault(blocked, VaultData{}, created->metadata, created->key.span(), kPassphraseUnlock);
    ASSERT_FALSE(st2.ok());
    EXPECT_EQ(unlock_key_files(dir).size(), 1u);
}

TEST_F(VaultUnlock, OfTwoRacingInitialisationsExactlyOneWrites) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    // Each child has its own handle and provider, so the folder is all they share. Their codes are
    // 0 for the one that wrote, 3 for the expected refusal and 1 for any other error.
    const auto codes = testing::run_children_together(2, [&](int) {
        Vault v = build_data_dir_paths(dir);
        SoftwareKeyOps provider;
        auto st = initialize_vault(v, provider, kPassphraseUnlock, "init");
        if (st.ok())
            return 0;
        return st.error().message == kNotEmpty ? 3 : 1;
    });
    ASSERT_EQ(codes.size(), 2u);
    // One 0 and one 3 together exclude two winners, two losers and an unexpected failure.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 3), 1);
    // The loser must neither leave a key file nor remove the winner's; the unlock below proves
    // that the remaining file fits the vault.
    EXPECT_EQ(unlock_key_files(dir).size(), 1u);
    Vault v = build_data_dir_paths(dir);
    SoftwareKeyOps provider;
    EXPECT_EQ(unlock_error(v, provider), "ok");
}

// What a get answers, as one comparable text: the record's stored form or the error.
std::string get_answer(const base::Result<FoundCredential>& got) {
    // The prefix lets callers tell an error from a found record by the start of the text.
    if (!got.ok())
        return "error: " + got.error().message;
    const auto stored = serialize_credential_record(got->record).dump();
    return got->type + "/" + got->name + " " + std::string(stored.data(), stored.size());
}

VaultData document_of(int credentials) {
    VaultData data;
    data.types["api"] = TypeRecord{"APIs", "c", "u"};
    for (int i = 0; i < credentials; ++i) {
        CredentialRecord record;
        record.value = base::SecretString("secret-" + std::to_string(i));
        record.attributes = {{"n", std::to_string(i)}};
        record.created_at = record.updated_at = "2026-12-17T09:03:44.123Z";
        // With i % 3 == 2 the credential goes to `untyped`, which has no type record: c0 and c1
        // land in `api`, c2 in `untyped`, c3 and c4 in `api` again.
        data.credentials[i % 3 == 2 ? "untyped" : "api"].emplace("c" + std::to_string(i), std::move(record));
    }
    return data;
}

TEST_F(VaultUnlock, TheUnlockForOneCredentialAnswersAsTheUnlockAndTheGet) {
    Vault owner = initialised(dir);
    SoftwareKeyOps provider;
    // Beside plain hits there are a name that exists under another type, absent names and types,
    // surrounding spaces, a character not allowed in a type, and an empty name.
    const std::pair<std::string, std::string> asked[] = {
        {"api", "c0"}, {"api", "c1"}, {"untyped", "c2"}, {"api", "c2"}, {"api", "absent"},
        {"other", "c0"}, {" api ", " c0 "}, {"bad/type", "c0"}, {"api", ""},
    };
    // The same questions change from miss to hit as the document grows: with size 1 only `api/c0`
    // exists, with size 5 `api/c1` and `untyped/c2` do too.
    for (int size : {0, 1, 5, 40}) {
        ASSERT_TRUE(save_vault(owner, document_of(size)).ok());
        for (const auto& [type, name] : asked) {
            SCOPED_TRACE(::testing::Message() << size << " " << type << "/" << name);
            Vault whole = build_data_dir_paths(dir);
            ASSERT_EQ(unlock_error(whole, provider), "ok");
            const std::string expected = get_answer(get_credential(whole, type, name));
            Vault one = build_data_dir_paths(dir);
            auto unlocked = unlock_vault_for_credential(one, provider, "unlock", type, name);
            // The unlock succeeds even if the credential is absent or its name is invalid; such an
            // answer comes back as an empty optional, and the get reports the error.
            ASSERT_TRUE(unlocked.ok()) << unlocked.error().message;
            EXPECT_EQ(unlocked->has_value(), expected.find("error") != 0);
            EXPECT_EQ(get_answer(get_unlocked_credential(one, type, name, std::move(*unlocked))), expected);
            // The handle answers every other get as an unlocked handle does.
            EXPECT_EQ(get_answer(get_credential(one, "api", "c0")), get_answer(get_credential(whole, "api", "c0")));
        }
    }
    // vault.enc replaced between the unlock and the get: the get reads the new file.
    Vault one = build_data_dir_paths(dir);
    auto unlocked = unlock_vault_for_credential(one, provider, "unlock", "api", "c0");
    ASSERT_TRUE(unlocked.ok() && unlocked->has_value());
    VaultData changed = document_of(3);
    changed.credentials["api"]["c0"].value = base::SecretString("changed");
    // The owner saves under the same key, so the other handle stays unlocked and only its early
    // read is out of date.
    ASSERT_TRUE(save_vault(owner, changed).ok());
    auto got = get_unlocked_credential(one, "api", "c0", std::move(*unlocked));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->record.value.view(), "changed");
    // Asked for another credential than the unlock read: answered from the file.
    auto again = unlock_vault_for_credential(one, provider, "unlock", "api", "c0");
    ASSERT_TRUE(again.ok() && again->has_value());
    // The record read by the unlock is for c0 and must not be handed out under the name c1.
    auto other = get_unlocked_credential(one, "api", "c1", std::move(*again));
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->record.value.view(), "secret-1");
}

// The proof of both unlocks over damaged plaintexts sealed under the vault's key: the same
// error text, or the same answer.
TEST_F(VaultUnlock, TheProofForOneCredentialFailsAndAnswersAsTheWholeProof) {
    const auto key = testing::test_key();
    const MasterKeyView view(key.data(), key.size());
    const std::string text(encode_vault_data(document_of(6)).view());
    const std::vector<std::uint8_t> aad = *build_vault_aad(std::nullopt);
    // A fixed seed makes each run produce the same damage, so a failing round can be repeated.
    std::mt19937 random(1229);
    // Tokens that upset the structure, an escape spelling the letter `c`, a byte that is not valid
    // UTF-8 on its own, and extra values.
    const std::string_view inserts[] = {",", "\"", "{", "}", "\\u0063", "\x80", "2", "null"};
    for (int round = 0; round < 600; ++round) {
        std::string plain = text;
        const std::size_t at = random() % plain.size();
        // Of five rounds in turn, one keeps the text, one cuts it off, one drops a byte, one
        // overwrites a byte with a random one and one inserts a token.
        switch (round % 5) {
            case 0:
                break;
            case 1:
                plain.resize(at);
                break;
            case 2:
                plain.erase(at, 1);
                break;
            case 3:
                plain[at] = static_cast<char>(random() % 256);
                break;
            default:
                plain.insert(at, inserts[random() % std::size(inserts)]);
        }
        if (round % 97 == 5)  // undamaged, another version
            plain.replace(plain.find("\"version\":1"), 11, "\"version\":2");
        std::array<std::uint8_t, 12> nonce{};
        nonce[0] = static_cast<std::uint8_t>(round);
        // Encrypts after the damage, so the tag is valid and decryption succeeds. Any failure
        // comes from reading the plaintext, which is where the two proofs could differ.
        const auto sealed = *aes256gcm_encrypt(
            view, nonce, aad,
            std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
        CheckedFile checked;
        checked.nonce = nonce;
        // The encryption puts the 16-byte tag at the end, while the checked file keeps it apart
        // from the ciphertext.
        std::copy(sealed.end() - 16, sealed.end(), checked.tag.begin());
        checked.ciphertext.assign(sealed.begin(), sealed.end() - 16);
        // Left at its defaults, it has to lead to the same associated data as the one built above
        // without metadata, or round 0 would fail.
        const EncryptedFile file;
        SCOPED_TRACE(plain);
        const auto whole = decrypt_checked_file(file, checked, view);
        // Round 0 is undamaged and must succeed; otherwise two proofs that fail alike in each
        // round would pass this test.
        if (round == 0) {
            ASSERT_TRUE(whole.ok()) << whole.error().message;
        }
        for (const auto& [type, name] : {std::pair<std::string, std::string>{"api", "c0"}, {"untyped", "c2"},
                                         {"api", "absent"}, {"other", "x"}}) {
            const auto one = decrypt_checked_file_credential(file, checked, view, type, name);
            // Damage outside the requested credential counts as well: the short proof may not
            // accept a document that the whole proof refuses.
            ASSERT_EQ(one.ok(), whole.ok());
            if (!whole.ok()) {
                EXPECT_EQ(one.error().message, whole.error().message);
                continue;
            }
            // The answer may carry the whole document in place of one record; then the documents
            // are compared and the checks on single fields do not apply.
            if (one->document) {
                EXPECT_EQ(encode_vault_data(*one->document).view(), encode_vault_data(*whole).view());
                continue;
            }
            // Whether a type is known depends on its type record, not on its credentials:
            // `untyped` holds c2 and is still unknown.
            EXPECT_EQ(one->type_known, whole->types.contains(type));
            const auto bucket = whole->credentials.find(type);
            const bool there = bucket != whole->credentials.end() && bucket->second.contains(name);
            ASSERT_EQ(one->record.has_value(), there);
            if (there) {
                EXPECT_EQ(serialize_credential_record(*one->record).dump(),
                          serialize_credential_record(bucket->second.at(name)).dump());
            }
        }
    }
    // A wrong key: the whole proof's text.
    const auto other_key = testing::test_key(0x43);
    const std::vector<std::uint8_t> sealed = *aes256gcm_encrypt(
        view, std::array<std::uint8_t, 12>{}, aad,
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    CheckedFile checked;
    std::copy(sealed.end() - 16, sealed.end(), checked.tag.begin());
    checked.ciphertext.assign(sealed.begin(), sealed.end() - 16);
    // The tag does not fit this key, so both proofs fail before there is any plaintext to read,
    // and their texts must agree.
    const MasterKeyView wrong(other_key.data(), other_key.size());
    EXPECT_EQ(decrypt_checked_file_credential(EncryptedFile{}, checked, wrong, "api", "c0").error().message,
              decrypt_checked_file(EncryptedFile{}, checked, wrong).error().message);
}

TEST_F(VaultUnlock, TextsHaveChineseTwins) {
    ::setenv("CORSANTH_LANG", "zh", 1);
    i18n::forget_language_for_tests();
    SoftwareKeyOps provider;
    Vault v = build_data_dir_paths(dir);
    const std::string required = unlock_error(v, provider);
    auto length = initialize_vault(v, provider, "short", "init");
    auto unwrap = unwrap_master_key_with_passphrase(WrappedMasterKey{}, kPassphraseUnlock);
    ::setenv("CORSANTH_LANG", "en", 1);
    // The language is switched back before the first check. The errors were made earlier and keep
    // their Chinese text, so they can still be compared below.
    i18n::forget_language_for_tests();
    EXPECT_EQ(required, "凭证库必须使用设备密钥；请运行 corsanth setup-hello");
    EXPECT_EQ(length.error().message, "恢复口令必须为 12–1024 字节，请使用独立的长口令");
    EXPECT_EQ(unwrap.error().message, "恢复口令错误或恢复数据损坏");
}

}  // namespace
}  // namespace ct::vault
