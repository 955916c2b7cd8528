// Approvals listed once and watched, the hook run for approvals a device allowed while the
// watch ran (the real /bin/sh, dropped to an unprivileged account), and the owner's decisions.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-cli/approval_hook.hpp"
#include "ct-cli/remote/approvals.hpp"
#include "remote_stand_in.hpp"

namespace ct::cli {
namespace {

using testing::failure;
using testing::ScriptedEnvironment;
using testing::ScriptedHelper;
using testing::success;

class RemoteApprovals : public testing::EnglishTexts {};
class ApprovalHook : public testing::EnglishTexts {};

std::string entry(std::string_view id, std::string_view summary_member = R"("summary":"deploy")") {
    return R"({"approval_id":")" + std::string(id) + R"(",)" + std::string(summary_member) + R"(,"state":"waiting"})";
}

std::string decided(std::string_view id, std::string_view decision, std::string_view extra = "") {
    return R"({"approval_id":")" + std::string(id) + R"(","decision":")" + std::string(decision) +
           R"(","summary":null)" + std::string(extra) + "}";
}

std::string poll(const std::vector<std::string>& pending, const std::vector<std::string>& recent = {}) {
    auto join = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& item : items)
            out += (out.empty() ? "" : ",") + item;
        return out;
    };
    return R"({"pending":[)" + join(pending) + R"(],"recent":[)" + join(recent) + "]}";
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

TEST_F(RemoteApprovals, OneListingIsOneCallAndPrintsNothingItself) {
    ScriptedHelper helper;
    helper.result("remote.pending.list", poll({entry("A1")}, {decided("B0", "deny")}));
    helper.result("remote.pending.list", R"([[],[]])");
    helper.result("remote.pending.list", "7");
    ScriptedEnvironment scripted(helper);
    auto listed = scripted.run({"approvals"});
    const Pending& pending = success<Pending>(listed);
    ASSERT_EQ(pending.pending.size(), 1u);
    EXPECT_EQ(pending.recent.size(), 1u);
    EXPECT_EQ(scripted.console.out_text, "");
    EXPECT_EQ(helper.params_of("remote.pending.list"), std::vector<std::string>{"{}"});
    EXPECT_TRUE(success<Pending>(scripted.run({"approvals"})).pending.empty());
    EXPECT_EQ(failure(scripted.run({"approvals"})).code, "invalid_response");
    EXPECT_EQ(helper.ops().size(), 3u);
    EXPECT_TRUE(scripted.sleeps.empty());
}

TEST_F(RemoteApprovals, TheWatchPrintsEachChangeOnceAndPausesASecondInSlices) {
    ScriptedHelper helper;
    const std::string first = poll({entry("A1")}, {decided("B0", "allow", R"(,"zz":1)")});
    helper.result("remote.pending.list", first);
    helper.result("remote.pending.list", first);
    helper.result("remote.pending.list", poll({entry("A1")}, {decided("B0", "allow", R"(,"zz":2)")}));
    helper.result("remote.pending.list", poll({entry("A1")}, {decided("B0", "allow", R"(,"zz":2.0)")}));
    ScriptedEnvironment scripted(helper);
    // The fifth poll's connection is closed: the watch ends with that error, the lines stay.
    EXPECT_EQ(failure(scripted.run({"--json", "approvals", "--watch"})).code, "ipc_unavailable");
    EXPECT_EQ(helper.ops().size(), 5u);
    EXPECT_EQ(count_of(scripted.console.out_text, "\n"), 3u) << scripted.console.out_text;
    EXPECT_EQ(count_of(scripted.console.out_text, R"({"ok":true,"command":"approvals")"), 3u);
    EXPECT_EQ(count_of(scripted.console.out_text, R"("zz":2.0)"), 1u);

    ASSERT_EQ(scripted.sleeps.size(), 40u);
    for (const auto pause : scripted.sleeps)
        EXPECT_EQ(pause, std::chrono::milliseconds(100));
}

TEST_F(RemoteApprovals, TheWatchPrintsForPeopleWithoutJson) {
    ScriptedHelper helper;
    helper.result("remote.pending.list", poll({}));
    ScriptedEnvironment scripted(helper);
    EXPECT_EQ(failure(scripted.run({"approvals", "--watch"})).code, "ipc_unavailable");
    EXPECT_EQ(scripted.console.out_text, "No pending approvals.\n");
}

