/*
 * Drives the operations that change which key protects a vault (legacy unlock, migration,
 * rotation, recovery and removal of the file key) on real files in a temporary folder, with
 * SoftwareKeyOps as the key provider. A typical test prepares a legacy or hardware vault, runs one
 * operation, and opens the folder again through a fresh handle, so that the state on disk is what
 * counts. Operations that must change nothing are checked by comparing folder snapshots. The
 * provider's call counters show whether a refusal came before a new key was asked for.
 */
#include "ct-vault/key_replacement.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <fstream>
#include <functional>
#include <sstream>

#include "ct-i18n/language.hpp"
#include "ct-vault/protection_status.hpp"
#include "ct-vault/recovery.hpp"
#include "ct-vault/unlock.hpp"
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

constexpr std::string_view kPassphrase = "correct horse battery";
constexpr std::string_view kNewPassphrase = "another long passphrase";
constexpr std::string_view kLength = "Recovery passphrase must be 12–1024 bytes; use a separate long passphrase";
constexpr std::string_view kWrongPassphrase = "Incorrect recovery passphrase or corrupt recovery data";

using testing::file_text;
// The temporary stream is destroyed at the end of its statement, so the bytes are written and the
// file closed before the mode is set. The mode matters for master.key: the legacy unlock refuses
// it with 0644.
void write_private(const fs::path& p, std::string_view content) {
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), 0600);
}

// Sorted because directory_iterator promises no order, and the rotation test compares two of these
// lists.
std::vector<std::string> key_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("device-binding"))
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every file of the folder and its bytes (the write lock, a folder, is left out).
std::map<std::string, std::string> folder_snapshot(const fs::path& dir) {
    // Names and bytes are recorded, not modes or times. The map sorts by name, so two snapshots
    // compare equal whatever order the folder was listed in.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file())
            out[e.path().filename().string()] = file_text(e.path());
    return out;
}

VaultData sample_data() {
    VaultData data;
    data.types["openai"].description = "keys";
    data.credentials["openai"]["work"].value = "sk-test-value";
    return data;
}

// Answers a marker for an absent entry, because `at` would throw and hide what the load gave.
std::string work_value(const VaultData& data) {
    const auto type = data.credentials.find("openai");
    if (type == data.credentials.end() || !type->second.contains("work"))
        return "(missing)";
    return std::string(type->second.at("work").value.view());
}

// Turns success into the text "ok", so one EXPECT_EQ covers success and failure and prints the
// error when it is unexpected.
std::string error_of(const base::Status& st) { return st.ok() ? "ok" : st.error().message; }

