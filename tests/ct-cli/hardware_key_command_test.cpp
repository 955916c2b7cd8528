// The device-key commands on real vault folders, with a key provider double in place of
// the owner's agent and a scripted helper answering the session count.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-cli/hardware_key_command.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/os/key_files.hpp"
#include "ct-vault/protection_status.hpp"
#include "ct-vault/recovery.hpp"
#include "ct-vault/vault_file.hpp"
#include "ct-cli/recovery_commands.hpp"

namespace ct::cli {
namespace {

using HardwareKeyCommandWords = std::vector<std::string>;

// The reply that lets a command pass its session check.
constexpr char kNoSessions[] = "{\"sessions\":0}\n";
// One message covers every way the session check can fail: an open session, a refusal, an
// unreadable reply, or no reply.
constexpr char kCloseSessions[] = "Close all Corsanth / AI sessions and ensure the service is running first";
// Prompts are compared as whole strings, so this must match the command's text to the last space.
// The limits are counted in bytes, not characters.
constexpr char kIntroduction[] =
    "Enter a separate recovery passphrase (12–1024 bytes; preferably six or more random words). Keep it offline for "
    "device recovery; the passphrase and encrypted vault can decrypt without the hardware: ";
constexpr char kConfirm[] = "Enter the recovery passphrase again to confirm: ";

// Each test has its own vault folder and key double. Runs within one test share them, so key
// prompts, confirmations and audit lines add up from one run to the next.
class HardwareKeyCommand : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }

    // Returns the error message, or an empty string on success. A recovery the owner declines also
    // gives an empty string, so such tests look at the output and the audit log as well.
    std::string run(std::string_view word, const HardwareKeyCommandWords& rest, testing::ScriptedConsole& console,
                    testing::ReplyingServer& helper, vault::Vault* on = nullptr) {
        KeyCommandContext context{console, keys_, helper.connector()};
        // Records each question as "message|label" and gives the answer set in the fixture at that
        // moment. The default is no, so a test has to opt in before a recovery goes ahead.
        context.confirm = [this](std::string_view message, std::string_view label) {
            confirmations_.push_back(std::string(message) + "|" + std::string(label));
            return confirm_answer_;
        };
        auto done = hardware_key_command(word, rest, on ? *on : folder_.vault(), client_, context);
        return done.ok() ? "" : done.error().message;
    }
    // setup-hello on a fresh folder.
    void set_up_device_key() {
        // This server is separate from the test's own, so the two session checks of the set-up do
        // not appear in the test's connection counts.
        testing::ReplyingServer helper(kNoSessions);
        auto console = passphrase_twice();
        ASSERT_EQ(run("setup-hello", {}, console, helper), "");
        // Later assertions then see only the prompts of the command under test. The audit line of
        // the set-up stays, which is why tests that start here count from one line.
        keys_.reasons.clear();
    }
    static void write_private(const std::filesystem::path& path, std::string_view content) {
        // The temporary stream is closed at the end of this statement, so the content is complete
        // before the mode is narrowed to the owner alone.
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), 0600);
    }
    // A vault of the file-key era holding openai/work: master.key and a vault.enc without
    // key metadata.
    static void make_legacy_vault(vault::Vault& v) {
        ASSERT_TRUE(vault::ensure_secure_data_dir(v).ok());
        // The same 32 bytes go into master.key and encrypt the vault below, so the file key really
        // opens it.
        const std::string key(32, '\x24');
        write_private(v.master_key_path, key);
        vault::VaultData data;
        data.credentials["openai"]["work"].value = "sk-legacy";
        // Passing no metadata is what makes this a file-key vault. The key view only borrows the
        // string's bytes, so the string has to outlive the call.
        auto content = vault::encrypt_vault_file(
            data, vault::MasterKeyView(reinterpret_cast<const std::uint8_t*>(key.data()), 32), std::nullopt);
        ASSERT_TRUE(content.ok());
        ASSERT_TRUE(vault::write_vault_file(v, std::string_view(*content)).ok());
    }
    bool exists(std::string_view name) { return vault::os::path_exists(folder_.dir() / name); }
    bool vault_exists() { return vault::os::path_exists(folder_.vault().vault_path); }
    std::vector<vault::AuditRecord> audit() {
        // A missing log gives an empty list, which lets tests assert that a refused command
        // recorded nothing.
        return vault::os::path_exists(folder_.vault().audit_path) ? folder_.audit() : std::vector<vault::AuditRecord>{};
    }
    // One answer for the entry and one for the confirmation. Tests of early refusals use it too:
    // the answers are ready, so an empty prompt list proves that the command never asked.
    static testing::ScriptedConsole passphrase_twice() {
        testing::ScriptedConsole console;
        console.answers = {std::string(testing::kPassphrase), std::string(testing::kPassphrase)};
        return console;
    }

    testing::VaultFolder folder_;
    // Stands in for the device key. It keeps the reason shown for each use in order, and its
    // derive_answer can be replaced to make a key come back different.
    testing::HelloKeyDouble keys_;
    bool confirm_answer_ = false;
    std::vector<std::string> confirmations_;
    base::json::JsonBox client_ = audit_client_object(false);
};

