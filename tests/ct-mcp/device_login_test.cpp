// The device-code login against the scripted helper: the owner's dialog answering from the
// bench, a recording clipboard and waiting message, a browser stand-in, and polling on a
// hand-driven clock whose sleeper records every wait.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-mcp/approval.hpp"
#include "ct-mcp/tools/common.hpp"
#include "ct-mcp/tools/protocols/oauth_flow.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_sleeper.hpp"
#include "support/openssl_cli.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

namespace fs = std::filesystem;
using ct::test::answers;
using ct::test::result;
using ct::test::ToolBench;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPage = "https://idp.test/device";
constexpr const char* kCompletePage = "https://idp.test/device?user_code=ABCD-EFGH";

// A missing page leaves its key out of the reply instead of sending null, so a test can offer no
// page, the plain one, or also the one that carries the code.
json device_start(const std::string& user_code, std::optional<std::string> page, std::optional<std::string> complete,
                  std::int64_t interval = 5, std::int64_t expires_in = 600) {
    json start = {{"device_code", "dev-1"}, {"user_code", user_code}, {"interval", interval}, {"expires_in", expires_in}};
    if (page)
        start["verification_uri"] = *page;
    if (complete)
        start["verification_uri_complete"] = *complete;
    return result(start);
}
json poll(const std::string& status) { return result({{"status", status}}); }

// Answers like ready_then_answer; a poll is answered only once the browser stand-in has run (so
// that the login's end never cuts the stand-in short).
ct::test::FakeHelper::Script answering(ct::test::ScriptedAnswers scripted, fs::path opened) {
    // The lambda owns its copy of the scripted answers and is mutable because next() uses them up
    // in turn.
    return [scripted, opened](ct::test::FakeConnection& c) mutable {
        if (!c.read_line())
            return;
        c.write(ct::test::kReady);
        while (auto line = c.read_line()) {
            const auto request = json::parse(*line);
            const std::string op = request["op"].get<std::string>();
            // The browser script touches .done after writing its arguments, so once that file
            // exists the record is complete. If it does not appear within 10 s the poll is
            // answered anyway, and the test's own checks decide.
            if (op == "oauthDevicePoll")
                ct::test::eventually([&] { return fs::exists(opened.string() + ".done"); }, 10s);
            c.write(ct::test::reply_line(request, scripted.next(op)));
        }
    };
}

// The waiting messages shown: their texts and limits, and whether each was closed.
struct Messages {
    // Dialogs run on threads of their own while the test reads, so this mutex covers both vectors.
    std::mutex mutex;
    std::vector<std::string> shown;
    std::vector<std::shared_future<void>> closed;

    MessageDialog dialog() {
        return [this](std::string_view message, std::chrono::milliseconds limit, const std::atomic<bool>& close) {
            auto done = std::make_shared<std::promise<void>>();
            {
                std::lock_guard lock(mutex);
                shown.push_back(std::string(message) + "|" + std::to_string(limit.count()));
                closed.push_back(done->get_future().share());
            }
            // The limit is recorded but not enforced here, so a message ends only when the login
            // sets the flag. A login that left its message open would therefore show up in
            // all_closed.
            while (!close.load())
                std::this_thread::sleep_for(5ms);
            done->set_value();
        };
    }
    // The messages once `count` have appeared (their threads start on their own).
    std::vector<std::string> shown_when(std::size_t count) {
        // The predicate takes and drops the lock on each try, so a starting dialog can register in
        // between. After 10 s whatever is there is returned, and the caller's comparison fails
        // instead of hanging.
        ct::test::eventually([&] {
            std::lock_guard lock(mutex);
            return shown.size() >= count;
        }, 10s);
        std::lock_guard lock(mutex);
        return shown;
    }
    // Every message shown so far has been closed (each is waited for a while).
    bool all_closed() {
        // Holding the lock while waiting does not keep a dialog from closing, as it needs the lock
        // just to register. Messages that have not registered yet are not counted, so tests with
        // messages call shown_when first.
        std::lock_guard lock(mutex);
        for (const auto& done : closed)
            if (done.wait_for(10s) != std::future_status::ready)
                return false;
        return true;
    }
};