// Runs `fn` in a child whose files cannot grow past 256 bytes: a binding key file (32 bytes)
// can be written, a new vault.enc cannot. Answers the child's result text.
std::string in_child_that_cannot_write_a_vault(const std::function<base::Status()>& fn) {
    // The child works on its own copy of memory, so its result text has to travel back through a
    // pipe. Counters that `fn` raises there, such as `keys.create_calls`, stay unchanged in the
    // parent.
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        // Growing a file past the limit raises SIGXFSZ, which ends the process by default. With
        // the signal ignored the write fails with an error instead, so `fn` can undo its work and
        // report. The limit applies to regular files and not to the pipe.
        const rlimit limit{256, 256};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string text = error_of(fn());
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    // The child left through _exit, which skips the fixture's destructors and the test runner's
    // exit handlers. The parent has just closed its own write end; without that the loop below
    // would wait for ever, since read returns 0 when no writer is left.
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// GoogleTest builds a new fixture for each test, so each has its own folder and provider.
// make_hardware_vault uses `keys` too, so `keys.create_calls` is already 1 after it, and later
// checks count from there.
class KeyReplacement : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("CORSANTH_LANG", "en", 1);
        // The process remembers the language it has chosen, so that has to be forgotten once the
        // variable changes. Otherwise the test that switches to Chinese could affect the one after
        // it.
        i18n::forget_language_for_tests();
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
    }

    // A vault of the file-key era: master.key and a vault.enc without key metadata.
    void make_legacy_vault(const VaultData& data = sample_data()) {
        // The same key on each call, so a second call restores a matching pair of master.key and
        // vault.enc.
        const auto key = testing::test_key(0x24);
        write_private(dir / "master.key", std::string(key.begin(), key.end()));
        // No key metadata is passed: its absence is what makes this a legacy vault.
        auto content = encrypt_vault_file(data, key, std::nullopt);
        ASSERT_TRUE(content.ok()) << content.error().message;
        ASSERT_TRUE(write_vault_file(build_data_dir_paths(dir), std::string_view(*content)).ok());
    }

    // A hardware vault holding the sample data, and a handle unlocked over it.
    Vault make_hardware_vault(std::string_view passphrase = kPassphrase) {
        Vault v = build_data_dir_paths(dir);
        // Initialising installs the new key in the handle and the save then encrypts the data with
        // it, so the order is fixed. EXPECT is used because GoogleTest's ASSERT cannot leave a
        // function that returns a value.
        EXPECT_EQ(error_of(initialize_vault(v, keys, passphrase, "init")), "ok");
        EXPECT_EQ(error_of(save_vault(v, sample_data())), "ok");
        return v;
    }

    // vault.enc opened through a fresh handle with the test provider's key.
    std::string unlocks_with_hardware() {
        // A new handle and a new provider carry nothing over from the test, so success proves that
        // the files are enough for the test provider.
        Vault v = build_data_dir_paths(dir);
        SoftwareKeyOps provider;
        if (auto st = unlock_vault(v, provider, "check"); !st.ok())
            return st.error().message;
        auto data = load_vault(v);
        return data.ok() ? work_value(*data) : data.error().message;
    }

    std::string unlocks_with_legacy_key() {
        Vault v = build_data_dir_paths(dir);
        if (auto st = unlock_with_legacy_master_key(v); !st.ok())
            return st.error().message;
        auto data = load_vault(v);
        return data.ok() ? work_value(*data) : data.error().message;
    }

    // The recovery wrap of `file` (vault.enc or a copy of it) opened with the passphrase.
    static std::string unwraps_with(const std::string& file, std::string_view passphrase) {
        // Tries the recovery wrap alone, without provider or binding key, so it tells which
        // passphrase a given copy of the file accepts.
        auto parsed = parse_encrypted_file(file);
        if (!parsed.ok() || !parsed->master_key)
            return "(no recovery wrap)";
        auto key = unwrap_master_key_with_passphrase(parsed->master_key->recovery, passphrase);
        return key.ok() ? "ok" : key.error().message;
    }

    TempDir tmp;
    // Initialised from `tmp`, so it has to be declared after it.
    const fs::path dir = tmp / "data";
    SoftwareKeyOps keys;
};

TEST_F(KeyReplacement, LegacyUnlockTable) {
    // A 32-byte key and no vault.enc: an empty legacy vault, nothing to decrypt.
    write_private(dir / "master.key", std::string(32, 'k'));
    // One handle is kept through the whole table. It holds a key after this first success, so the
    // wrong-length cases also show that a refused unlock empties the slot.
    Vault v = build_data_dir_paths(dir);
    EXPECT_EQ(error_of(unlock_with_legacy_master_key(v)), "ok");
    EXPECT_TRUE(v.keys->master_key_slot->holds_key());
    EXPECT_FALSE(v.keys->unlocked_key_metadata->get());

    for (const std::size_t size : {31u, 33u, 0u}) {
        write_private(dir / "master.key", std::string(size, 'k'));
        EXPECT_EQ(error_of(unlock_with_legacy_master_key(v)), "Master key file is corrupted (wrong length)") << size;
        EXPECT_FALSE(v.keys->master_key_slot->holds_key());
    }

    fs::remove(dir / "master.key");
    EXPECT_EQ(error_of(unlock_with_legacy_master_key(v)),
              "Legacy master key is missing; file keys are no longer generated. Initialize a hardware vault or recover");
    EXPECT_FALSE(fs::exists(dir / "master.key"));  // never made up

    fs::create_symlink("elsewhere.key", dir / "master.key");
    // The link leads to a private file of the right length, so it is refused for being a link and
    // not for its target. The remove that follows deletes the link and leaves the target.
    write_private(dir / "elsewhere.key", std::string(32, 'k'));
    EXPECT_EQ(error_of(unlock_with_legacy_master_key(v)), (dir / "master.key").string() + " must not be a symbolic link");
    fs::remove(dir / "master.key");
    write_private(dir / "master.key", std::string(32, 'k'));
    ::chmod((dir / "master.key").c_str(), 0644);
    EXPECT_NE(error_of(unlock_with_legacy_master_key(v)).find("must have a private DACL"), std::string::npos);
    fs::remove(dir / "master.key");

    // A key that does not open vault.enc is not left installed.
    make_legacy_vault();
    // The length is right and the value is wrong, so the file passes the checks on its form and
    // the failure comes from decrypting vault.enc.
    write_private(dir / "master.key", std::string(32, 'x'));
    EXPECT_EQ(error_of(unlock_with_legacy_master_key(v)),
              "Failed to decrypt vault: data has been tampered with or the master key does not match");
    EXPECT_FALSE(v.keys->master_key_slot->holds_key());
    make_legacy_vault();
    EXPECT_EQ(unlocks_with_legacy_key(), "sk-test-value");
}

