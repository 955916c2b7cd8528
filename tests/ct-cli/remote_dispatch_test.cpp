// The dispatcher's frame (exit statuses, help, the shared error and prompt helpers) and the
// status and device commands, against a stand-in helper on a real socket.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/devices.hpp"
#include "ct-cli/remote/output.hpp"
#include "ct-cli/remote/prompt.hpp"
#include "remote_stand_in.hpp"

namespace ct::cli {
namespace {

using testing::failure;
using testing::ScriptedEnvironment;
using testing::ScriptedHelper;
using testing::success;

// Runs command words through a scripted environment and checks three things: the typed result or
// error, the calls that reached the helper and the text that would be printed. A test queues
// answers by operation name, builds the environment on that helper, runs the words and then reads
// back the recorded operations and params. An operation with no queued answer fails as
// ipc_unavailable, which some tests use on purpose. Prompts, console reads and exit statuses are
// checked directly, without a helper. Expected texts are English until a test switches the
// language itself.
class RemoteDispatch : public testing::EnglishTexts {};
class RemoteStatusDevices : public testing::EnglishTexts {};

// Shared by a closed connection, remote_unavailable and relay_offline, so the status test can
// compare one text for all three, both in the error and inside the printed output.
const std::string kUnreachable = "The relay or helper is unreachable; check the service and relay URL";

// The extra text is pasted just before the closing brace, so a non-empty one must bring its own
// leading comma, as in ,"zz":{"b":1}. Left empty, the object is complete as it stands.
std::string remote_status_json(std::string_view extra = "") {
    return R"({"relay":"online","approvers":[{"device_id":"P"}],"pending_n":3,"grants_n":1,"unattended":false,)"
           R"("runtime_budget_s":60)" +
           std::string(extra) + "}";
}

// Status 3 is the answer for whatever the table does not name, including the empty code. The last
// row holds near misses: "Timeout" and "timeout " must give 3 while "timeout" gives 4, so a
// comparison that ignored case, trimmed blanks or matched prefixes would fail here.
TEST_F(RemoteDispatch, ExitStatusTableComparesWholeCodes) {
    const std::pair<const char*, int> cases[] = {
        {"invalid_argument", 2}, {"ambiguous_device", 2}, {"unknown_device", 2},
        {"timeout", 4}, {"expired", 4}, {"pair_timeout", 4}, {"directive_result_timeout", 4},
        {"relay_busy", 5}, {"relay_offline", 5}, {"ipc_unavailable", 5}, {"relay_unreachable", 5},
        {"relay_unavailable", 5}, {"remote_unavailable", 5},
        {"user_cancelled", 6}, {"strong_cancelled", 6}, {"authentication_cancelled", 6},
        {"secondary_confirmation_required", 6},
        {"invalid_response", 3}, {"untrusted_cli", 3}, {"hook_failed", 3}, {"hook_requires_owner", 3},
        {"executor_rejected", 3}, {"pair_not_pending", 3}, {"audit_findings", 3}, {"grant_exhausted", 3},
        {"Timeout", 3}, {"timeout ", 3}, {" expired", 3}, {"USER_CANCELLED", 3}, {"", 3},
    };
    // The code is printed between quotes because some cases differ only by a leading or trailing
    // blank, which a bare message would hide.
    for (const auto& [code, status] : cases)
        EXPECT_EQ(remote_exit_status(code), status) << '"' << code << '"';
}

// The helper's own code must survive into the error, because the exit status is worked out from
// it. Only the message falls back to the general sentence, with the code in brackets.
TEST_F(RemoteDispatch, AHelperCodeWithoutAMessageOfItsOwnGetsTheFallbackNamingIt) {
    ScriptedHelper helper;
    helper.add("remote.devices.revoke", testing::helper_refuses("grant_exhausted"));
    // The environment is built on the helper, so the helper is declared first and is destroyed
    // last.
    ScriptedEnvironment scripted(helper);
    const CliError error = failure(scripted.run({"devices", "revoke", "X"}));
    EXPECT_EQ(error.code, "grant_exhausted");
    EXPECT_EQ(error.message, "The executor or helper rejected the operation (grant_exhausted)");
    EXPECT_EQ(remote_exit_status(error.code), 3);
    // One call: a failed call is never tried again.
    EXPECT_EQ(helper.ops(), std::vector<std::string>{"remote.devices.revoke"});
}

// Help must win over everything else on the line. Several of these lines would otherwise start
// work or be refused: grant --to * lacks its other options, and remote D lock would issue a
// directive.
TEST_F(RemoteDispatch, HelpAnswersWithoutContactingTheHelper) {
    ScriptedHelper helper;
    ScriptedEnvironment scripted(helper);
    // The expected text depends on the first word alone, so devices list --help shows the text for
    // devices and not one for list.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"devices", "list", "--help"}, {"approvals", "--watch", "-h"},
          {"approve", "A1", "--help"}, {"grant", "--to", "*", "--help"}, {"remote", "D", "lock", "--help"},
          {"status", "--help"}, {"pair", "--new", "--help"}}) {
        auto outcome = scripted.run(words);
        const auto& help = success<HelpResult>(outcome);
        EXPECT_EQ(help.text, usage_text(words.front())) << words.front();
    }
    // Checked once after the loop, since one helper serves all the lines: a single request from
    // any of them would show up here.
    EXPECT_TRUE(helper.requests().empty());
    testing::ScriptedConsole console;
    // The full path from words to printed output: status 0, the text on standard output, and one
    // line ending added by the printing, as usage_text itself ends without one.
    EXPECT_EQ(run_remote_words({"grant", "list", "--help"}, RemoteEnvironment(console)), 0);
    EXPECT_EQ(console.out_text, usage_text("grant") + "\n");
}