TEST_F(RemoteApprovals, AHookCommandWatchesWithoutTheWatchOption) {
    ScriptedHelper helper;
    helper.result("remote.pending.list", poll({}));
    ScriptedEnvironment scripted(helper);
    EXPECT_EQ(failure(scripted.run({"approvals", "--on-approve", "x"})).code, "ipc_unavailable");
    EXPECT_EQ(helper.ops().size(), 2u);
}

TEST_F(RemoteApprovals, DecisionsCarryTheScopeAndOnlyAGivenReason) {
    ScriptedHelper helper;
    helper.result("remote.decide", R"({"sent":true})");
    helper.result("remote.decide", "[true]");
    helper.result("remote.decide", R"({"sent":true,"more":1})");
    helper.result("remote.decide", R"({"sent":false})");
    helper.result("remote.decide", R"({"sent":"yes"})");
    ScriptedEnvironment scripted(helper);

    auto denied = scripted.run({"deny", "A1", "--reason", "not now"});
    EXPECT_EQ(success<DecisionResult>(denied).decision, records::Decision::deny);
    auto approved = scripted.run({"approve", "A1"});
    EXPECT_EQ(success<DecisionResult>(approved).decision, records::Decision::allow);
    EXPECT_TRUE(success<DecisionResult>(approved).sent);
    auto remembered = scripted.run({"approve", "A2", "--scope", "remember:1h"});
    EXPECT_EQ(success<DecisionResult>(remembered).approval_id, "A2");
    EXPECT_EQ(failure(scripted.run({"approve", "A3"})).code, "invalid_response");
    EXPECT_EQ(failure(scripted.run({"approve", "A4"})).code, "invalid_response");

    const auto sent = helper.params_of("remote.decide");
    ASSERT_EQ(sent.size(), 5u);
    const auto deny = test::parsed(sent[0]);
    EXPECT_EQ(deny["decision"], "deny");
    EXPECT_EQ(deny["scope_option"], "per_use");
    EXPECT_EQ(deny["reason"], "not now");
    EXPECT_EQ(deny["scope"]["mode"], "per_use");
    const auto approve = test::parsed(sent[1]);
    EXPECT_EQ(approve["decision"], "allow");
    EXPECT_EQ(approve["approval_id"], "A1");
    EXPECT_FALSE(approve.contains("reason"));
    EXPECT_EQ(approve, test::parsed(R"({"approval_id":"A1","decision":"allow","scope":)" +
                                    test::compact(deny["scope"]) + R"(,"scope_option":"per_use"})"));
    const auto remember = test::parsed(sent[2]);
    EXPECT_EQ(remember["scope_option"], "remember:1h");
    EXPECT_EQ(remember["scope"]["until"], testing::kTestNow + 3600);
}

TEST_F(RemoteApprovals, TheSummaryOfAPendingEntry) {
    const std::pair<std::string, std::string> cases[] = {
        {entry("A", R"("summary":"own")"), "own"},
        {entry("A", R"("summary":"own","operation":{"summary":"other"})"), "own"},
        {entry("A", R"("summary":null,"operation":{"summary":"from the operation"})"), "from the operation"},
        {entry("A", R"("operation":{"summary":"from the operation"})"), "from the operation"},
        {entry("A", R"("operation":{"summary":5})"), ""},
        {entry("A", R"("operation":"a text")"), ""},
        {entry("A", R"("operation":{})"), ""},
        {entry("A", R"("other":1)"), ""},
    };
    for (const auto& [json, summary] : cases) {
        auto read = read_pending(test::parsed(poll({json})));
        ASSERT_TRUE(std::holds_alternative<Pending>(read)) << json;
        EXPECT_EQ(pending_summary(std::get<Pending>(read).pending.at(0)), summary) << json;
    }
}