TEST_F(KeyReplacement, AHardwareVaultNeverFallsBackToAFileKey) {
    make_hardware_vault();
    write_private(dir / "master.key", std::string(32, 'k'));
    Vault v = build_data_dir_paths(dir);
    // The file key has a valid length and mode, yet the answer is the refusal of the fallback and
    // not a failed decryption.
    EXPECT_EQ(error_of(unlock_with_legacy_master_key(v)), "Vault requires hardware unlock; file-key fallback is disabled");
    EXPECT_FALSE(v.keys->master_key_slot->holds_key());
}

TEST_F(KeyReplacement, MigrationMovesALegacyVaultToAHardwareKey) {
    make_legacy_vault();
    write_private(dir / kMigrationBackupName, "an older snapshot");
    Vault v = build_data_dir_paths(dir);
    ASSERT_EQ(error_of(unlock_with_legacy_master_key(v)), "ok");
    // Rotation needs a hardware key to start from. It is refused before the provider is asked, as
    // the single create call counted below belongs to the migration.
    EXPECT_EQ(error_of(rotate_hardware_key(v, "rotate", keys, kPassphrase)), "Corsanth Hello is not enabled");
    ASSERT_EQ(error_of(migrate_to_hardware_key(v, "enable", keys, kPassphrase)), "ok");
    EXPECT_EQ(keys.create_calls, 1);
    // The one derive call is the trial run: the new key is derived again and has to match before
    // the old one is given up. ANewKeyThatCannotBeRestoredChangesNothing covers the other outcome.
    EXPECT_EQ(keys.derive_calls, 1);
    EXPECT_EQ(keys.last_reason, "enable");

    EXPECT_FALSE(fs::exists(dir / "master.key"));
    EXPECT_FALSE(fs::exists(dir / kMigrationBackupName));
    EXPECT_EQ(key_files(dir).size(), 1u);
    auto state = read_protection_status(v);
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->provider, "software_key");
    EXPECT_TRUE(state->device_binding);
    EXPECT_FALSE(state->legacy_key_present);
    EXPECT_EQ(unwraps_with(file_text(dir / "vault.enc"), kPassphrase), "ok");
    EXPECT_EQ(unlocks_with_hardware(), "sk-test-value");
    // The handle now holds the new key, with its metadata.
    auto data = load_vault(v);
    ASSERT_TRUE(data.ok()) << data.error().message;
    EXPECT_EQ(work_value(*data), "sk-test-value");

    // A second migration of the same handle is refused.
    EXPECT_EQ(error_of(migrate_to_hardware_key(v, "enable", keys, kPassphrase)), "Corsanth Hello is already enabled");
    EXPECT_EQ(keys.create_calls, 1);
}