struct DeviceBench {
    explicit DeviceBench(ct::test::ScriptedAnswers scripted)
        : bench({answering(std::move(scripted), dir.path() / "opened")}), sleeper(clock) {
        const std::string opened = (dir.path() / "opened").string();
        ct::test::write_text(dir.path() / "browser",
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened + "'\ntouch '" + opened + ".done'\n", 0755);
        settings.desktop.bus_address = "";
        // No such program exists in the fresh directory, so a login that passed over the test
        // browser and fell back to this one would fail to start it.
        settings.desktop.systemd_run = dir.path() / "no-systemd-run";
        settings.desktop.test_browser = dir.path() / "browser";
        settings.clipboard = [this](const std::string& text) {
            std::lock_guard lock(mutex);
            copied.push_back(text);
        };
        settings.message = messages.dialog();
        // The settings point back into this object, and the callbacks above hold pointers to it or
        // its members, so a bench must stay where it was built.
        settings.clock = &clock;
        settings.sleeper = &sleeper;
    }

    LoginOutcome login() {
        const ToolCall call{"credential_oauth_login", std::nullopt, bench.handler, nullptr};
        return ct::test::run_on(bench.io, run_device_login(call, "oauth2", "idp", "log in", settings));
    }
    // A login without a page to open: polls need not wait for the stand-in.
    LoginOutcome login_without_page() {
        // The ready-made marker ends the wait in answering at once; without it each poll would be
        // held for 10 s, as no browser runs. The file stays, so later login() calls on the same
        // bench are not held either.
        ct::test::write_text(dir.path() / "opened.done", "", 0644);
        return login();
    }
    std::string opened() { return ct::test::read_text(dir.path() / "opened"); }
    // dump writes object keys in alphabetical order, so the expected strings list them that way
    // whatever order the request used.
    std::vector<std::string> sent(const std::string& op) {
        std::vector<std::string> out;
        for (const json& params : bench.sent(op))
            out.push_back(params.dump());
        return out;
    }
    std::vector<std::int64_t> waits_in_seconds() {
        std::vector<std::int64_t> out;
        for (const auto wait : sleeper.waits())
            out.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        return out;
    }

    // Members are initialised in the order declared here: dir must precede bench, whose script
    // takes a path inside it, and clock must precede sleeper, which is built on it.
    ct::test::TempDir dir{"ct-device", 0755};
    ToolBench bench;
    ct::test::ManualClock clock{1'800'000'000'000};
    ct::test::ManualSleeper sleeper;
    Messages messages;
    std::mutex mutex;
    std::vector<std::string> copied;
    LoginSettings settings;
};

// Turns an outcome into one comparable string. The [plain] mark tells failures to be shown as they
// stand from those that get an error prefix, and an unexpected success reads as <answer>.
std::string device_login_failure_of(const LoginOutcome& outcome) {
    const auto* failed = std::get_if<LoginFailure>(&outcome);
    return failed ? failed->text + (failed->plain ? " [plain]" : "") : "<answer>";
}

