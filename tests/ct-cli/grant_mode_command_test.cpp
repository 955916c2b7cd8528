// grant-mode and the settings control request, against a scripted helper and the real
// settings.json of a temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-cli/grant_mode_command.hpp"
#include "ct-cli/remote/settings.hpp"
#include "ct-core/settings.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/os/key_files.hpp"

namespace ct::cli {
namespace {

using Words = std::vector<std::string>;
using ipc::GrantMode;
using ipc::Settings;

// With this reply the command works on settings.json itself, so a test that passes no helper of
// its own exercises the local file.
constexpr char kUnavailable[] = "{\"error\":\"remote_unavailable\",\"ok\":false}\n";
// Shown for an unknown mode word and also for a surplus word, such as the third one in "remember 8
// ignored".
constexpr char kUsage[] =
    "Usage: grant-mode [per-use|per-credential|per-session|remember [hours, 0=forever]|forget]";
// Both bounds are allowed: 0 and 8760 are accepted, while 8761 and -1 get this message. Text that
// is no plain decimal number, such as "0x10" or "NaN", gets it too.
constexpr char kHours[] = "Hours must be between 0 and 8760";

// Returns the raw bytes, so that two calls can prove a file was not rewritten. A file that cannot
// be opened gives an empty string, which is why the callers store settings before taking the first
// copy.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs grant-mode on a temporary data folder that is new for each test, so the audit log starts
// out absent and the connection count of the default helper starts at zero.
class GrantModeCommand : public ::testing::Test {
  protected:
    // The tests compare whole English messages, so the language is fixed first and forgotten again
    // in TearDown, which keeps the choice from reaching other tests in the same process.
    void SetUp() override {
        i18n::set_language("en");
        ASSERT_TRUE(vault::ensure_secure_data_dir(folder_.vault()).ok());
    }
    void TearDown() override { i18n::forget_language_for_tests(); }

    // The command's output, or its error.
    std::string run(const Words& rest, testing::ReplyingServer& helper) {
        testing::ScriptedConsole console;
        auto done = grant_mode_command(rest, folder_.vault(), client_, console, helper.connector());
        // The "error: " prefix lets a single string comparison tell a failure from normal output.
        // Text printed before a failure is dropped here.
        return done.ok() ? console.out_text : "error: " + done.error().message;
    }
    // Uses the fixture's own server, so unavailable_.connections() counts the connections of all
    // runs made through this overload.
    std::string run(const Words& rest) { return run(rest, unavailable_); }
    Settings stored() { return core::load_settings(folder_.dir()); }
    // The change is based on the settings read just before, which is what update_settings compares
    // with the file. It bypasses the command and so leaves no audit line. A failed ASSERT_TRUE
    // ends only this helper, not the calling test.
    void store(const Settings& settings) { ASSERT_TRUE(core::update_settings(folder_.dir(), stored(), settings).ok()); }
    // A log that does not exist yet counts as no records, so a test can assert that nothing was
    // recorded without creating the file.
    std::vector<vault::AuditRecord> audit() {
        return vault::os::path_exists(folder_.vault().audit_path) ? folder_.audit() : std::vector<vault::AuditRecord>{};
    }
    std::filesystem::path settings_file() { return folder_.dir() / "settings.json"; }