TEST_F(RemoteApprovals, TheDecisionSequenceIsAnUnsignedInteger) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {R"(,"decision_seq":0)", 0},
        {R"(,"decision_seq":18446744073709551615)", UINT64_MAX},
        {R"(,"decision_seq":-1)", std::nullopt},
        {R"(,"decision_seq":1.0)", std::nullopt},
        {R"(,"decision_seq":"5")", std::nullopt},
        {R"(,"decision_seq":null)", std::nullopt},
        {R"(,"Decision_seq":5)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [extra, seq] : cases) {
        auto read = read_pending(test::parsed(poll({}, {decided("A", "allow", extra)})));
        ASSERT_TRUE(std::holds_alternative<Pending>(read)) << extra;
        EXPECT_EQ(decision_seq(std::get<Pending>(read).recent.at(0)), seq) << extra;
    }
}

// The hook's own record of each run, written by the owner's command into a folder the
// unprivileged account may write.
class HookLog {
  public:
    HookLog() { ::chmod(dir_.path().c_str(), 0777); }
    std::string path() const { return (dir_.path() / "log").string(); }
    std::string command() const {
        return R"sh(printf '%s|%s|%s|%s|%s|%s|%s\n' "$1" "$2" "$CORSANTH_APPROVAL_ID" "$CORSANTH_APPROVAL_SUMMARY" )sh"
               R"sh("$PATH" "$(pwd)" "$(id -u)" >> )sh" +
               path();
    }
    std::string text() const {
        std::ifstream in(path());
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    test::TempDir dir_{"ct-hook-log"};
};

// The hook as the owner would run it: this test program runs as root, so the hook's shell is
// started dropped to the unprivileged account.
void run_hooks_unprivileged(ScriptedEnvironment& scripted) {
    scripted.env.hooks.may_run = [] { return true; };
    scripted.env.hooks.run = [](const os::HookLaunch& launch) {
        os::HookLaunch dropped = launch;
        dropped.program = "/usr/bin/setpriv";
        dropped.arguments = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        dropped.arguments.insert(dropped.arguments.end(), launch.arguments.begin(), launch.arguments.end());
        return os::run_and_wait(dropped);
    };
}

TEST_F(ApprovalHook, AnApprovalAllowedWhileWatchedRunsTheHookOnceWithItsEarlierSummary) {
    HookLog log;
    ScriptedHelper helper;
    // B0 was allowed before the watch saw it pending: never hooked.
    helper.result("remote.pending.list", poll({entry("A1")}, {decided("B0", "allow", R"(,"decision_seq":3)")}));
    const std::string allowed = poll({}, {decided("A1", "allow", R"(,"decision_seq":5)"),
                                          decided("B0", "allow", R"(,"decision_seq":3)")});
    helper.result("remote.pending.list", allowed);
    helper.result("remote.pending.list", allowed);
    ScriptedEnvironment scripted(helper);
    run_hooks_unprivileged(scripted);
    EXPECT_EQ(failure(scripted.run({"approvals", "--on-approve", log.command()})).code, "ipc_unavailable");
    EXPECT_EQ(log.text(), "A1|deploy|A1|deploy|/usr/bin:/bin|/|65534\n");
}

TEST_F(ApprovalHook, ADeniedApprovalNeverRunsIt) {
    HookLog log;
    ScriptedHelper helper;
    helper.result("remote.pending.list", poll({entry("A1")}));
    helper.result("remote.pending.list", poll({}, {decided("A1", "deny", R"(,"decision_seq":5)")}));
    helper.result("remote.pending.list", poll({}, {decided("A1", "deny")}));
    ScriptedEnvironment scripted(helper);
    run_hooks_unprivileged(scripted);
    EXPECT_EQ(failure(scripted.run({"approvals", "--on-approve", log.command()})).code, "ipc_unavailable");
    EXPECT_EQ(log.text(), "");
}

TEST_F(ApprovalHook, AnAllowedEntryWithoutUsableSequenceRunsOnceAndIsRemembered) {
    for (const std::string extra : {"", R"(,"decision_seq":"9")", R"(,"decision_seq":-2)"}) {
        HookLog log;
        ScriptedHelper helper;
        helper.result("remote.pending.list",
                      poll({entry("A1", R"("operation":{"summary":"op text"})"), entry("A2", R"("operation":[1])")}));
        const std::string allowed = poll({}, {decided("A1", "allow", extra), decided("A2", "allow", extra)});
        helper.result("remote.pending.list", allowed);
        helper.result("remote.pending.list", allowed);
        helper.result("remote.pending.list", allowed);
        ScriptedEnvironment scripted(helper);
        run_hooks_unprivileged(scripted);
        EXPECT_EQ(failure(scripted.run({"approvals", "--on-approve", log.command()})).code, "ipc_unavailable");
        EXPECT_EQ(log.text(), "A1|op text|A1|op text|/usr/bin:/bin|/|65534\nA2||A2||/usr/bin:/bin|/|65534\n") << extra;
    }
}

TEST_F(ApprovalHook, ALaterDecisionWithAHigherSequenceRunsAgainButAnOlderOneDoesNot) {
    HookLog log;
    ScriptedHelper helper;
    helper.result("remote.pending.list", poll({entry("A1"), entry("A2", R"("summary":"second")"),
                                               entry("A3", R"("summary":"third")")}));
    helper.result("remote.pending.list", poll({entry("A2", R"("summary":"second")"), entry("A3", R"("summary":"third")")},
                                              {decided("A1", "allow", R"(,"decision_seq":7)")}));
    // A3's sequence is not above the watermark of 7: it counts as seen.
    helper.result("remote.pending.list", poll({}, {decided("A1", "allow", R"(,"decision_seq":7)"),
                                                   decided("A2", "allow", R"(,"decision_seq":8)"),
                                                   decided("A3", "allow", R"(,"decision_seq":6)")}));
    ScriptedEnvironment scripted(helper);
    run_hooks_unprivileged(scripted);
    EXPECT_EQ(failure(scripted.run({"approvals", "--on-approve", log.command()})).code, "ipc_unavailable");
    EXPECT_EQ(log.text(), "A1|deploy|A1|deploy|/usr/bin:/bin|/|65534\nA2|second|A2|second|/usr/bin:/bin|/|65534\n");
}

TEST_F(ApprovalHook, AnElevatedCommandLineRefusesAtTheFirstHookNotBefore) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs an elevated test process";
    ScriptedHelper helper;
    helper.result("remote.pending.list", poll({}));
    helper.result("remote.pending.list", poll({entry("A1")}));
    helper.result("remote.pending.list", poll({}, {decided("A1", "allow", R"(,"decision_seq":1)")}));
    ScriptedEnvironment scripted(helper);
    int runs = 0;
    scripted.env.hooks.run = [&](const os::HookLaunch&) -> base::Result<int> {
        ++runs;
        return 0;
    };
    const CliError error = failure(scripted.run({"approvals", "--on-approve", "true"}));
    EXPECT_EQ(error.code, "hook_requires_owner");
    EXPECT_EQ(error.message, "Approval hooks require a non-elevated user session");
    EXPECT_EQ(helper.ops().size(), 3u);
    EXPECT_EQ(runs, 0);
    EXPECT_FALSE(runs_as_owner());
}