// The refusal comes before the session check, the prompts, the key and the audit log, so a
// passphrase typed as an argument is neither used nor recorded.
TEST_F(HardwareKeyCommand, EveryWordRefusesFurtherWordsBeforeAnythingElse) {
    testing::ReplyingServer helper(kNoSessions);
    for (const char* word : {"setup-hello", "setup-enclave", "migrate-to-enclave", "hello-test", "enclave-test",
                             "recover-vault", "rotate-recovery", "finish-enclave-migration", "recovery-check"}) {
        ASSERT_TRUE(is_hardware_key_word(word));
        auto console = passphrase_twice();
        EXPECT_EQ(run(word, {"x"}, console, helper),
                  "This command takes no arguments; never put passphrases on the command line")
            << word;
        EXPECT_TRUE(console.prompts.empty()) << word;
    }
    EXPECT_EQ(helper.connections(), 0);
    EXPECT_TRUE(keys_.reasons.empty());
    EXPECT_FALSE(vault_exists());
    EXPECT_TRUE(audit().empty());
    // Words match exactly, with case: "recover" is not short for recover-vault, and words of other
    // commands are not claimed.
    for (const char* word : {"Setup-hello", "recover", "grant-mode", "setup-remote", "types"})
        EXPECT_FALSE(is_hardware_key_word(word)) << word;
}

TEST_F(HardwareKeyCommand, HelloTestComparesTwoKeysAndTouchesNothing) {
    testing::ReplyingServer helper(kNoSessions);
    for (int i = 0; i < 2; ++i) {
        testing::ScriptedConsole console;
        // Both words run the same check, with the same prompts and the same output.
        EXPECT_EQ(run(i == 0 ? "hello-test" : "enclave-test", {}, console, helper), "");
        EXPECT_EQ(console.out_text, "Device key verification passed; vault unchanged\n");
    }
    // Each run asks twice, once for each of the keys it compares, so two runs leave four reasons.
    EXPECT_EQ(keys_.reasons, (HardwareKeyCommandWords{"verify hardware protection (1/2)", "verify hardware protection (2/2)",
                                    "verify hardware protection (1/2)", "verify hardware protection (2/2)"}));
    EXPECT_EQ(helper.connections(), 0);
    EXPECT_FALSE(vault_exists());
    EXPECT_TRUE(audit().empty());

    // From here on the derived key no longer equals the created one, so the comparison fails and
    // the success line is not printed.
    keys_.derive_answer = base::SecretBuffer(std::string_view("another key, not the one created"));
    testing::ScriptedConsole console;
    EXPECT_EQ(run("hello-test", {}, console, helper), "Hardware key verification failed");
    EXPECT_EQ(console.out_text, "");
}