TEST_F(KeyReplacement, NewPassphraseLengthsAreCheckedBeforeAnyPrompt) {
    for (const auto& c : testing::passphrase_length_cases()) {
        SCOPED_TRACE(c.name);
        // An accepted case leaves a hardware vault behind, so each case starts from an empty
        // folder.
        fs::remove_all(dir);
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);

        make_legacy_vault();
        Vault legacy = build_data_dir_paths(dir);
        ASSERT_EQ(error_of(unlock_with_legacy_master_key(legacy)), "ok");
        SoftwareKeyOps migrate_keys;
        EXPECT_EQ(error_of(migrate_to_hardware_key(legacy, "enable", migrate_keys, c.passphrase)),
                  c.accepted ? std::string("ok") : std::string(kLength));
        // A refused length must not reach the provider, so the count stays at 0 for it.
        EXPECT_EQ(migrate_keys.create_calls, c.accepted ? 1 : 0);
        if (!c.accepted)
            continue;

        Vault hardware = build_data_dir_paths(dir);
        SoftwareKeyOps rotate_keys;
        ASSERT_EQ(error_of(unlock_vault(hardware, rotate_keys, "unlock")), "ok");
        // Unlocking uses derive as well, so the count is taken here and compared after the two
        // refusals.
        const int derives = rotate_keys.derive_calls;
        // 11 and 1025 bytes lie just outside the two ends of the 12 to 1024 range.
        const std::string too_short(11, 'p');
        EXPECT_EQ(error_of(rotate_hardware_key(hardware, "rotate", rotate_keys, too_short)), kLength);
        EXPECT_EQ(error_of(rotate_hardware_key(hardware, "rotate", rotate_keys, std::string(1025, 'p'))), kLength);
        EXPECT_EQ(rotate_keys.create_calls, 0);
        EXPECT_EQ(rotate_keys.derive_calls, derives);
        EXPECT_EQ(error_of(rotate_hardware_key(hardware, "rotate", rotate_keys, c.passphrase)), "ok");
    }
}

TEST_F(KeyReplacement, ANewKeyThatCannotBeRestoredChangesNothing) {
    SoftwareKeyOps drifting;
    // `derive` answers with this fixed buffer, which does not match the key that `create` hands
    // out. The provider thus plays a key that cannot be restored.
    drifting.derive_answer = base::SecretBuffer(32);

    make_legacy_vault();
    Vault legacy = build_data_dir_paths(dir);
    ASSERT_EQ(error_of(unlock_with_legacy_master_key(legacy)), "ok");
    auto before = folder_snapshot(dir);
    EXPECT_EQ(error_of(migrate_to_hardware_key(legacy, "enable", drifting, kPassphrase)),
              "New hardware key could not be restored; migration cancelled");
    EXPECT_EQ(folder_snapshot(dir), before);

    fs::remove(dir / "master.key");
    fs::remove(dir / "vault.enc");
    Vault hardware = make_hardware_vault();
    // Taken anew because the folder now holds a hardware vault; rotation and recovery are both
    // measured against it.
    before = folder_snapshot(dir);
    EXPECT_EQ(error_of(rotate_hardware_key(hardware, "rotate", drifting, kNewPassphrase)),
              "New hardware key could not be restored; rotation cancelled");
    EXPECT_EQ(folder_snapshot(dir), before);

    // This handle is not unlocked first: recovery starts from the passphrase and vault.enc.
    Vault recovering = build_data_dir_paths(dir);
    EXPECT_EQ(error_of(recover_vault_with_passphrase(recovering, "recover", drifting, kPassphrase)),
              "New hardware key could not be restored; recovery cancelled");
    EXPECT_EQ(folder_snapshot(dir), before);
    EXPECT_EQ(unlocks_with_hardware(), "sk-test-value");
}

TEST_F(KeyReplacement, AWriteThatFailsHalfWayLeavesTheOldKeyInCharge) {
    // Migration: the new binding key file is written, the new vault.enc is not.
    make_legacy_vault();
    auto before = folder_snapshot(dir);
    // The handle is built and unlocked inside the child, where the limit does not hinder reading.
    // CT_TRY hands back an unlock error as the child's answer.
    const std::string migrated = in_child_that_cannot_write_a_vault([&]() -> base::Status {
        Vault v = build_data_dir_paths(dir);
        CT_TRY(unlock_with_legacy_master_key(v));
        return migrate_to_hardware_key(v, "enable", keys, kPassphrase);
    });
    EXPECT_TRUE(migrated.starts_with("Internal error: ")) << migrated;
    EXPECT_EQ(folder_snapshot(dir), before);  // no stray binding key file either
    // The write lock is a folder and so absent from the snapshot, which is why it gets a check of
    // its own.
    EXPECT_FALSE(fs::exists(dir / ".lock"));
    EXPECT_EQ(unlocks_with_legacy_key(), "sk-test-value");

    // Rotation: the old hardware key, binding and passphrase still open the vault.
    fs::remove(dir / "master.key");
    fs::remove(dir / "vault.enc");
    { Vault hardware = make_hardware_vault(); }
    before = folder_snapshot(dir);
    const std::string rotated = in_child_that_cannot_write_a_vault([&]() -> base::Status {
        Vault v = build_data_dir_paths(dir);
        SoftwareKeyOps provider;
        CT_TRY(unlock_vault(v, provider, "unlock"));
        return rotate_hardware_key(v, "rotate", provider, kNewPassphrase);
    });
    EXPECT_TRUE(rotated.starts_with("Internal error: ")) << rotated;
    EXPECT_EQ(folder_snapshot(dir), before);
    EXPECT_EQ(unlocks_with_hardware(), "sk-test-value");
    // The rotation was given the new passphrase; that the former one still opens the wrap shows
    // that vault.enc was not replaced.
    EXPECT_EQ(unwraps_with(file_text(dir / "vault.enc"), kPassphrase), "ok");
}