// No answer is queued, so the first call fails and the command stops there. That shows which call
// comes first and that a failed snapshot is not followed by questions to other devices.
TEST_F(RemoteDispatch, TheCrossDeviceAuditStartsWithThisDevicesSnapshot) {
    ScriptedHelper helper;
    ScriptedEnvironment scripted(helper);
    const CliError error = failure(scripted.run({"audit", "--remote", "--since", "1h", "--limit", "7"}));
    EXPECT_EQ(error.code, "ipc_unavailable");
    // Stops the test on a mismatch, because the next check takes element 0 of the recorded params.
    ASSERT_EQ(helper.ops(), (std::vector<std::string>{"remote.audit.list"}));
    // The duration 1h is turned into an absolute time before sending: the test clock minus 3600
    // seconds. The first page starts with after at 0 and carries no through member.
    EXPECT_EQ(helper.params_of("remote.audit.list").at(0),
              R"({"after":0,"limit":7,"since":)" + std::to_string(testing::kTestNow - 3600) + "}");
}

// The answer must be exactly one character, y or Y. Nothing is trimmed, so "Y\n" is a no and a
// caller has to remove the line ending before asking.
TEST_F(RemoteDispatch, YesIsOneLetter) {
    EXPECT_TRUE(is_yes_answer("y"));
    EXPECT_TRUE(is_yes_answer("Y"));
    for (std::string_view no : {"yes", " y", "y ", "", "n", "YES", "Y\n"})
        EXPECT_FALSE(is_yes_answer(no)) << '"' << no << '"';
}

TEST_F(RemoteDispatch, CompletedDevicesAppearOnlyWhenThereAreSome) {
    // With no completed devices the member is left out altogether and not written as an empty
    // array. The members come in byte order, which puts completed_devices between code and message
    // in the second case.
    EXPECT_EQ(print_remote_error(new_remote_error("relay_busy", "忙", "busy"), true),
              R"({"error":{"code":"relay_busy","message":"busy"},"ok":false})");
    CliError partial = new_remote_error("relay_busy", "忙", "busy");
    partial.completed_devices = {"a", "b"};
    EXPECT_EQ(print_remote_error(partial, true),
              R"({"error":{"code":"relay_busy","completed_devices":["a","b"],"message":"busy"},"ok":false})");
    EXPECT_EQ(user_cancelled_error().code, "user_cancelled");
    // This sentence differs from the one error_message_for_code gives for the same code, so the
    // two ways of making a user_cancelled error are not interchangeable.
    EXPECT_EQ(user_cancelled_error().message, "Cancelled; no authorization was issued");
    EXPECT_TRUE(user_cancelled_error().completed_devices.empty());
    // The system's own detail, "connect: refused", does not reach the message.
    EXPECT_EQ(relay_unreachable_from_io(base::Error::os(ECONNREFUSED, "connect: refused")).message,
              "The relay health check failed");
    // The message is chosen when the error is made, so the errors below have to be created after
    // the switch to show the Chinese text.
    i18n::set_language("zh");
    EXPECT_EQ(user_cancelled_error().message, "已取消；未发出授权");
    EXPECT_EQ(new_remote_error("x", "中文", "English").message, "中文");
}