TEST_F(HardwareKeyCommand, SetupInitialisesAFreshFolderOnceAndThenReportsIt) {
    testing::ReplyingServer helper(kNoSessions);
    auto console = passphrase_twice();
    ASSERT_EQ(run("setup-hello", {}, console, helper), "");
    EXPECT_EQ(console.out_text, "Device key vault initialized\n");
    EXPECT_EQ(console.prompts, (HardwareKeyCommandWords{kIntroduction, kConfirm}));
    EXPECT_EQ(helper.connections(), 2);  // before the passphrase and before the change
    EXPECT_EQ(helper.last_request(), R"({"command":"sessions","op":"control","request":null})");
    // The reason appears twice because the new key is created and then derived again, to prove
    // that it can be restored before the vault depends on it.
    EXPECT_EQ(keys_.reasons, (HardwareKeyCommandWords{"enable hardware protection for your credential vault",
                                    "enable hardware protection for your credential vault"}));
    // Read back from the folder, so this checks what was stored and not only what the command
    // printed.
    auto state = vault::read_protection_status(folder_.vault());
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->provider, "windows_hello");
    EXPECT_TRUE(state->recovery_configured);
    EXPECT_TRUE(state->device_binding);
    auto lines = audit();
    ASSERT_EQ(lines.size(), 1u);
    // Setup-hello and setup-enclave are one operation and share this name in the log, whichever
    // word was typed.
    EXPECT_EQ(lines[0]["op"], "setup-enclave");
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_EQ(lines[0]["client"]["client"], "corsanth-cli");

    auto again = passphrase_twice();
    // The other set-up word finds the same vault configured. It returns before the session check,
    // so the count stays at 2 and the log at one line.
    ASSERT_EQ(run("setup-enclave", {}, again, helper), "");
    EXPECT_EQ(again.out_text, "Device key is already configured\n");
    EXPECT_TRUE(again.prompts.empty());
    EXPECT_EQ(helper.connections(), 2);
    EXPECT_EQ(audit().size(), 1u);
}

TEST_F(HardwareKeyCommand, MigrateToEnclaveRecordsItsOwnName) {
    testing::ReplyingServer helper(kNoSessions);
    auto console = passphrase_twice();
    ASSERT_EQ(run("migrate-to-enclave", {}, console, helper), "");
    // An empty folder has nothing to migrate, so the vault is initialised as with setup-hello.
    // Only the name in the audit log follows the word typed.
    EXPECT_EQ(console.out_text, "Device key vault initialized\n");
    ASSERT_EQ(audit().size(), 1u);
    EXPECT_EQ(audit()[0]["op"], "migrate-to-enclave");
}

TEST_F(HardwareKeyCommand, AFailedInitialisationIsRecorded) {
    testing::ReplyingServer helper(kNoSessions);
    // The key derived after creation differs from the created one, which stands for a device that
    // cannot give the same key back.
    keys_.derive_answer = base::SecretBuffer(std::string_view("another key, not the one created"));
    auto console = passphrase_twice();
    const std::string error = run("setup-hello", {}, console, helper);
    EXPECT_EQ(error, "New hardware key could not be restored; initialization cancelled");
    EXPECT_EQ(console.out_text, "");
    // No vault file is left behind, so a new set-up can start from an empty folder.
    EXPECT_FALSE(vault_exists());
    auto lines = audit();
    // A failure after the key was used is recorded with the text the user saw; a command stopped
    // by its session check leaves no line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["op"], "setup-enclave");
    EXPECT_EQ(lines[0]["ok"], false);
    EXPECT_EQ(lines[0]["error"], error);
}

TEST_F(HardwareKeyCommand, OpenSessionsStopSetupBeforeThePassphrase) {
    // An open session, a refusal and an empty reply all stop the command in the same way: anything
    // but a clear zero counts as open sessions.
    for (const char* reply : {"{\"sessions\":1}\n", "{\"ok\":false,\"error\":\"denied\"}\n", ""}) {
        testing::ReplyingServer helper(reply);
        auto console = passphrase_twice();
        EXPECT_EQ(run("setup-hello", {}, console, helper), kCloseSessions) << reply;
        EXPECT_TRUE(console.prompts.empty());
        // A single connection shows that the command stopped at its first check and did not go on
        // to the second.
        EXPECT_EQ(helper.connections(), 1);
    }
    EXPECT_TRUE(keys_.reasons.empty());
    EXPECT_FALSE(vault_exists());
    EXPECT_TRUE(audit().empty());
}