TEST_F(KeyReplacement, RotationReplacesKeyBindingAndPassphrase) {
    Vault v = make_hardware_vault();
    // Kept in memory because the rotation replaces the file, and the old bytes are needed later to
    // show what an earlier copy still accepts.
    const std::string old_file = file_text(dir / "vault.enc");
    const auto old_keys = key_files(dir);
    write_private(dir / kMigrationBackupName, "an older snapshot");

    ASSERT_EQ(error_of(rotate_hardware_key(v, "rotate", keys, kNewPassphrase)), "ok");
    EXPECT_EQ(keys.last_reason, "rotate");
    EXPECT_FALSE(fs::exists(dir / kMigrationBackupName));
    const auto new_keys = key_files(dir);
    ASSERT_EQ(new_keys.size(), 1u);
    EXPECT_NE(new_keys, old_keys);  // the old binding key file is gone

    const std::string new_file = file_text(dir / "vault.enc");
    EXPECT_EQ(unwraps_with(new_file, kPassphrase), kWrongPassphrase);
    EXPECT_EQ(unwraps_with(new_file, kNewPassphrase), "ok");
    EXPECT_EQ(unwraps_with(old_file, kPassphrase), "ok");  // a saved copy keeps its passphrase
    EXPECT_EQ(unlocks_with_hardware(), "sk-test-value");
}

TEST_F(KeyReplacement, ARecoveryHandleChangesNothing) {
    Vault v = make_hardware_vault();
    write_private(dir / "master.key", std::string(32, 'k'));
    const auto before = folder_snapshot(dir);
    auto key = copy_master_key(v);
    ASSERT_TRUE(key.ok());
    Vault read_only = build_data_dir_paths(dir);
    // The handle gets the right key and metadata, and the final `true` marks it as opened by
    // recovery. The refusals below therefore come from that mark and not from a wrong key.
    install_master_key(*read_only.keys, MasterKeyView(key->data(), kMasterKeySize), v.keys->unlocked_key_metadata->get(),
                       true);
    const std::string refused =
        "Recovery-passphrase access is read-only; unlock with hardware or run corsanth recover-vault to make changes";
    EXPECT_EQ(error_of(rotate_hardware_key(read_only, "rotate", keys, kNewPassphrase)), refused);
    EXPECT_EQ(error_of(remove_legacy_master_key(read_only)), refused);
    EXPECT_EQ(keys.create_calls, 1);  // only the vault's own initialisation
    EXPECT_EQ(folder_snapshot(dir), before);
}

TEST_F(KeyReplacement, RemovingTheFileKeyNeedsAHardwareKeyAndProvesIt) {
    make_legacy_vault();
    Vault legacy = build_data_dir_paths(dir);
    ASSERT_EQ(error_of(unlock_with_legacy_master_key(legacy)), "ok");
    EXPECT_EQ(error_of(remove_legacy_master_key(legacy)), "Enable Corsanth Hello before removing the master key");
    EXPECT_TRUE(fs::exists(dir / "master.key"));

    fs::remove(dir / "master.key");
    fs::remove(dir / "vault.enc");
    Vault v = make_hardware_vault();
    // No master.key: success, and the snapshot still goes.
    write_private(dir / kMigrationBackupName, "snapshot");
    EXPECT_EQ(error_of(remove_legacy_master_key(v)), "ok");
    EXPECT_FALSE(fs::exists(dir / kMigrationBackupName));

    write_private(dir / "master.key", std::string(32, 'k'));
    ::chmod((dir / "master.key").c_str(), 0644);  // not private: it stays, and the check says why
    EXPECT_NE(error_of(remove_legacy_master_key(v)).find("must have a private DACL"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "master.key"));
    ::chmod((dir / "master.key").c_str(), 0400);
    // 0400 is private too, so the check passes. Deleting a file needs write permission on the
    // folder, not on the file, so a read-only master.key can go.
    EXPECT_EQ(error_of(remove_legacy_master_key(v)), "ok");
    EXPECT_FALSE(fs::exists(dir / "master.key"));

    // A handle whose key another process replaced is refused before anything is deleted.
    Vault other = build_data_dir_paths(dir);
    // `other` rotates the vault while `v` still holds the earlier key. Removal through `v` notices
    // that its key no longer fits the vault on disk before it deletes, so master.key survives.
    SoftwareKeyOps provider;
    ASSERT_EQ(error_of(unlock_vault(other, provider, "unlock")), "ok");
    ASSERT_EQ(error_of(rotate_hardware_key(other, "rotate", provider, kNewPassphrase)), "ok");
    write_private(dir / "master.key", std::string(32, 'k'));
    EXPECT_EQ(error_of(remove_legacy_master_key(v)), "Vault key has changed; start a new session");
    EXPECT_TRUE(fs::exists(dir / "master.key"));
}