    testing::VaultFolder folder_;
    // The command copies this into its audit lines, where it appears under "client".
    base::json::JsonBox client_ = audit_client_object(false);
    testing::ReplyingServer unavailable_{kUnavailable};
};

TEST_F(GrantModeCommand, ShowsAndSetsTheModeInSettingsJsonWhenTheHelperCannotServe) {
    // With no settings.json the default mode is shown.
    EXPECT_EQ(run({}), "per_credential\n");
    EXPECT_FALSE(std::filesystem::exists(settings_file()));  // reading writes nothing

    // The hyphen form, the underscore form and "all" name the same mode. The second and third
    // rounds set what is already stored, yet each still succeeds and is recorded.
    for (const char* word : {"per-session", "per_session", "all"}) {
        EXPECT_EQ(run({word}), "Grant mode set to per_session (new sessions)\n") << word;
        EXPECT_EQ(stored().grant_mode, GrantMode::per_session) << word;
    }
    EXPECT_EQ(run({}), "per_session\n");

    // Hours are read as a decimal number and shown in their shortest form: "1e3" becomes 1000h and
    // "+8" becomes 8h. Zero stands for no time limit and is shown as "forever".
    const std::pair<Words, std::string> remember[] = {
        {{"remember", "1.5"}, "remember (1.5h)\n"},
        {{"remember", "0"}, "remember (forever)\n"},
        {{"remember", "1e3"}, "remember (1000h)\n"},
        {{"remember", "+8"}, "remember (8h)\n"},
        {{"remember", "8760"}, "remember (8760h)\n"},
    };
    for (const auto& [words, shown] : remember) {
        EXPECT_EQ(run(words), "Grant mode set to remember (new sessions)\n") << words[1];
        EXPECT_EQ(run({}), shown) << words[1];
    }

    auto lines = audit();
    // Three spellings of per-session plus five remember commands make eight lines; the runs that
    // only show the mode add none.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0]["op"], "settings");
    EXPECT_EQ(lines[0]["ok"], true);
    EXPECT_EQ(lines[0]["grant_mode"], "per_session");
    // No command has set the hours yet, so this is the default of 8, recorded although the mode is
    // not remember.
    EXPECT_EQ(lines[0]["remember_hours"], 8.0);
    EXPECT_EQ(lines[0]["client"]["client"], "corsanth-cli");
    EXPECT_FALSE(lines[0].contains("forget"));
    // Index 3 is the first remember command ("1.5"), and index 5 below is the third ("1e3").
    EXPECT_EQ(lines[3]["grant_mode"], "remember");
    EXPECT_EQ(lines[3]["remember_hours"], 1.5);
    EXPECT_EQ(lines[5]["remember_hours"], 1000.0);
}

TEST_F(GrantModeCommand, BadWordsAreRefusedBeforeTheReadAndAnyChange) {
    // The stored values differ from the defaults and include an open remembered window, so a
    // refused word that still changed or cleared something would show up in the byte comparison
    // below.
    store(Settings{GrantMode::per_use, 2, 1e15});
    const std::string before = read_text(settings_file());
    // Mode words are case-sensitive and take only a hyphen or an underscore as separator. A second
    // word is checked as hours for any mode, which is why "per_use 8h" gets the hours message and
    // not the usage.
    const std::pair<Words, const char*> cases[] = {
        {{"Per-Use"}, kUsage},         {{"perUse"}, kUsage},           {{"per use"}, kUsage},
        {{"remember", "8761"}, kHours}, {{"remember", "-1"}, kHours},   {{"remember", "inf"}, kHours},
        {{"remember", "NaN"}, kHours},  {{"remember", "0x10"}, kHours}, {{"remember", ""}, kHours},
        {{"remember", "+"}, kHours},    {{"remember", "++8"}, kHours},  {{"per_use", "8h"}, kHours},
        // A word the grammar has no place for is refused, never ignored.
        {{"remember", "8", "ignored"}, kUsage}, {{"forget", "whatever"}, kUsage},
    };
    for (const auto& [words, message] : cases)
        EXPECT_EQ(run(words), std::string("error: ") + message) << words[0] << " " << (words.size() > 1 ? words[1] : "");
    EXPECT_EQ(read_text(settings_file()), before);
    EXPECT_TRUE(audit().empty());
    EXPECT_EQ(unavailable_.connections(), 0);  // the helper is not even asked for the settings
}

TEST_F(GrantModeCommand, EveryChangeEndsTheRememberedWindow) {
    // The window end is far in the future, so it can only vanish because the command clears it and
    // not because it ran out.
    store(Settings{GrantMode::remember, 3, 4e12});
    EXPECT_EQ(run({"per_use"}), "Grant mode set to per_use (new sessions)\n");
    // The mode changes and the window is cleared, but the 3 hours stay for a later return to
    // remember.
    EXPECT_EQ(stored(), (Settings{GrantMode::per_use, 3, std::nullopt}));

    store(Settings{GrantMode::per_session, 5, 4e12});
    // The forget word clears only the window; the mode and the 5 hours stay as they were.
    EXPECT_EQ(run({"forget"}), "Cleared the remembered authorization\n");
    EXPECT_EQ(stored(), (Settings{GrantMode::per_session, 5, std::nullopt}));
    auto lines = audit();
    // One line for per_use and one for forget, as store() records nothing.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["forget"], true);
    // A forget line names no mode or hours, because it sets neither.
    EXPECT_FALSE(lines[1].contains("grant_mode"));
    EXPECT_FALSE(lines[1].contains("remember_hours"));
}

TEST_F(GrantModeCommand, TheRemoteStateMarkerForbidsTheLocalFile) {
    store(Settings{GrantMode::per_use, 2, std::nullopt});
    const std::string before = read_text(settings_file());
    // The folder has to be made first, as ofstream creates no directories. The temporary stream on
    // the next line closes at the end of its statement, so the marker is on disk before the
    // command runs.
    std::filesystem::create_directory(folder_.dir() / "remote");
    std::ofstream(folder_.dir() / "remote" / "vault.enc") << "x";
    // The helper's refusal carries its code; the text shown is ours for that code.
    const std::string unreachable = "The relay or helper is unreachable; check the service and relay URL";
    // Reading is refused as well as changing: with the marker present, the local file may be out
    // of step with the settings the helper holds, so it is not shown either.
    EXPECT_EQ(run({}), "error: " + unreachable);
    EXPECT_EQ(run({"per_session"}), "error: " + unreachable);
    // Called directly because run() returns only the message, and the error code has to be checked
    // too.
    const auto refused = grant_mode_update(folder_.dir(), stored(), Settings{}, unavailable_.connector());
    EXPECT_EQ(refused.error().code, std::optional<std::string>("remote_unavailable"));
    EXPECT_EQ(refused.error().message, unreachable);
    // Only "ipc_unavailable" and "remote_unavailable" fall back, marker or not.
    std::filesystem::remove_all(folder_.dir() / "remote");
    // The marker is gone, so only the code "forbidden" can be what keeps the command from using
    // the local file.
    testing::ReplyingServer forbidden("{\"error\":\"forbidden\",\"ok\":false}\n");
    EXPECT_EQ(run({}, forbidden), "error: The executor or helper rejected the operation (forbidden)");
    EXPECT_EQ(read_text(settings_file()), before);
    EXPECT_TRUE(audit().empty());
}

TEST_F(GrantModeCommand, AChangeMadeMeanwhileIsNotOverwritten) {
    store(Settings{GrantMode::per_use, 2, std::nullopt});
    // The command connects twice, first to read the settings and then to change them. The wrapper
    // counts the connections to find the moment between the two.
    int connections = 0;
    auto inner = unavailable_.connector();
    platform::PipeConnector meanwhile = [&, inner] {
        if (++connections == 2) {  // between the read and the change
            // The file now holds remember with 1 hour, while the command still expects the per_use
            // with 2 hours that it read. That mismatch is what makes the local update refuse.
            EXPECT_TRUE(core::update_settings(folder_.dir(), stored(), Settings{GrantMode::remember, 1, std::nullopt}).ok());
        }
        return inner();
    };
    // run() takes a server and not a connector, so the command is called directly here.
    testing::ScriptedConsole console;
    auto done = grant_mode_command({"per_session"}, folder_.vault(), client_, console, meanwhile);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().message, "Authorization settings changed during the operation; please retry");
    // The other writer's settings survive, and the refused change leaves no audit line.
    EXPECT_EQ(stored(), (Settings{GrantMode::remember, 1, std::nullopt}));
    EXPECT_TRUE(audit().empty());
}

TEST_F(GrantModeCommand, TheHelperIsAskedFirstAndHoldsTheSettingsWhenItCan) {
    // The same reply answers both reads and changes. The message after per_use therefore names the
    // mode asked for, although the reply still says remember.
    testing::ReplyingServer helper(
        R"({"ok":true,"result":{"grant_mode":"remember","remember_hours":2.5,"remember_until":null}})" "\n");
    EXPECT_EQ(run({}, helper), "remember (2.5h)\n");
    // An empty request object asks for the current settings without changing them.
    EXPECT_EQ(helper.last_request(), R"({"command":"remote_settings","op":"control","request":{}})");
    EXPECT_EQ(run({"per_use"}, helper), "Grant mode set to per_use (new sessions)\n");
    // The change carries the settings just read as "expected", so the helper can detect a change
    // made meanwhile. "next" takes over the 2.5 hours and replaces only the mode.
    EXPECT_EQ(helper.last_request(),
              R"({"command":"remote_settings","op":"control","request":{"expected":{"grant_mode":"remember",)"
              R"("remember_hours":2.5,"remember_until":null},"next":{"grant_mode":"per_use","remember_hours":2.5,)"
              R"("remember_until":null}}})");
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    // A change held by the helper is still recorded in the local audit log; the earlier read is
    // not.
    EXPECT_EQ(audit().size(), 1u);
}

// This test has no fixture, so it sets and forgets the language itself.
TEST(RemoteSettingsRequest, RepliesAndTheirOutcomes) {
    i18n::set_language("en");
    struct Case {
        const char* reply;
        const char* code;  // nullptr: settings
        const char* message;
    };
    // A result may be an object or an array in the order mode, hours, window end. Success needs a
    // real true: the string "true" is invalid, and 1 does not hide the error code beside it. A
    // refusal without a text code counts as an invalid response.
    const Case cases[] = {
        {R"({"ok":true,"result":{"grant_mode":"per_session","remember_hours":4,"remember_until":7}})", nullptr, ""},
        {R"({"ok":true,"result":["per_session",4,7]})", nullptr, ""},
        {R"({"ok":"true","result":{"grant_mode":"per_session","remember_hours":4,"remember_until":7}})",
         "invalid_response", "The helper response is invalid; update Corsanth"},
        {R"({"ok":true})", "invalid_response", "The helper response is invalid; update Corsanth"},
        {R"({"ok":true,"result":"per_use"})", "invalid_response", "The helper response is invalid; update Corsanth"},
        {R"({"ok":false})", "invalid_response", "The helper response is invalid; update Corsanth"},
        {R"({"ok":false,"error":"forbidden"})", "forbidden", "The executor or helper rejected the operation (forbidden)"},
        // Both refusal forms carry a code; the helper's own text is never the message.
        {R"({"ok":false,"error":{"code":"remote_unavailable","message":"m"}})", "remote_unavailable",
         "The relay or helper is unreachable; check the service and relay URL"},
        {R"({"ok":false,"error":{"message":"m"}})", "invalid_response", "The helper response is invalid; update Corsanth"},
        {R"({"ok":false,"error":7})", "invalid_response", "The helper response is invalid; update Corsanth"},
        {R"({"ok":1,"error":"forbidden"})", "forbidden", "The executor or helper rejected the operation (forbidden)"},
        {R"([1])", "invalid_response", "The helper response is invalid; update Corsanth"},
    };
    for (const auto& c : cases) {
        testing::ReplyingServer helper(std::string(c.reply) + "\n");
        auto settings = remote_settings_request(base::json::Json::object(), helper.connector());
        if (!c.code) {
            ASSERT_TRUE(settings.ok()) << c.reply << ": " << settings.error().message;
            // Both accepted forms must give the same settings: per_session, 4 hours, window end 7.
            EXPECT_EQ(*settings, (Settings{GrantMode::per_session, 4, 7})) << c.reply;
            continue;
        }
        ASSERT_FALSE(settings.ok()) << c.reply;
        EXPECT_EQ(settings.error().code, std::optional<std::string>(c.code)) << c.reply;
        EXPECT_EQ(settings.error().message, c.message) << c.reply;
    }
    // Nothing listens at a path inside an empty folder, so the connection itself fails. The code
    // differs from a helper's "remote_unavailable", but the user reads the same sentence.
    test::TempDir empty("ct-cli-nohelper");
    auto unreachable = remote_settings_request(base::json::Json::object(),
                                               test::unverified_connector(empty.path() / "helper"));
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().code, std::optional<std::string>("ipc_unavailable"));
    EXPECT_EQ(unreachable.error().message, "The relay or helper is unreachable; check the service and relay URL");
    i18n::forget_language_for_tests();
}

}  // namespace
}  // namespace ct::cli