TEST_F(HardwareKeyCommand, ASessionOpenedWhileThePassphraseIsTypedStopsTheSetUp) {
    // The replies are given in order: the first check finds no session, and the second, made after
    // the passphrase is typed, finds one.
    testing::ReplyingServer helper(std::vector<std::string>{kNoSessions, "{\"sessions\":1}\n"});
    auto console = passphrase_twice();
    EXPECT_EQ(run("setup-hello", {}, console, helper), kCloseSessions);
    EXPECT_EQ(console.prompts, (HardwareKeyCommandWords{kIntroduction, kConfirm}));
    EXPECT_EQ(helper.connections(), 2);
    // The second check comes before the key is created, so no device key is made for a vault that
    // will not be written.
    EXPECT_TRUE(keys_.reasons.empty());
    EXPECT_FALSE(vault_exists());
    EXPECT_TRUE(audit().empty());
}

TEST_F(HardwareKeyCommand, AVaultOfAnotherProviderNeverFallsBackToAFileKey) {
    folder_.initialize();  // the test provider's software key
    // Locked again so that the command meets the vault as it would in a new process, without a key
    // already in memory.
    vault::relock_vault(folder_.vault());
    testing::ReplyingServer helper(kNoSessions);
    for (const char* word : {"setup-hello", "migrate-to-enclave"}) {
        auto console = passphrase_twice();
        // Neither word may treat a vault with an unknown hardware key as a file-key vault and
        // migrate it; it is refused before a passphrase is asked.
        EXPECT_EQ(run(word, {}, console, helper), "Vault requires hardware unlock; file-key fallback is disabled");
        EXPECT_TRUE(console.prompts.empty());
    }
    EXPECT_EQ(helper.connections(), 2);  // the first session check of each
    EXPECT_TRUE(keys_.reasons.empty());
    EXPECT_TRUE(audit().empty());
}

constexpr char kSetupReason[] = "enable hardware protection for your credential vault";
// The reason shown for the single key prompt of the cleanup, whether it runs by its own word or as
// part of a set-up command.
constexpr char kFinishReason[] = "finish vault migration and remove the old file key";
constexpr char kConfigured[] = "Device key is already configured\n";
// Follows the "already configured" line when the vault lacks device binding.
constexpr char kBindingAdvice[] =
    "Recommended: run corsanth rotate-recovery to add device binding (so a copy of the vault file can't be decrypted "
    "with one system prompt alone) and set a new recovery passphrase.\n";
// Follows the "already configured" line when only the migration snapshot is left over.
constexpr char kSnapshotAdvice[] =
    "Recommended: run corsanth rotate-recovery. The vault directory still holds the encrypted migration snapshot "
    "vault.migration-backup.enc, which still opens with the recovery passphrase used at migration; rotation removes "
    "it.\n";
// Asks for the existing passphrase, so it comes once and without a confirmation.
constexpr char kOldPrompt[] = "Enter the vault's recovery passphrase: ";

