// setup-remote: its words, the new passphrase and the helper's answers to "remote_bootstrap",
// against a scripted helper.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/remote/setup.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {
namespace {

using RemoteSetupWords = std::vector<std::string>;

constexpr char kUsageRemoteSetup[] = "Usage: corsanth setup-remote <account-id> [--software] [--label <label>]";
constexpr char kInitialized[] = "Remote approval initialized. Pair an approval device with corsanth pair.\n";

// Runs setup-remote with a scripted console and keeps that console, so a test can look at the
// prompts after the run as well as at the outcome.
class RemoteSetup : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }

    // Starts from a new console each time, so prompts and output of an earlier run in the same
    // test do not add up. Two equal answers are queued because the passphrase is asked for twice.
    // Success gives the printed text and failure "error: " plus the message, so one string
    // comparison covers both.
    std::string run(const RemoteSetupWords& rest, testing::ReplyingServer& helper) {
        console_ = testing::ScriptedConsole();
        console_.answers = {std::string(testing::kPassphrase), std::string(testing::kPassphrase)};
        auto done = setup_remote(rest, console_, helper.connector());
        return done.ok() ? console_.out_text : "error: " + done.error().message;
    }

    testing::ScriptedConsole console_;
};

TEST_F(RemoteSetup, WordsAreCheckedBeforeThePassphrase) {
    testing::ReplyingServer helper("{\"ok\":true}\n");
    // A leading dash is never taken as an account id, so "-acct" gets the usage text. A trailing
    // --label has no value, and a second plain word is an unknown option.
    const std::pair<RemoteSetupWords, const char*> cases[] = {
        {{}, kUsageRemoteSetup},
        {{"--software"}, kUsageRemoteSetup},
        {{"-acct"}, kUsageRemoteSetup},
        {{"acct", "--label"}, "--label requires a value"},
        {{"acct", "--bogus"}, "Unknown remote setup option"},
        {{"acct", "--software", "extra"}, "Unknown remote setup option"},
    };
    for (const auto& [words, message] : cases) {
        EXPECT_EQ(run(words, helper), std::string("error: ") + message);
        EXPECT_TRUE(console_.prompts.empty());
    }
    // Counted once after all the cases: none of the wrong word lists may reach the helper, even
    // though it would have answered with success.
    EXPECT_EQ(helper.connections(), 0);
}

TEST_F(RemoteSetup, TheRequestCarriesTheWordsAndTheNewPassphrase) {
    testing::ReplyingServer helper("{\"ok\":true,\"result\":{\"initialized\":true}}\n");
    EXPECT_EQ(run({"acct-1"}, helper), kInitialized);
    EXPECT_EQ(console_.prompts.size(), 2u);  // typed twice
    // Both sides are parsed before they are compared, so key order and spacing do not matter.
    // Without options the label has a default and software is false.
    auto line = nlohmann::json::parse(helper.last_request());
    EXPECT_EQ(line, nlohmann::json::parse(R"({"command":"remote_bootstrap","op":"control","request":{
        "account_id":"acct-1","confirmed":true,"label":"Corsanth executor",
        "recovery_password":"correct horse battery staple","software":false}})"));

    // Options may come in any order, and of two labels the last one wins.
    EXPECT_EQ(run({"acct-2", "--label", "first", "--software", "--label", "My laptop"}, helper), kInitialized);
    line = nlohmann::json::parse(helper.last_request());
    EXPECT_EQ(line["request"]["account_id"], "acct-2");
    EXPECT_EQ(line["request"]["label"], "My laptop");
    EXPECT_EQ(line["request"]["software"], true);
}

TEST_F(RemoteSetup, TheHelpersRefusalIsShownAsItCame) {
    // The text is chosen in steps: the error's message, else its code, else the error itself when
    // it is a string, else the general sentence. A string "true" is not the boolean and counts as
    // a refusal, as does a reply that is no object.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"ok":false})", "Remote setup failed"},
        {R"({"error":"remote_unavailable","ok":false})", "remote_unavailable"},
        {R"({"error":{"code":"remote_unavailable","message":"m"},"ok":false})", "m"},
        {R"({"error":{"code":"remote_unavailable"},"ok":false})", "remote_unavailable"},
        {R"({"error":7,"ok":false})", "Remote setup failed"},
        {R"({"ok":"true"})", "Remote setup failed"},
        {R"([true])", "Remote setup failed"},
    };
    for (const auto& [reply, message] : cases) {
        testing::ReplyingServer helper(std::string(reply) + "\n");
        EXPECT_EQ(run({"acct"}, helper), std::string("error: ") + message) << reply;
    }

    // A cancelled passphrase entry asks the helper nothing.
    testing::ReplyingServer helper("{\"ok\":true}\n");
    // This console has no answers queued, so the passphrase entry fails at once.
    testing::ScriptedConsole cancelled;
    auto done = setup_remote({"acct"}, cancelled, helper.connector());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, "Recovery passphrase entry cancelled or failed");
    EXPECT_EQ(helper.connections(), 0);
}

}  // namespace
}  // namespace ct::cli