TEST_F(ApprovalHook, AHookThatFailsEndsTheWatch) {
    ScriptedHelper helper;
    helper.result("remote.pending.list", poll({entry("A1")}));
    helper.result("remote.pending.list", poll({}, {decided("A1", "allow", R"(,"decision_seq":1)")}));
    helper.result("remote.pending.list", poll({}));
    ScriptedEnvironment scripted(helper);
    run_hooks_unprivileged(scripted);
    const CliError error = failure(scripted.run({"approvals", "--on-approve", "exit 1"}));
    EXPECT_EQ(error.code, "hook_failed");
    EXPECT_EQ(error.message, "The approval hook failed");
    EXPECT_EQ(remote_exit_status(error.code), 3);
    EXPECT_EQ(helper.ops().size(), 2u);

    // A hook that cannot be started: the start failure's class, not the hook's exit.
    ScriptedHelper again;
    again.result("remote.pending.list", poll({entry("A1")}));
    again.result("remote.pending.list", poll({}, {decided("A1", "allow", R"(,"decision_seq":1)")}));
    ScriptedEnvironment missing(again);
    missing.env.hooks.may_run = [] { return true; };
    missing.env.hooks.run = [](const os::HookLaunch& launch) {
        os::HookLaunch moved = launch;
        moved.program = "/nonexistent/sh";
        return os::run_and_wait(moved);
    };
    EXPECT_EQ(failure(missing.run({"approvals", "--on-approve", "true"})).code, "ipc_unavailable");
}