TEST_F(HardwareKeyCommand, MigrationOfALegacyVault) {
    make_legacy_vault(folder_.vault());
    testing::ReplyingServer helper(kNoSessions);
    auto console = passphrase_twice();
    ASSERT_EQ(run("migrate-to-enclave", {}, console, helper), "");
    EXPECT_EQ(console.out_text, "Migrated to device key protection\n");
    EXPECT_EQ(console.prompts, (HardwareKeyCommandWords{kIntroduction, kConfirm}));
    EXPECT_EQ(helper.connections(), 2);
    EXPECT_EQ(keys_.reasons, (HardwareKeyCommandWords{kSetupReason, kSetupReason}));
    // The file key has to go, since anyone holding it could otherwise open a copy of the vault
    // made before the migration.
    EXPECT_FALSE(exists("master.key"));
    auto lines = audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["op"], "migrate-to-enclave");
    EXPECT_EQ(lines[0]["ok"], true);

    // A new vault object has no key in memory, so the unlock must go through the device key and
    // the data written to disk.
    vault::Vault reopened = vault::build_data_dir_paths(folder_.dir());
    ASSERT_TRUE(vault::unlock_vault(reopened, keys_, "check").ok());
    auto data = vault::load_vault(reopened);
    ASSERT_TRUE(data.ok());
    // The credential from the legacy vault must survive the change of key.
    EXPECT_EQ(data->credentials["openai"]["work"].value.view(), "sk-legacy");
    auto state = vault::read_protection_status(reopened);
    EXPECT_EQ(state->provider, "windows_hello");
    EXPECT_TRUE(state->device_binding);
}

TEST_F(HardwareKeyCommand, AConfiguredVaultReportsWhatIsLeftToDo) {
    set_up_device_key();
    // A reply of one session would stop any command that asked, so success below shows that a
    // configured vault is handled without a session check.
    testing::ReplyingServer helper("{\"sessions\":1}\n");  // never asked

    // A file key and a snapshot left by an interrupted migration: one prompt, both removed.
    write_private(folder_.dir() / "master.key", std::string(32, 'k'));
    write_private(folder_.dir() / "vault.migration-backup.enc", "snapshot");
    testing::ScriptedConsole leftover;
    ASSERT_EQ(run("setup-hello", {}, leftover, helper), "");
    EXPECT_EQ(leftover.out_text, kConfigured);
    // One prompt suffices, as the existing key only has to open the vault and no new key is made.
    EXPECT_EQ(keys_.reasons, HardwareKeyCommandWords{kFinishReason});
    EXPECT_FALSE(exists("master.key"));
    EXPECT_FALSE(exists("vault.migration-backup.enc"));
    EXPECT_EQ(audit().back()["op"], "finish-enclave-migration");
    EXPECT_EQ(audit().back()["ok"], true);

    // Only the snapshot: the advice to rotate, and nothing asked.
    write_private(folder_.dir() / "vault.migration-backup.enc", "snapshot");
    testing::ScriptedConsole snapshot;
    ASSERT_EQ(run("setup-enclave", {}, snapshot, helper), "");
    EXPECT_EQ(snapshot.out_text, std::string(kConfigured) + kSnapshotAdvice);
    // Still only the reason from the cleanup above: giving advice uses no key.
    EXPECT_EQ(keys_.reasons.size(), 1u);
    EXPECT_EQ(helper.connections(), 0);
    // The set-up and the cleanup make two lines; the run that only advised added none.
    EXPECT_EQ(audit().size(), 2u);

    // A Windows Hello vault without device binding, as older versions made them.
    testing::VaultFolder unbound;
    ASSERT_TRUE(vault::ensure_secure_data_dir(unbound.vault()).ok());
    // The double creates the key directly, because setup-hello would produce a vault with device
    // binding.
    auto created = keys_.create("make");
    ASSERT_TRUE(created.ok());
    // The view only borrows the created key, so that object must stay alive until the vault is
    // encrypted.
    const vault::MasterKeyView key(created->key.data(), vault::kMasterKeySize);
    vault::MasterKeyMetadata metadata;
    metadata.provider = vault::KeyProvider::windows_hello;
    metadata.enclave = created->metadata;
    // The recovery data is complete, so device binding is the only thing this vault lacks and the
    // expected output holds just that advice.
    auto wrap = vault::wrap_master_key_for_recovery(key, testing::kPassphrase);
    ASSERT_TRUE(wrap.ok());
    metadata.recovery = *wrap;
    auto content = vault::encrypt_vault_file(vault::VaultData{}, key, metadata);
    ASSERT_TRUE(content.ok());
    ASSERT_TRUE(vault::write_vault_file(unbound.vault(), std::string_view(*content)).ok());
    testing::ScriptedConsole older;
    // The last argument points the command at this second folder, leaving the fixture's own vault
    // untouched.
    ASSERT_EQ(run("setup-hello", {}, older, helper, &unbound.vault()), "");
    EXPECT_EQ(older.out_text, std::string(kConfigured) + kBindingAdvice);
}