// Three outcomes are kept apart: an error when the question cannot be asked, an empty optional
// when nobody answers, and the typed line.
TEST_F(RemoteDispatch, TimedPromptAsksOnStandardErrorOnlyWithAConsole) {
    testing::ScriptedConsole no_console;
    no_console.stdin_console = false;
    // A line is queued although none should be read: if the prompt skipped its console check it
    // would return "typed" and not user_cancelled.
    no_console.timed_lines.push_back({"typed", {}});
    auto refused = prompt_line_with_timeout(no_console, "Label: ", 30);
    ASSERT_TRUE(std::holds_alternative<CliError>(refused));
    EXPECT_EQ(std::get<CliError>(refused).code, "user_cancelled");
    EXPECT_EQ(no_console.err_text, "");
    EXPECT_TRUE(no_console.line_limits.empty());

    testing::ScriptedConsole console;
    console.stdin_console = true;
    console.timed_lines.push_back({"typed", {}});
    // An entry without a line plays the part of a read that ends with no answer.
    console.timed_lines.push_back({std::nullopt, {}});
    auto typed = prompt_line_with_timeout(console, "Label: ", 30);
    ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(typed));
    EXPECT_EQ(std::get<std::optional<std::string>>(typed), std::optional<std::string>("typed"));
    // A limit of 0 still prints the question and still makes one read, which is handed 0
    // milliseconds.
    auto unanswered = prompt_line_with_timeout(console, "Again: ", 0);
    ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(unanswered));
    EXPECT_FALSE(std::get<std::optional<std::string>>(unanswered));
    // Questions go to standard error with no line ending added, which leaves standard output free
    // for the command's result.
    EXPECT_EQ(console.err_text, "Label: Again: ");
    EXPECT_EQ(console.out_text, "");
    EXPECT_EQ(console.line_limits,
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(30), std::chrono::milliseconds(0)}));

    testing::ScriptedConsole closed;
    closed.stdin_console = true;
    // When the question cannot be written, the prompt fails before reading, so nobody is left
    // waiting on a question that was never shown.
    closed.err_refused = true;
    auto failed = prompt_line_with_timeout(closed, "Label: ", 30);
    ASSERT_TRUE(std::holds_alternative<CliError>(failed));
    EXPECT_EQ(std::get<CliError>(failed).code, "ipc_unavailable");
    EXPECT_TRUE(closed.line_limits.empty());
}

// The process's own console: standard input replaced by a pipe for the length of each read.
class StandardInputPipe {
  public:
    // The text is written and the write end closed before descriptor 0 is replaced. Closing it is
    // what lets a reader see the end of input: with it open, "partial" and "" would leave the read
    // waiting. Nobody reads during the write, so the text must fit in the pipe's buffer.
    explicit StandardInputPipe(std::string_view written) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        (void)!::write(fds[1], written.data(), written.size());
        ::close(fds[1]);
        // Keeps a second descriptor for the real standard input, since the dup2 that follows
        // closes descriptor 0; the destructor puts it back from here.
        saved_ = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
    }
    ~StandardInputPipe() {
        ::dup2(saved_, 0);
        ::close(saved_);
    }

  private:
    // Filled only after the pipe exists. If the constructor throws earlier, no destructor runs and
    // descriptor 0 has not been touched.
    int saved_ = -1;
};

TEST_F(RemoteDispatch, TheSystemConsoleReadsOneLineWithoutItsEnding) {
    // One console serves all the cases. If it kept "rest" from the first one, the second would
    // read "restPhone".
    SystemConsole console;
    // An empty line and the end of input are different answers: "\n" gives an empty string, ""
    // gives no value. Text that ends without a line ending still counts as a line.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Phone\r\nrest", "Phone"},
        {"Phone\n", "Phone"},
        {"\n", ""},
        {"partial", "partial"},
        {"", std::nullopt},
    };
    for (const auto& [written, line] : cases) {
        // Made anew for each case, so unread bytes vanish with their pipe and the real standard
        // input is back before the next one.
        StandardInputPipe input(written);
        EXPECT_EQ(console.read_line_within(std::chrono::seconds(30)), line) << written;
    }
}