TEST(DeviceLogin, CompletePageIsShownAndOpenedAndSlowDownGrowsTheWait) {
    ct::i18n::set_language("en");
    DeviceBench device(answers({{"oauthDeviceStart", {device_start("ABCD-EFGH", kPage, kCompletePage)}},
                                {"oauthDevicePoll",
                                 {poll("slow_down"), poll("slow_down"),
                                  result({{"status", "done"}, {"account", "a@idp.test"}, {"scope", "s"}})}}}));
    const LoginOutcome outcome = device.login();
    ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << device_login_failure_of(outcome);
    EXPECT_EQ(ct::test::compact(std::get<Json>(outcome)), R"({"account":"a@idp.test","scope":"s"})");

    EXPECT_EQ(device.bench.dialogs,
              std::vector<std::string>{std::string("Enter this code at ") + kCompletePage +
                                       ":\n\nABCD-EFGH\n\n(Copied to the clipboard.) Click the button below to open "
                                       "the page.|Open verification page"});
    EXPECT_EQ(device.opened(), std::string(kCompletePage) + "\n");
    // A confirmed login copies the code twice. The cancelled login in EndingsShownWithoutPrefix
    // leaves a single copy, so the second one comes after the confirmation.
    EXPECT_EQ(device.copied, (std::vector<std::string>{"ABCD-EFGH", "ABCD-EFGH"}));
    // The wait comes before the poll, and each slow_down lengthens the interval by 5 s for good: 5
    // before the first poll, 10 after one slow_down, 15 after two.
    EXPECT_EQ(device.waits_in_seconds(), (std::vector<std::int64_t>{5, 10, 15}));
    // The message's limit is the code's lifetime: expires_in of 600 s gives 600000 ms.
    EXPECT_EQ(device.messages.shown_when(1),
              std::vector<std::string>{"Waiting for authorization in the browser…\n\nCode: ABCD-EFGH|600000"});
    EXPECT_TRUE(device.messages.all_closed());
    EXPECT_EQ(device.sent("oauthDeviceStart"),
              std::vector<std::string>{R"({"name":"idp","purpose":"log in","type":"oauth2"})"});
    const auto polls = device.sent("oauthDevicePoll");
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_EQ(polls.front(), R"({"device_code":"dev-1","name":"idp","purpose":"log in","type":"oauth2"})");
}

TEST(DeviceLogin, WithoutAPageTheDialogNamesTheProvidersPage) {
    ct::i18n::set_language("en");
    DeviceBench device(answers({{"oauthDeviceStart", {device_start("ABCD-EFGH", std::nullopt, std::nullopt)}},
                                {"oauthDevicePoll", {poll("pending"), result({{"status", "done"}})}}}));
    const LoginOutcome outcome = device.login_without_page();
    ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << device_login_failure_of(outcome);
    // The status is taken out of the answer, so a done reply that carries nothing else becomes an
    // empty object.
    EXPECT_EQ(ct::test::compact(std::get<Json>(outcome)), "{}");
    EXPECT_EQ(device.bench.dialogs.at(0),
              "Enter this code at the provider's verification page:\n\nABCD-EFGH\n\n(Copied to the clipboard.) Click "
              "the button below to open the page.|Open verification page");
    EXPECT_EQ(device.opened(), "");
    // Unlike slow_down, pending leaves the interval at 5 s.
    EXPECT_EQ(device.waits_in_seconds(), (std::vector<std::int64_t>{5, 5}));
    EXPECT_EQ(device.messages.shown_when(1).size(), 1u);
    EXPECT_TRUE(device.messages.all_closed());
}

