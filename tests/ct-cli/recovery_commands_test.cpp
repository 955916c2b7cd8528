// Read-only access with the recovery passphrase: the opening, its refusals and audit lines,
// recovery-check, the opening step of recovery-read, and the read-only rule of the handle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-cli/dispatch.hpp"
#include "ct-cli/recovery_commands.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/vault_file.hpp"

namespace ct::cli {
namespace {

using base::json::Json;
using RecoveryCommandsWords = std::vector<std::string>;

// Drives the recovery-passphrase functions on a vault folder, with a scripted console for what is
// typed and a double for the key provider. Each test first calls make_vault, which leaves seven
// credentials in a locked vault, then opens it directly, through recovery_check, or through
// open_for_recovery_read. A wrong passphrase gives this same text on all three routes. Between
// them the tests compare returned messages, console texts and audit lines word for word, so the
// fixture fixes the language and the user variable before each one.
constexpr char kWrong[] = "Incorrect recovery passphrase or corrupt recovery data";

class Recovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // The expected messages are English texts, and SUDO_USER ends up in the audit client
        // object, so neither may come from the environment the tests run in.
        i18n::set_language("en");
        ::unsetenv("SUDO_USER");
    }
    void TearDown() override { i18n::forget_language_for_tests(); }

    // A vault whose types hold 2, 0 and 5 credentials, locked again.
    void make_vault(std::string_view passphrase = testing::kPassphrase) {
        folder_.initialize(keys_, passphrase);
        // The counts add up to 2 + 0 + 5 = 7, the number every successful opening must report; the
        // empty type b must add nothing to it.
        const std::pair<const char*, int> types[] = {{"a", 2}, {"b", 0}, {"c", 5}};
        for (const auto& [type, count] : types) {
            // ASSERT macros need a void function and return from it alone, so after a failure here
            // the calling test still goes on.
            ASSERT_TRUE(vault::create_type(folder_.vault(), type, std::nullopt).ok());
            for (int i = 0; i < count; ++i) {
                vault::CredentialWrite write;
                write.type = type;
                // Numbering starts at 0 in each type: a ends with n1 holding secret-1, and c ends
                // with n4 holding secret-4, the values read back below.
                write.name = std::string("n").append(std::to_string(i));
                write.value = base::SecretString(std::string("secret-").append(std::to_string(i)));
                ASSERT_TRUE(vault::set_credential(folder_.vault(), write).ok());
            }
        }
        // Without this the openings would start from the state the writes left, not from a locked
        // vault.
        vault::relock_vault(folder_.vault());
    }

    // Queues exactly one answer, so a second prompt has none waiting; nullopt plays an entry the
    // user cancelled.
    testing::ScriptedConsole typed(std::optional<std::string> passphrase) {
        testing::ScriptedConsole console;
        console.answers = {std::move(passphrase)};
        return console;
    }

    testing::VaultFolder folder_;
    testing::HelloKeyDouble keys_;
};

TEST_F(Recovery, TheRightPassphraseOpensTheVaultReadOnly) {
    make_vault();
    auto count = open_vault_read_only_with_recovery(folder_.vault(), testing::kPassphrase);
    ASSERT_TRUE(count.ok()) << count.error().message;
    EXPECT_EQ(*count, 7u);
    EXPECT_TRUE(folder_.vault().keys->recovery_read_only.load());
    EXPECT_EQ(keys_.reasons.size(), 2u);  // only initialisation asked the key provider

    auto found = vault::get_credential(folder_.vault(), "c", "n4");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->record.value.view(), "secret-4");
    const char* read_only =
        "Recovery-passphrase access is read-only; unlock with hardware or run corsanth recover-vault to make changes";
    // The type d is new, so the refusal cannot come from a duplicate name; make_vault made the
    // same kind of call with success before the read-only opening.
    auto saved = vault::create_type(folder_.vault(), "d", std::nullopt);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, read_only);
}

TEST_F(Recovery, WrongOrOverlongPassphrasesAndVaultsWithoutAWrap) {
    make_vault();
    // An ordinary mismatch, 1025 bytes and an empty text all get one message, so the caller cannot
    // tell them apart, and none may leave a key in the slot.
    for (const std::string& passphrase : {std::string("wrong passphrase"), std::string(1025, 'x'), std::string()}) {
        auto opened = open_vault_read_only_with_recovery(folder_.vault(), passphrase);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message, kWrong);
        EXPECT_FALSE(folder_.vault().keys->master_key_slot->holds_key());
    }

    // A vault file without key metadata (a legacy file-key vault).
    testing::VaultFolder legacy;
    // This folder skips initialize, so its directory and file are made by hand.
    ASSERT_TRUE(vault::ensure_secure_data_dir(legacy.vault()).ok());
    const std::array<std::uint8_t, 32> key{};
    auto content = vault::encrypt_vault_file(vault::VaultData{}, key, std::nullopt);
    ASSERT_TRUE(content.ok());
    ASSERT_TRUE(vault::write_vault_file(legacy.vault(), std::string_view(*content)).ok());
    auto opened = open_vault_read_only_with_recovery(legacy.vault(), testing::kPassphrase);
    ASSERT_FALSE(opened.ok());
    // Missing recovery data has its own text, so it is not mistaken for a wrong passphrase.
    EXPECT_EQ(opened.error().message, "This vault has no hardware recovery information");
}