// Losing the remote part must not cost the user the local protection data, so the command succeeds
// and carries the failure inside its result.
TEST_F(RemoteStatusDevices, AHelperWithoutItsRemotePartStillShowsTheProtectionBlock) {
    struct Case {
        const char* name;
        testing::Answer answer;
    };
    const Case cases[] = {
        {"closed", test::StandInHelper::close()},
        {"remote_unavailable", testing::helper_refuses("remote_unavailable")},
        {"relay_offline", testing::helper_refuses("relay_offline")},
    };
    for (const Case& c : cases) {
        ScriptedHelper helper;
        helper.add("protection", testing::probe_answer());
        helper.add("remote.status", c.answer);
        ScriptedEnvironment scripted(helper);
        auto outcome = scripted.run({"status"});
        const auto& status = success<StatusResult>(outcome);
        EXPECT_FALSE(status.remote) << c.name;
        ASSERT_TRUE(status.remote_error) << c.name;
        EXPECT_EQ(status.remote_error->message, kUnreachable) << c.name;
        EXPECT_FALSE(status.paired_devices_n) << c.name;
        // After a failed remote.status the device list is not requested, which is why the device
        // count above is empty and not 0.
        EXPECT_EQ(helper.ops(), (std::vector<std::string>{"protection", "remote.status"})) << c.name;
        const std::string text = print_remote_result(std::get<RemoteSuccess>(outcome), false, false);
        EXPECT_NE(text.find("\"provider\": \"windows_hello\""), std::string::npos) << text;
        EXPECT_NE(text.find("\nRelay: unknown (remote helper unavailable)\nRemote status unavailable: " + kUnreachable),
                  std::string::npos)
            << text;
    }
}

// The same refusal is handled in two ways: with --summary it is stored in the result and the
// command succeeds, without it the command fails with exit status 3. The protection word stands
// for status here.
TEST_F(RemoteStatusDevices, ForbiddenIsShownOnlyInTheSummary) {
    for (const bool summary : {true, false}) {
        ScriptedHelper helper;
        helper.add("protection", testing::probe_answer());
        helper.add("remote.status", testing::helper_refuses("forbidden"));
        ScriptedEnvironment scripted(helper);
        auto outcome = summary ? scripted.run({"status", "--summary"}) : scripted.run({"protection"});
        if (summary) {
            const auto& status = success<StatusResult>(outcome);
            ASSERT_TRUE(status.remote_error);
            EXPECT_EQ(status.remote_error->code, "forbidden");
        } else {
            EXPECT_EQ(failure(outcome).code, "forbidden");
            EXPECT_EQ(failure(outcome).message, "The executor or helper rejected the operation (forbidden)");
            EXPECT_EQ(remote_exit_status(failure(outcome).code), 3);
        }
    }
}

// B is plainly active and C plainly revoked. The expected total of 2 means the absent member of A
// and the null of D cannot be treated alike: counting both would give 3, counting neither would
// give 1.
TEST_F(RemoteStatusDevices, TheRemotePartCountsDevicesThatAreNotRevoked) {
    ScriptedHelper helper;
    helper.add("protection", testing::probe_answer());
    helper.result("remote.status", remote_status_json(R"(,"zz":{"b":1})"));
    helper.result("remote.devices.list",
                  testing::devices_json({testing::device_json("A", "a"),
                                         testing::device_json("B", "b", R"("execute")", R"(,"revoked":false)"),
                                         testing::device_json("C", "c", R"("execute")", R"(,"revoked":true)"),
                                         testing::device_json("D", "d", R"("execute")", R"(,"revoked":null)")}));
    ScriptedEnvironment scripted(helper);
    auto outcome = scripted.run({"--json", "status"});
    const auto& status = success<StatusResult>(outcome);
    ASSERT_TRUE(status.remote);
    EXPECT_EQ(status.remote->pending_n, 3u);
    EXPECT_EQ(status.paired_devices_n, std::optional<std::uint64_t>(2));
    EXPECT_FALSE(status.remote_error);
    EXPECT_EQ(helper.ops(), (std::vector<std::string>{"protection", "remote.status", "remote.devices.list"}));
    EXPECT_EQ(helper.params_of("remote.devices.list"), std::vector<std::string>{"{}"});
    const auto line = remote_success_line(std::get<RemoteSuccess>(outcome));
    ASSERT_TRUE(line);
    // The helper's status object appears with its members in the order received and with the
    // unknown zz kept, while remote_error is written as null and not dropped.
    EXPECT_NE(line->find(R"("remote":{"relay":"online","approvers":[{"device_id":"P"}],"pending_n":3,"grants_n":1,)"
                         R"("unattended":false,"runtime_budget_s":60,"zz":{"b":1}},"remote_error":null,)"
                         R"("paired_devices_n":2})"),
              std::string::npos)
        << *line;
}