TEST(DeviceLogin, UserCodeAndPageAreCheckedBeforeAnyDialog) {
    ct::i18n::set_language("en");
    // The prefix is 17 characters long, so 284 letters bring the page to 301.
    const std::string long_page = "https://idp.test/" + std::string(301 - 17, 'a');
    ASSERT_EQ(long_page.size(), 301u);
    const std::string code_error = "user_code returned by the provider has an invalid format";
    const std::string page_error = "The verification URL returned by the provider is malformed";
    // The codes fail by length (3 and 21 characters) or by a space. The newline case has a good
    // plain page, so the complete page must be checked in its own right. The bytes E2 80 83 are
    // U+2003, a space outside ASCII. The last reply lacks the interval and expiry, and just the
    // start of its error text is compared.
    struct Case {
        json start;
        std::string failure;
    } cases[] = {
        {device_start("ABC", kPage, std::nullopt), code_error},
        {device_start(std::string(21, 'A'), kPage, std::nullopt), code_error},
        {device_start("AB CD", kPage, std::nullopt), code_error},
        {device_start("ABCD-EFGH", long_page, std::nullopt), page_error},
        {device_start("ABCD-EFGH", kPage, std::string(kPage) + "\n"), page_error},
        {device_start("ABCD-EFGH", std::string(kPage) + "\xE2\x80\x83x", std::nullopt), page_error},
        {result({{"device_code", "dev-1"}, {"user_code", "ABCD-EFGH"}}),
         "malformed response: "},
    };
    std::vector<json> starts;
    for (const auto& c : cases)
        starts.push_back(c.start);
    // One bench serves the whole table: the starts are used up in order, one per login, and the
    // empty lists checked after the loop speak for all cases together.
    DeviceBench device(answers({{"oauthDeviceStart", starts}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.dump());
        const LoginOutcome outcome = device.login();
        EXPECT_TRUE(device_login_failure_of(outcome).starts_with(c.failure)) << device_login_failure_of(outcome);
        // Shown with the prefix once the tool renders it.
        if (const auto* failed = std::get_if<LoginFailure>(&outcome)) {
            EXPECT_FALSE(failed->plain);
            EXPECT_TRUE(finish_tool_result(failed->text).value->dump().find("Error: " + c.failure) != std::string::npos);
        }
    }
    EXPECT_TRUE(device.bench.dialogs.empty());
    EXPECT_TRUE(device.copied.empty());
    EXPECT_TRUE(device.sent("oauthDevicePoll").empty());
}

TEST(DeviceLogin, EndingsShownWithoutPrefix) {
    ct::i18n::set_language("en");
    const json approval = {{"status", "approval_denied"}, {"approval_id", "A1"}};
    // The six starts serve the six logins below in order. The first two logins end before polling,
    // so the polls belong to the other four: denied, expired, then three for the late answer and
    // three for the login that runs out. Adding or moving a login shifts which answers the later
    // ones get.
    DeviceBench device(answers({{"oauthDeviceStart",
                                 {result(approval), device_start("ABCD-EFGH", std::nullopt, std::nullopt),
                                  device_start("ABCD-EFGH", std::nullopt, std::nullopt),
                                  device_start("ABCD-EFGH", std::nullopt, std::nullopt),
                                  device_start("ABCD-EFGH", std::nullopt, std::nullopt, 5, 10),
                                  device_start("ABCD-EFGH", std::nullopt, std::nullopt, 5, 10)}},
                                {"oauthDevicePoll",
                                 {poll("denied"), poll("expired"),
                                  // The deadline is tested before each sleep: the poll sent after it
                                  // still counts.
                                  poll("pending"), poll("pending"), result({{"status", "done"}, {"late", true}}),
                                  poll("pending"), poll("pending"), poll("pending")}}}));

    EXPECT_EQ(device_login_failure_of(device.login_without_page()),
              std::string(kApprovalResultMarker) + R"({"approval_id":"A1","status":"approval_denied"})");
    EXPECT_TRUE(device.bench.dialogs.empty());

    device.bench.confirm = false;
    EXPECT_EQ(device_login_failure_of(device.login()), "Authorization was cancelled by the user. [plain]");
    EXPECT_EQ(device.copied.size(), 1u);
    EXPECT_TRUE(device.messages.shown.empty());

    device.bench.confirm = true;
    EXPECT_EQ(device_login_failure_of(device.login()), "The user denied authorization. [plain]");
    EXPECT_EQ(device_login_failure_of(device.login()), "The device code has expired; call credential_oauth_login again. [plain]");

    // With a lifetime of 10 s and waits of 5 s, the deadline tests fall at 0, 5 and 10 s. The one
    // at exactly 10 s still lets the third wait begin, so the poll at 15 s is sent and its done is
    // accepted. In the next login that poll says pending, and the following test ends it.
    const LoginOutcome late = device.login();
    ASSERT_TRUE(std::holds_alternative<Json>(late)) << device_login_failure_of(late);
    EXPECT_EQ(ct::test::compact(std::get<Json>(late)), R"({"late":true})");
    EXPECT_EQ(device_login_failure_of(device.login()), "The device code has expired; call credential_oauth_login again. [plain]");
    // The denied and the expired login wait once each and the two 10 s logins three times each: 1
    // + 1 + 3 + 3 = 8.
    EXPECT_EQ(device.waits_in_seconds(), (std::vector<std::int64_t>{5, 5, 5, 5, 5, 5, 5, 5}));
    EXPECT_EQ(device.messages.shown_when(4).size(), 4u);
    EXPECT_TRUE(device.messages.all_closed());
}

}  // namespace
}  // namespace ct::mcp