TEST_F(ApprovalHook, DeviceTextsReachTheHookOnlyAsValues) {
    HookLog log;
    const std::string marker = (log.dir() / "ran").string();
    const std::string id = "A1;touch " + marker + ";'\"";
    const std::string summary = "$(touch " + marker + ") `touch " + marker + "` \"; touch " + marker + " '";
    ScriptedHelper helper;
    const std::string id_json = test::compact(base::json::Json(base::json::text(id)));
    const std::string summary_json = test::compact(base::json::Json(base::json::text(summary)));
    helper.result("remote.pending.list",
                  R"({"pending":[{"approval_id":)" + id_json + R"(,"summary":)" + summary_json + R"(}],"recent":[]})");
    helper.result("remote.pending.list",
                  R"({"pending":[],"recent":[{"approval_id":)" + id_json + R"(,"decision":"allow","decision_seq":2}]})");
    ScriptedEnvironment scripted(helper);
    run_hooks_unprivileged(scripted);
    EXPECT_EQ(failure(scripted.run({"approvals", "--on-approve", log.command()})).code, "ipc_unavailable");
    EXPECT_EQ(log.text(), id + "|" + summary + "|" + id + "|" + summary + "|/usr/bin:/bin|/|65534\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ApprovalHook, TheLaunchIsAnArgumentVectorWithItsOwnEnvironment) {
    const char* const environment[] = {"HOME=/root", "PATH=/sbin", "CORSANTH_APPROVAL_ID=stale", "LANG=C.UTF-8",
                                       "CORSANTH_APPROVAL_SUMMARYX=kept", nullptr};
    const os::HookLaunch launch = approval_hook_launch("echo \"$1\"", "A 1", "s;x", environment);
    EXPECT_EQ(launch.program, "/bin/sh");
    EXPECT_EQ(launch.arguments,
              (std::vector<std::string>{"/bin/sh", "-c", "echo \"$1\"", "corsanth-approval", "A 1", "s;x"}));
    EXPECT_EQ(launch.environment,
              (std::vector<std::string>{"HOME=/root", "LANG=C.UTF-8", "CORSANTH_APPROVAL_SUMMARYX=kept",
                                        "CORSANTH_APPROVAL_COMMAND=echo \"$1\"", "CORSANTH_APPROVAL_ID=A 1",
                                        "CORSANTH_APPROVAL_SUMMARY=s;x", "PATH=/usr/bin:/bin"}));
    EXPECT_EQ(launch.directory, "/");
}

TEST_F(ApprovalHook, TheProcessStatusIsItsExitCodeAndItsInputAndOutputAreEmpty) {
    HookLog log;
    auto run = [&](const std::string& script) {
        return os::run_and_wait(approval_hook_launch(script, "A", "S", nullptr));
    };
    EXPECT_EQ(*run("exit 0"), 0);
    EXPECT_EQ(*run("exit 3"), 3);
    EXPECT_EQ(*run("kill -9 $$"), 128 + 9);
    // Standard input reads as empty at once; standard output goes nowhere.
    EXPECT_EQ(*run("read line; echo \"[$line]\" > " + log.path() + "; echo gone; ls /proc/self/fd > " +
                   log.path() + ".fds"),
              0);
    EXPECT_EQ(log.text(), "[]\n");
    std::ifstream fds(log.path() + ".fds");
    std::stringstream listed;
    listed << fds.rdbuf();
    // 0-2, and the descriptor ls opens to list them.
    EXPECT_EQ(listed.str(), "0\n1\n2\n3\n");
    // A signal the command line ignores is the hook's default again.
    struct sigaction ignored {}, before {};
    ignored.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignored, &before);
    EXPECT_EQ(*run("kill -USR1 $$; exit 0"), 128 + SIGUSR1);
    ::sigaction(SIGUSR1, &before, nullptr);

    auto missing = os::run_and_wait(os::HookLaunch{"/nonexistent/sh", {"sh"}, {}, "/"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_errno, ENOENT);
}

}  // namespace
}  // namespace ct::cli