TEST_F(HardwareKeyCommand, FinishEnclaveMigrationAsksNoSessionsAndNeedsTheDeviceKey) {
    testing::ReplyingServer helper("{\"sessions\":1}\n");
    make_legacy_vault(folder_.vault());
    testing::ScriptedConsole legacy;
    // Here master.key is the only key that opens the vault, so the cleanup must refuse and leave
    // it alone.
    EXPECT_EQ(run("finish-enclave-migration", {}, legacy, helper),
              "Vaults require a device key; run corsanth setup-hello");
    EXPECT_TRUE(exists("master.key"));
    EXPECT_TRUE(audit().empty());

    // Both files must go before the set-up. With them in place, setup-hello would migrate the
    // legacy vault and not start a fresh one.
    std::filesystem::remove(folder_.dir() / "master.key");
    std::filesystem::remove(folder_.dir() / "vault.enc");
    set_up_device_key();
    write_private(folder_.dir() / "master.key", std::string(32, 'k'));
    testing::ScriptedConsole console;
    ASSERT_EQ(run("finish-enclave-migration", {}, console, helper), "");
    EXPECT_EQ(console.out_text, "Migration cleanup completed\n");
    EXPECT_EQ(keys_.reasons, HardwareKeyCommandWords{kFinishReason});
    EXPECT_FALSE(exists("master.key"));
    // Even with a helper that reports a session, the cleanup never asks, since it does not replace
    // the vault's key.
    EXPECT_EQ(helper.connections(), 0);
    EXPECT_EQ(audit().back()["op"], "finish-enclave-migration");
}

TEST_F(HardwareKeyCommand, RecoverVault) {
    testing::ReplyingServer helper(kNoSessions);
    testing::ScriptedConsole fresh;
    // An empty folder is refused before the session check and before the prompt, so nobody types a
    // passphrase that cannot be used.
    EXPECT_EQ(run("recover-vault", {}, fresh, helper),
              "This vault has no hardware recovery information; restore the backed-up vault.enc to the vault "
              "directory first");
    EXPECT_TRUE(fresh.prompts.empty());
    EXPECT_EQ(helper.connections(), 0);

    set_up_device_key();
    // The counts below are relative to this point, which keeps them independent of the earlier
    // run.
    const int checks = helper.connections();
    // The owner declines: no output, no audit line, nothing changed.
    testing::ScriptedConsole declined;
    declined.answers = {std::string(testing::kPassphrase)};
    EXPECT_EQ(run("recover-vault", {}, declined, helper), "");
    EXPECT_EQ(declined.out_text, "");
    EXPECT_EQ(declined.prompts, HardwareKeyCommandWords{kOldPrompt});
    // The text before the bar is the question and the word after it is the label of the confirming
    // choice.
    EXPECT_EQ(confirmations_, HardwareKeyCommandWords{"Recover the vault with your passphrase and bind it to a new device key? Existing "
                                    "sessions will be invalidated.|Recover"});
    // Only the first session check was made: the second belongs to a change, and the owner
    // declined it.
    EXPECT_EQ(helper.connections(), checks + 1);
    // The one line is that of the set-up.
    EXPECT_EQ(audit().size(), 1u);
    EXPECT_TRUE(keys_.reasons.empty());

    confirm_answer_ = true;
    testing::ScriptedConsole wrong;
    wrong.answers = {std::string("not the passphrase")};
    // The owner has agreed this time, so a wrong passphrase counts as a failed attempt and is
    // recorded, unlike the declined run.
    EXPECT_EQ(run("recover-vault", {}, wrong, helper), "Incorrect recovery passphrase or corrupt recovery data");
    EXPECT_EQ(audit().back()["op"], "recover-vault");
    EXPECT_EQ(audit().back()["ok"], false);

    testing::ScriptedConsole confirmed;
    confirmed.answers = {std::string(testing::kPassphrase)};
    ASSERT_EQ(run("recover-vault", {}, confirmed, helper), "");
    EXPECT_EQ(confirmed.out_text, "Recovered and bound to a new device key on this machine\n");
    // Both prompts belong to the successful run: the new key is created and then derived again.
    // The wrong passphrase was found out before any device key was touched.
    EXPECT_EQ(keys_.reasons, (HardwareKeyCommandWords{"recover your credential vault with a new hardware key",
                                    "recover your credential vault with a new hardware key"}));
    EXPECT_EQ(audit().back()["op"], "recover-vault");
    EXPECT_EQ(audit().back()["ok"], true);
    // One check for the declined run and two for each of the others: 1 + 2 + 2 = 5.
    EXPECT_EQ(helper.connections(), checks + 5);  // two checks for each of the last two runs
}