TEST_F(RemoteStatusDevices, AnUnreadableStatusOrAFailedDeviceListFailsTheCommand) {
    {
        ScriptedHelper helper;
        helper.add("protection", testing::probe_answer());
        helper.result("remote.status", R"({"relay":"online"})");
        ScriptedEnvironment scripted(helper);
        // An answer that lacks required members fails even under --summary, unlike a refusal by
        // the helper, and no device list is requested after it.
        EXPECT_EQ(failure(scripted.run({"status", "--summary"})).code, "invalid_response");
        EXPECT_EQ(helper.ops(), (std::vector<std::string>{"protection", "remote.status"}));
    }
    {
        ScriptedHelper helper;
        helper.add("protection", testing::probe_answer());
        helper.result("remote.status", remote_status_json());
        ScriptedEnvironment scripted(helper);
        // The list's connection is closed unanswered: that error, even though it is of class 5.
        EXPECT_EQ(failure(scripted.run({"status"})).code, "ipc_unavailable");
    }
    {
        ScriptedHelper helper;
        helper.add("protection", testing::probe_answer());
        helper.result("remote.status", remote_status_json());
        // The devices member is an object where an array is wanted, so the answer is rejected and
        // not read as an empty list.
        helper.result("remote.devices.list", R"({"devices":{}})");
        ScriptedEnvironment scripted(helper);
        EXPECT_EQ(failure(scripted.run({"status"})).code, "invalid_response");
    }
}

// Answers queued under one operation are used up in order, so the sequence of runs below must
// match the queue: X takes the first revoke answer and Y the second.
TEST_F(RemoteStatusDevices, DeviceCommandsSendTheIdAsTypedAndWantObjects) {
    ScriptedHelper helper;
    // Any object is accepted and its unknown members are ignored; the array and the string queued
    // below are refused.
    helper.result("remote.devices.revoke", R"({"revoked":true,"extra":[1]})");
    helper.result("remote.devices.revoke", "[]");
    helper.result("remote.devices.rename", "{}");
    helper.result("remote.devices.rename", R"("renamed")");
    helper.result("remote.devices.list", testing::devices_json({testing::device_json("X", "Phone")}));
    ScriptedEnvironment scripted(helper);

    auto revoked = scripted.run({"devices", "revoke", "X"});
    EXPECT_EQ(success<DeviceRevoked>(revoked).device_id, "X");
    EXPECT_EQ(failure(scripted.run({"devices", "revoke", "Y"})).code, "invalid_response");
    auto renamed = scripted.run({"devices", "rename", "X", "New label"});
    // The helper answered with an empty object, so the label in the result comes from the typed
    // words.
    EXPECT_EQ(success<DeviceRenamed>(renamed).label, "New label");
    EXPECT_EQ(failure(scripted.run({"devices", "rename", "X", "L"})).code, "invalid_response");
    auto listed = scripted.run({"devices", "list"});
    ASSERT_EQ(success<DevicesListResult>(listed).devices.size(), 1u);
    EXPECT_EQ(success<DevicesListResult>(listed).devices[0].label, "Phone");

    // Both revocations were sent, although the second ended as invalid_response. That error
    // therefore says nothing about whether the helper acted.
    EXPECT_EQ(helper.params_of("remote.devices.revoke"),
              (std::vector<std::string>{R"({"device_id":"X"})", R"({"device_id":"Y"})"}));
    EXPECT_EQ(helper.params_of("remote.devices.rename"),
              (std::vector<std::string>{R"({"device_id":"X","label":"New label"})", R"({"device_id":"X","label":"L"})"}));
    // This is the very first request, so no device lookup comes before the revocation and the id
    // goes out unchanged.
    EXPECT_EQ(helper.requests()[0].line, R"({"op":"remote.devices.revoke","params":{"device_id":"X"}})");
}

}  // namespace
}  // namespace ct::cli