TEST_F(Recovery, RecoveryCheckPrintsTheCountAndRecordsTheOutcome) {
    make_vault();
    ::setenv("SUDO_USER", "alice", 1);
    // The user is read during this call, so the variable is needed only around it; the audit line
    // still names alice after it is unset.
    const base::json::JsonBox client = audit_client_object(false);
    ::unsetenv("SUDO_USER");

    auto right = typed(std::string(testing::kPassphrase));
    ASSERT_TRUE(recovery_check({}, folder_.vault(), client, right).ok());
    EXPECT_EQ(right.out_text, "Recovery passphrase verified: 7 credentials decrypt; no hardware used, vault unchanged\n");
    EXPECT_EQ(right.prompts, (RecoveryCommandsWords{"Enter the vault's recovery passphrase: "}));

    auto wrong = typed(std::string("not the passphrase"));
    auto failed = recovery_check({}, folder_.vault(), client, wrong);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, kWrong);
    // A failure leaves standard output empty; its text travels in the returned error.
    EXPECT_EQ(wrong.out_text, "");

    const auto lines = folder_.audit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["op"], "recovery-check");
    EXPECT_EQ(lines[0]["ok"], true);
    // The whole object is compared, so passing false above must add no access field.
    EXPECT_EQ(lines[0]["client"], (Json{{"client", "corsanth-cli"}, {"user", "alice"}}));
    EXPECT_EQ(lines[1]["op"], "recovery-check");
    EXPECT_EQ(lines[1]["ok"], false);
    EXPECT_EQ(lines[1]["error"], kWrong);

    // Refusals before any prompt, without an audit line.
    auto extra = typed(std::string(testing::kPassphrase));
    EXPECT_EQ(recovery_check({"x"}, folder_.vault(), client, extra).error().message,
              "This command takes no arguments; never put passphrases on the command line");
    EXPECT_TRUE(extra.prompts.empty());
    // The entry ends with no passphrase to check, so the audit log must stay at the two lines
    // counted above.
    auto cancelled = typed(std::nullopt);
    EXPECT_EQ(recovery_check({}, folder_.vault(), client, cancelled).error().message,
              "Recovery passphrase entry cancelled or failed");
    EXPECT_EQ(folder_.audit().size(), 2u);
}

TEST_F(Recovery, RecoveryReadOpensRecordsAndNotifiesOnStandardError) {
    make_vault();
    const base::json::JsonBox client = audit_client_object(true);
    auto console = typed(std::string(testing::kPassphrase));
    ASSERT_TRUE(open_for_recovery_read(folder_.vault(), client, console).ok());
    // The notice goes to standard error so that standard output carries nothing but the secret
    // that get prints, without a line end.
    EXPECT_EQ(console.err_text,
              "Opened the vault read-only with the recovery passphrase (7 credentials); no changes will be made\n");
    EXPECT_EQ(console.out_text, "");
    ASSERT_TRUE(run_opened_vault_command("get", {"a", "n1"}, folder_.vault(), client, console).ok());
    EXPECT_EQ(console.out_text, "secret-1");

    const auto lines = folder_.audit();
    // One line is for the opening and one for the command; both carry the access mark that passing
    // true put into the client object.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["op"], "recoveryUnlock");
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_EQ(lines[0]["client"]["access"], "recovery_passphrase_read_only");
    EXPECT_EQ(lines[1]["op"], "get");
    EXPECT_EQ(lines[1]["client"]["access"], "recovery_passphrase_read_only");

    // The vault is not relocked by the test first, and the wrong passphrase must still be refused
    // and recorded.
    auto wrong = typed(std::string("nope nope nope"));
    EXPECT_EQ(open_for_recovery_read(folder_.vault(), client, wrong).error().message, kWrong);
    EXPECT_EQ(folder_.audit().back()["op"], "recoveryUnlock");
    EXPECT_EQ(folder_.audit().back()["ok"], false);
}

}  // namespace
}  // namespace ct::cli