TEST_F(HardwareKeyCommand, RotateRecovery) {
    testing::ReplyingServer helper(kNoSessions);
    const std::string no_device_key =
        "No device key is configured; run setup-hello first";
    testing::ScriptedConsole fresh;
    EXPECT_EQ(run("rotate-recovery", {}, fresh, helper), no_device_key);
    make_legacy_vault(folder_.vault());
    // A legacy vault has a key file but no device key, so it gets the same refusal as an empty
    // folder.
    EXPECT_EQ(run("rotate-recovery", {}, fresh, helper), no_device_key);
    EXPECT_TRUE(fresh.prompts.empty());
    EXPECT_EQ(helper.connections(), 0);
    // Cleared so that the set-up below starts a fresh vault and does not migrate this one.
    std::filesystem::remove(folder_.dir() / "master.key");
    std::filesystem::remove(folder_.dir() / "vault.enc");

    set_up_device_key();
    const std::string next = "a different recovery passphrase";
    testing::ScriptedConsole console;
    // Both answers are the new passphrase. The old one is not asked for, because the device key
    // opens the vault.
    console.answers = {next, next};
    ASSERT_EQ(run("rotate-recovery", {}, console, helper), "");
    EXPECT_EQ(console.out_text,
              "Rotated the hardware key, vault key and recovery passphrase, with device binding. The old passphrase no "
              "longer decrypts the current vault; older vault backups still decrypt with it.\n");
    // The first prompt opens the vault with the old key; the other two create the new key and
    // derive it again.
    EXPECT_EQ(keys_.reasons, (HardwareKeyCommandWords{"unlock your vault to rotate its key", "rotate your vault key and recovery passphrase",
                                    "rotate your vault key and recovery passphrase"}));
    EXPECT_EQ(audit().back()["op"], "rotate-recovery");
    EXPECT_EQ(audit().back()["ok"], true);
    // A separate vault object, so that the passphrase is tried on the file as written and not on a
    // key already unlocked.
    vault::Vault check = vault::build_data_dir_paths(folder_.dir());
    EXPECT_TRUE(open_vault_read_only_with_recovery(check, next).ok());
    // The old passphrase must fail, otherwise the rotation would have left the earlier recovery
    // data usable.
    EXPECT_FALSE(open_vault_read_only_with_recovery(check, testing::kPassphrase).ok());
}

TEST_F(HardwareKeyCommand, OpenSessionsStopEveryCheckingCommandBeforeAnyPassphrase) {
    set_up_device_key();
    testing::ReplyingServer busy("{\"sessions\":1}\n");
    // Migration needs its own folder: on the configured vault it would only report the state,
    // without a session check.
    testing::VaultFolder legacy;
    make_legacy_vault(legacy.vault());
    const std::pair<const char*, vault::Vault*> cases[] = {
        {"recover-vault", &folder_.vault()}, {"rotate-recovery", &folder_.vault()}, {"migrate-to-enclave", &legacy.vault()}};
    for (const auto& [word, on] : cases) {
        auto console = passphrase_twice();
        EXPECT_EQ(run(word, {}, console, busy, on), kCloseSessions) << word;
        EXPECT_TRUE(console.prompts.empty()) << word;
    }
    // No key prompt and no confirmation either, so the session check comes ahead of both.
    EXPECT_TRUE(keys_.reasons.empty());
    EXPECT_TRUE(confirmations_.empty());
    EXPECT_EQ(audit().size(), 1u);
}

