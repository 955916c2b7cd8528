// The device-key commands on real vault folders, with a key provider double in place of
// the owner's agent and a scripted helper answering the session count.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-cli/hardware_key_command.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/os/key_files.hpp"
#include "ct-vault/protection_status.hpp"

namespace ct::cli {
namespace {

using Words = std::vector<std::string>;

constexpr char kNoSessions[] = "{\"sessions\":0}\n";
constexpr char kCloseSessions[] = "Close all Corsanth / AI sessions and ensure the service is running first";
constexpr char kIntroduction[] =
    "Enter a separate recovery passphrase (12–1024 bytes; preferably six or more random words). Keep it offline for "
    "device recovery; the passphrase and encrypted vault can decrypt without the hardware: ";
constexpr char kConfirm[] = "Enter the recovery passphrase again to confirm: ";

class HardwareKeyCommand : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }

    std::string run(std::string_view word, const Words& rest, testing::ScriptedConsole& console,
                    testing::ReplyingServer& helper) {
        KeyCommandContext context{console, keys_, helper.connector()};
        auto done = hardware_key_command(word, rest, folder_.vault(), client_, context);
        return done.ok() ? "" : done.error().message;
    }
    bool vault_exists() { return vault::os::path_exists(folder_.vault().vault_path); }
    std::vector<vault::AuditRecord> audit() {
        return vault::os::path_exists(folder_.vault().audit_path) ? folder_.audit() : std::vector<vault::AuditRecord>{};
    }
    static testing::ScriptedConsole passphrase_twice() {
        testing::ScriptedConsole console;
        console.answers = {std::string(testing::kPassphrase), std::string(testing::kPassphrase)};
        return console;
    }

    testing::VaultFolder folder_;
    testing::HelloKeyDouble keys_;
    base::json::JsonBox client_ = audit_client_object(false);
};

TEST_F(HardwareKeyCommand, EveryWordRefusesFurtherWordsBeforeAnythingElse) {
    testing::ReplyingServer helper(kNoSessions);
    for (const char* word :
         {"setup-hello", "setup-enclave", "migrate-to-enclave", "hello-test", "enclave-test", "recovery-check"}) {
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
    for (const char* word : {"recover-vault", "rotate-recovery", "finish-enclave-migration", "Setup-hello", "types"})
        EXPECT_FALSE(is_hardware_key_word(word)) << word;
}

TEST_F(HardwareKeyCommand, HelloTestComparesTwoKeysAndTouchesNothing) {
    testing::ReplyingServer helper(kNoSessions);
    for (int i = 0; i < 2; ++i) {
        testing::ScriptedConsole console;
        EXPECT_EQ(run(i == 0 ? "hello-test" : "enclave-test", {}, console, helper), "");
        EXPECT_EQ(console.out_text, "Device key verification passed; vault unchanged\n");
    }
    EXPECT_EQ(keys_.reasons, (Words{"verify hardware protection (1/2)", "verify hardware protection (2/2)",
                                    "verify hardware protection (1/2)", "verify hardware protection (2/2)"}));
    EXPECT_EQ(helper.connections(), 0);
    EXPECT_FALSE(vault_exists());
    EXPECT_TRUE(audit().empty());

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
    EXPECT_EQ(console.prompts, (Words{kIntroduction, kConfirm}));
    EXPECT_EQ(helper.connections(), 2);  // before the passphrase and before the change
    EXPECT_EQ(helper.last_request(), R"({"command":"sessions","op":"control","request":null})");
    EXPECT_EQ(keys_.reasons, (Words{"enable hardware protection for your credential vault",
                                    "enable hardware protection for your credential vault"}));
    auto state = vault::read_protection_status(folder_.vault());
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->provider, "windows_hello");
    EXPECT_TRUE(state->recovery_configured);
    EXPECT_TRUE(state->device_binding);
    auto lines = audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["op"], "setup-enclave");
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_EQ(lines[0]["client"]["client"], "corsanth-cli");

    auto again = passphrase_twice();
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
    EXPECT_EQ(console.out_text, "Device key vault initialized\n");
    ASSERT_EQ(audit().size(), 1u);
    EXPECT_EQ(audit()[0]["op"], "migrate-to-enclave");
}

TEST_F(HardwareKeyCommand, AFailedInitialisationIsRecorded) {
    testing::ReplyingServer helper(kNoSessions);
    keys_.derive_answer = base::SecretBuffer(std::string_view("another key, not the one created"));
    auto console = passphrase_twice();
    const std::string error = run("setup-hello", {}, console, helper);
    EXPECT_EQ(error, "New hardware key could not be restored; initialization cancelled");
    EXPECT_EQ(console.out_text, "");
    EXPECT_FALSE(vault_exists());
    auto lines = audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["op"], "setup-enclave");
    EXPECT_EQ(lines[0]["ok"], false);
    EXPECT_EQ(lines[0]["error"], error);
}

TEST_F(HardwareKeyCommand, OpenSessionsStopSetupBeforeThePassphrase) {
    for (const char* reply : {"{\"sessions\":1}\n", "{\"ok\":false,\"error\":\"denied\"}\n", ""}) {
        testing::ReplyingServer helper(reply);
        auto console = passphrase_twice();
        EXPECT_EQ(run("setup-hello", {}, console, helper), kCloseSessions) << reply;
        EXPECT_TRUE(console.prompts.empty());
        EXPECT_EQ(helper.connections(), 1);
    }
    EXPECT_TRUE(keys_.reasons.empty());
    EXPECT_FALSE(vault_exists());
    EXPECT_TRUE(audit().empty());
}

TEST_F(HardwareKeyCommand, AVaultOfAnotherProviderIsNotMigratedYet) {
    folder_.initialize();  // the test provider's software key
    vault::relock_vault(folder_.vault());
    testing::ReplyingServer helper(kNoSessions);
    for (const char* word : {"setup-hello", "migrate-to-enclave"}) {
        auto console = passphrase_twice();
        EXPECT_EQ(run(word, {}, console, helper), "Migration of a legacy vault is not available yet");
        EXPECT_TRUE(console.prompts.empty());
    }
    EXPECT_EQ(helper.connections(), 0);
    EXPECT_TRUE(audit().empty());
}

TEST_F(HardwareKeyCommand, NewPassphraseIsAskedUntilLongEnoughAndConfirmed) {
    testing::ScriptedConsole console;
    const std::string first = "first long passphrase";
    console.answers = {std::string("short"), first, std::string("another long passphrase"), first, first};
    auto passphrase = prompt_new_recovery_passphrase(console);
    ASSERT_TRUE(passphrase.ok());
    EXPECT_EQ(passphrase->view(), first);
    EXPECT_EQ(console.prompts,
              (Words{kIntroduction,
                     std::string("Recovery passphrase must be 12–1024 bytes; use a separate long passphrase\n\n") +
                         kIntroduction,
                     kConfirm, std::string("The entries do not match; please try again.\n\n") + kIntroduction, kConfirm}));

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
    EXPECT_EQ(ensure_no_sessions(test::unverified_connector(empty.path() / "helper")).error().message, kCloseSessions);
}

TEST_F(HardwareKeyCommand, ASilentHelperCountsAsOpenSessions) {
    test::ScriptedServer silent("", test::ScriptedServer::After::stay_silent);
    auto checked = ensure_no_sessions(silent.connector());
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, kCloseSessions);
}

}  // namespace
}  // namespace ct::cli