TEST_F(KeyReplacement, RecoveryRebindsWithThePassphraseAlone) {
    { Vault v = make_hardware_vault(); }
    // The device-binding key is lost, and a file key of an interrupted migration remains.
    for (const auto& name : key_files(dir))
        fs::remove(dir / name);
    write_private(dir / "master.key", std::string(32, 'k'));
    // With the binding key file gone, hardware unlock fails although the provider itself still
    // works.
    EXPECT_NE(unlocks_with_hardware(), "sk-test-value");

    Vault v = build_data_dir_paths(dir);
    EXPECT_EQ(error_of(recover_vault_with_passphrase(v, "recover", keys, "wrong passphrase!")), kWrongPassphrase);
    // 1025 bytes is over the length limit, yet the answer is the wrong-passphrase text: opening an
    // existing wrap does not report the length rule, which belongs to making a new one.
    EXPECT_EQ(error_of(recover_vault_with_passphrase(v, "recover", keys, std::string(1025, 'p'))), kWrongPassphrase);
    EXPECT_EQ(keys.create_calls, 1);  // the initialisation's; no prompt for a wrong passphrase

    ASSERT_EQ(error_of(recover_vault_with_passphrase(v, "recover", keys, kPassphrase)), "ok");
    EXPECT_EQ(keys.last_reason, "recover");
    EXPECT_FALSE(fs::exists(dir / "master.key"));
    EXPECT_EQ(key_files(dir).size(), 1u);
    EXPECT_EQ(unlocks_with_hardware(), "sk-test-value");
    EXPECT_EQ(unwraps_with(file_text(dir / "vault.enc"), kPassphrase), "ok");  // the same passphrase, wrapped anew
    EXPECT_FALSE(v.keys->recovery_read_only.load());
}

TEST_F(KeyReplacement, RecoveryRefusesAVaultThatChangedMeanwhile) {
    Vault v = make_hardware_vault();
    // The new key is asked for between the first read and the lock; another writer saves then.
    struct WriterMeanwhile : SoftwareKeyOps {
        Vault* writer = nullptr;
        base::Result<CreatedHardwareKey> create(std::string_view reason) override {
            VaultData data = sample_data();
            data.credentials["openai"]["work"].value = "written meanwhile";
            (void)save_vault(*writer, data);
            return SoftwareKeyOps::create(reason);
        }
    } meanwhile;
    meanwhile.writer = &v;
    Vault recovering = build_data_dir_paths(dir);
    EXPECT_EQ(error_of(recover_vault_with_passphrase(recovering, "recover", meanwhile, kPassphrase)),
              "Vault changed during recovery; retry");
    // The one binding key file left is the vault's own; the one for the abandoned key does not
    // stay behind.
    EXPECT_EQ(key_files(dir).size(), 1u);
    EXPECT_EQ(unlocks_with_hardware(), "written meanwhile");  // the other writer's change stands
}

TEST_F(KeyReplacement, RecoveryWithoutHardwareRecoveryInformation) {
    make_legacy_vault();
    Vault v = build_data_dir_paths(dir);
    EXPECT_EQ(error_of(recover_vault_with_passphrase(v, "recover", keys, kPassphrase)),
              "This vault has no hardware recovery information");
    // The vault is examined before the provider is asked, so no hardware key is created for a
    // vault that cannot be recovered.
    EXPECT_EQ(keys.create_calls, 0);
}