TEST_F(HardwareKeyCommand, NewPassphraseIsAskedUntilLongEnoughAndConfirmed) {
    testing::ScriptedConsole console;
    const std::string first = "first long passphrase";
    // Traced in order: "short" has 5 bytes, below the minimum of 12, and is refused without a
    // confirmation. The next entry is long enough, but its confirmation differs, so the entry
    // starts over. The last two match and are accepted.
    console.answers = {std::string("short"), first, std::string("another long passphrase"), first, first};
    auto passphrase = prompt_new_recovery_passphrase(console);
    ASSERT_TRUE(passphrase.ok());
    EXPECT_EQ(passphrase->view(), first);
    // Five answers give five prompts. The complaint is put in front of the repeated introduction,
    // within the same prompt.
    EXPECT_EQ(console.prompts,
              (HardwareKeyCommandWords{kIntroduction,
                     std::string("Recovery passphrase must be 12–1024 bytes; use a separate long passphrase\n\n") +
                         kIntroduction,
                     kConfirm, std::string("The entries do not match; please try again.\n\n") + kIntroduction, kConfirm}));

    // An entry without a value stands for a cancelled prompt. Cancelling at the first prompt or at
    // the confirmation ends the command at once and does not ask again.
    for (std::deque<std::optional<std::string>> answers :
         {std::deque<std::optional<std::string>>{std::nullopt},
          std::deque<std::optional<std::string>>{first, std::nullopt}}) {
        testing::ScriptedConsole cancelled;
        cancelled.answers = answers;
        auto failed = prompt_new_recovery_passphrase(cancelled);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message, "Recovery passphrase entry cancelled or failed");
    }
}

TEST_F(HardwareKeyCommand, OnlyTheIntegerZeroMeansNoSessions) {
    // The check is strict about type: 0.0, "0" and null are refused, as are a missing member, an
    // array and text that is no JSON. An "ok" member is not required.
    const std::pair<const char*, bool> replies[] = {
        {"{\"sessions\":0}\n", true},
        {"{\"ok\":true,\"sessions\":0}\n", true},
        {"{\"sessions\":1,\"sessions\":0}\n", true},  // the reply header keeps the last member
        {"{\"sessions\":0.0}\n", false},
        {"{\"sessions\":\"0\"}\n", false},
        {"{\"sessions\":null}\n", false},
        {"{}\n", false},
        {"[0]\n", false},
        {"{\"sessions\":2}\n", false},
        {"not json\n", false},
    };
    for (const auto& [reply, passes] : replies) {
        testing::ReplyingServer helper(reply);
        auto checked = ensure_no_sessions(helper.connector());
        EXPECT_EQ(checked.ok(), passes) << reply;
        if (!checked.ok()) {
            EXPECT_EQ(checked.error().message, kCloseSessions);
        }
    }
    // No helper at all.
    test::TempDir empty("ct-cli-nohelper");
    // The folder is empty, so there is nothing to connect to. A helper that cannot be asked must
    // count as open sessions, because no one has confirmed that there are none.
    EXPECT_EQ(ensure_no_sessions(test::unverified_connector(empty.path() / "helper")).error().message, kCloseSessions);
}

TEST_F(HardwareKeyCommand, ASilentHelperCountsAsOpenSessions) {
    // The server takes the connection but never answers, so the check has to give up waiting by
    // itself and then refuse like any other failure.
    test::ScriptedServer silent("", test::ScriptedServer::After::stay_silent);
    auto checked = ensure_no_sessions(silent.connector());
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, kCloseSessions);
}

}  // namespace
}  // namespace ct::cli