TEST_F(KeyReplacement, AShortOldPassphraseOpensButCannotBeWrappedAgain) {
    // A wrap made under an older rule with 11 bytes: it opens, but a new wrap needs 12 bytes,
    // so the re-binding stops at the rewrap and leaves every file as it was.
    const std::string short_passphrase(11, 's');
    { Vault v = make_hardware_vault(); }
    // The rest of this metadata is reused below and the recovery wrap alone is replaced, so the
    // other parts still belong to the vault's key.
    auto parsed = parse_encrypted_file(file_text(dir / "vault.enc"));
    ASSERT_TRUE(parsed.ok());
    Vault v = build_data_dir_paths(dir);
    SoftwareKeyOps provider;
    ASSERT_EQ(error_of(unlock_vault(v, provider, "unlock")), "ok");
    auto master = copy_master_key(v);
    ASSERT_TRUE(master.ok());
    std::array<std::uint8_t, kRecoverySaltSize> salt{};
    salt.fill(3);
    const std::array<std::uint8_t, 12> nonce{};
    // The wrap is put together step by step because making one the normal way refuses 11 bytes;
    // deriving the wrapping key has no such limit.
    auto kek = derive_recovery_kek(short_passphrase, salt);
    ASSERT_TRUE(kek.ok());
    // AES-GCM authenticates this text along with the ciphertext, so it must equal, byte for byte,
    // the one used when unwrapping. With another text the unwrap at the end of this set-up would
    // fail.
    const std::string aad = "corsanth/master-key/recovery/v1";
    auto sealed = aes256gcm_encrypt(MasterKeyView(kek->data(), kMasterKeySize), nonce,
                                    std::span(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()),
                                    master->span());
    ASSERT_TRUE(sealed.ok());
    MasterKeyMetadata metadata = *parsed->master_key;
    metadata.recovery = WrappedMasterKey{1, base::base64_encode(salt), base::base64_encode(nonce),
                                         base::base64_encode(*sealed)};
    auto content = encrypt_vault_file(sample_data(), MasterKeyView(master->data(), kMasterKeySize), metadata);
    ASSERT_TRUE(content.ok()) << content.error().message;
    ASSERT_TRUE(write_vault_file(v, std::string_view(*content)).ok());
    // Secures the premise: if this wrap did not open, the refusal below would say nothing about
    // wrapping again.
    ASSERT_EQ(unwraps_with(*content, short_passphrase), "ok");

    const auto before = folder_snapshot(dir);
    Vault recovering = build_data_dir_paths(dir);
    // The length text, and not the wrong-passphrase one, shows that the old wrap was opened and
    // that making the new one is what stopped.
    EXPECT_EQ(error_of(recover_vault_with_passphrase(recovering, "recover", keys, short_passphrase)), kLength);
    EXPECT_EQ(folder_snapshot(dir), before);
}

// Compares the Chinese forms of texts whose English forms are checked in the tests above. SetUp
// sets the variable back to English for a test that runs later.
TEST_F(KeyReplacement, TextsHaveChineseTwins) {
    ::setenv("CORSANTH_LANG", "zh", 1);
    i18n::forget_language_for_tests();
    make_legacy_vault();
    Vault legacy = build_data_dir_paths(dir);
    ASSERT_EQ(error_of(unlock_with_legacy_master_key(legacy)), "ok");
    EXPECT_EQ(error_of(remove_legacy_master_key(legacy)), "尚未启用 Corsanth Hello，不能删除主密钥");
    EXPECT_EQ(error_of(migrate_to_hardware_key(legacy, "enable", keys, "short")),
              "恢复口令必须为 12–1024 字节，请使用独立的长口令");
    // The migration was refused, so the vault is still a legacy one: the 31-byte file reaches the
    // length check, and recovery finds no hardware information.
    write_private(dir / "master.key", std::string(31, 'k'));
    EXPECT_EQ(error_of(unlock_with_legacy_master_key(legacy)), "主密钥文件已损坏（长度不对）");
    EXPECT_EQ(error_of(recover_vault_with_passphrase(legacy, "recover", keys, kPassphrase)), "此凭证库没有硬件恢复信息");
}

}  // namespace
}  // namespace ct::vault
