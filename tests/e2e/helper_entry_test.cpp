// ct-helper's program entry: usage, the service life cycle over a real notification socket,
// and console mode, run as real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/notify_socket.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::e2e {
namespace {

using namespace std::chrono_literals;
using namespace ct::test;

// Starts ct-helper as a real process and judges it from outside, by wait status, standard error
// and the reports it sends to a notification socket. The first tests run the built program with a
// hand-made environment and expect it to end by itself with status 1. The StagedService fixture
// instead stages an install, starts the helper with --service and holds its first report, so its
// tests begin with a live service and then send signals. The console test stages a new install for
// each signal, because every run ends the process.
constexpr char kUsageEnglish[] =
    "corsanth-helper: ct-helper runs as the Corsanth helper service (corsanth-helper) with --service; use "
    "--console for debugging\n";
constexpr char kUsageChinese[] =
    "corsanth-helper: ct-helper 由 Corsanth helper 服务（corsanth-helper）以 --service 运行，调试可用 --console\n";

std::string built_helper() { return build_bin_dir() + "/ct-helper"; }

// The usage line comes before anything else, the test build's refusal included, so these
// runs need no CORSANTH_ROOT.
TEST(HelperEntry, UsageInTheProcessLanguage) {
    struct Case {
        std::vector<std::string> args;
        Environment env;
        const char* expected;
    };
    // The table fixes two rules. The mode word must match exactly and come first, so "--Service"
    // and "-x --service" both give the usage line. For the language, an unknown CORSANTH_LANG such
    // as "fr" is passed over, which gives Chinese with LANG=zh_CN.UTF-8 and English without it,
    // while " EN " still counts as English and beats LANG. LC_ALL=C does not stop LANG from
    // choosing Chinese, and LC_MESSAGES=zh_TW.UTF-8 wins over an English LANG.
    const Case cases[] = {
        {{}, {}, kUsageEnglish},
        {{"--Service"}, {}, kUsageEnglish},
        {{"-x"}, {}, kUsageEnglish},
        {{"-x", "--service"}, {}, kUsageEnglish},
        {{}, {{"CORSANTH_LANG", "zh"}}, kUsageChinese},
        {{"--Service"}, {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, kUsageChinese},
        {{}, {{"CORSANTH_LANG", "fr"}}, kUsageEnglish},
        {{}, {{"CORSANTH_LANG", "fr"}, {"LANG", "zh_CN.UTF-8"}}, kUsageChinese},
        {{}, {{"CORSANTH_LANG", " EN "}, {"LANG", "zh_CN.UTF-8"}}, kUsageEnglish},
        {{"--CONSOLE"}, {{"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "en_US.UTF-8"}}, kUsageChinese},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{built_helper()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Environment env = base_environment();
        // insert adds only keys that are absent, so a case cannot replace a variable that
        // base_environment() already sets.
        env.insert(c.env.begin(), c.env.end());
        const ProgramResult run = run_program(argv, env);
        // The cases have no names, so the arguments and variables are spelled out to tell a
        // failing one apart.
        std::string shown;
        for (const auto& a : c.args)
            shown += "'" + a + "' ";
        for (const auto& [k, v] : c.env)
            shown += k + "=" + v + " ";
        EXPECT_TRUE(exited_with(run.status, 1)) << shown << run.status;
        EXPECT_EQ(run.err, c.expected) << shown;
        EXPECT_EQ(run.out, "") << shown;
    }
}

TEST(HelperEntry, ServiceNeedsTheServiceManager) {
    // A folder that is not "/", for runs of the built helper that need CORSANTH_ROOT.
    const TempDir scratch("ct-scratch");
    struct Case {
        std::vector<std::string> args;
        Environment env;
    };
    // NOTIFY_SOCKET is unset, empty, or a path where nothing listens, and each must end in the
    // same error. The second case also shows that "--service" as the first word decides the mode:
    // a later "--console" does not turn the run into console mode.
    const Case cases[] = {
        {{"--service"}, {}},
        {{"--service", "--console", "extra"}, {}},
        {{"--service"}, {{"NOTIFY_SOCKET", ""}}},
        {{"--service"}, {{"NOTIFY_SOCKET", (scratch.path() / "no-such-socket").string()}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{built_helper()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Environment env = base_environment();
        env["CORSANTH_ROOT"] = scratch.path().string();
        env.insert(c.env.begin(), c.env.end());
        const ProgramResult run = run_program(argv, env);
        const std::string notify = c.env.count("NOTIFY_SOCKET") ? c.env.at("NOTIFY_SOCKET") : "(unset)";
        EXPECT_TRUE(exited_with(run.status, 1)) << notify << " " << run.status;
        // rfind with position 0 can match only at the start, so this is a prefix test. The reason
        // after the prefix is left open.
        EXPECT_EQ(run.err.rfind("corsanth-helper: cannot start the service dispatcher: ", 0), 0u)
            << notify << ": " << run.err;
        // Exactly one newline means the failure is reported as a single line, with no second
        // message after it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

#if CT_TEST_HOOKS
TEST(HelperEntry, TestBuildRefusesToRunOutsideAStagedRoot) {
    // The null pointer stands for an unset variable. Its cast is needed because a bare nullptr
    // beside string literals would leave the list without one element type. "//" and "/./" are
    // other spellings of "/", so comparing the text with "/" alone would not pass.
    for (const char* root : {static_cast<const char*>(nullptr), "", "/", "//", "/./"}) {
        for (const char* mode : {"--console", "--service"}) {
            Environment env = base_environment();
            if (root)
                env["CORSANTH_ROOT"] = root;
            env["NOTIFY_SOCKET"] = "/run/systemd/notify";  // never reached
            const ProgramResult run = run_program({built_helper(), mode}, env);
            const std::string shown = std::string(mode) + " CORSANTH_ROOT=" + (root ? root : "(unset)");
            EXPECT_TRUE(exited_with(run.status, 1)) << shown;
            EXPECT_EQ(run.err, "corsanth-helper: test build: refusing to run on a real install\n")
                << shown;
        }
    }
}
#endif

// Starts the staged helper in service mode and waits for its first report. Skips where the
// login uid cannot be set.
class StagedService : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        ASSERT_TRUE(install_.stage());
        Environment env = install_.environment();
        // The address must be in the environment before the child starts, since the child gets its
        // copy at that moment.
        env["NOTIFY_SOCKET"] = notify_.path();
        helper_ = std::make_unique<ChildProcess>(install_.helper_command({"--service"}), env);
        first_report_ = notify_.receive(30s);
        if (!first_report_) {
            // No report has two meanings. A helper that ended with kLoginUidUnavailable could not
            // run on this machine, which is a skip; any other end, or a helper still running after
            // 5 more seconds, is a failure.
            const auto status = helper_->wait_for(5s);
            if (status && exited_with(*status, kLoginUidUnavailable))
                GTEST_SKIP() << "cannot set the login uid here: " << helper_->standard_error();
            FAIL() << "no report from the helper; stderr: "
                   << (status ? helper_->standard_error() : "(still running)");
        }
    }

    // Counts reports, not occurrences: a report that holds the text twice adds one.
    static long count_containing(const std::vector<std::string>& reports, const std::string& what) {
        return std::count_if(reports.begin(), reports.end(), [&](const std::string& r) {
            return r.find(what) != std::string::npos;
        });
    }

    // Members are destroyed in reverse order, so the staged tree and the socket outlast the
    // ChildProcess that uses them.
    StagedInstall install_;
    NotifySocket notify_;
    std::unique_ptr<ChildProcess> helper_;
    // Tests dereference this without a check, because googletest does not run a test body after
    // SetUp has skipped or failed fatally.
    std::optional<std::string> first_report_;
};

TEST_F(StagedService, ReportsReadyThenStopsOnceOnSigterm) {
    EXPECT_NE(first_report_->find("READY=1"), std::string::npos) << *first_report_;

    helper_->send(SIGTERM);
    // Taking this report off the socket matters for the count at the end, which must see only what
    // came after it.
    const auto stopping = notify_.receive(30s);
    ASSERT_TRUE(stopping) << "no report after SIGTERM";
    EXPECT_NE(stopping->find("STOPPING=1"), std::string::npos) << *stopping;
    // A second Stop right after the first: taken, not reported, and not the default action.
    helper_->send(SIGTERM);

    const auto status = helper_->wait_for(30s);
    ASSERT_TRUE(status) << "the helper did not end after SIGTERM";
    EXPECT_TRUE(exited_with(*status, 0)) << "wait status " << *status << "; stderr: "
                                         << helper_->standard_error();
    // The one expected STOPPING=1 was received above, so zero left over means it was sent once in
    // spite of two signals.
    EXPECT_EQ(count_containing(notify_.drain(), "STOPPING=1"), 0);
    EXPECT_EQ(helper_->standard_error(), "");
}

TEST_F(StagedService, OtherControlsLeaveItRunning) {
    // The default action of all three signals ends a process, so surviving them shows that the
    // service does not leave them at their default.
    for (int signo : {SIGHUP, SIGUSR1, SIGUSR2})
        helper_->send(signo);
    EXPECT_FALSE(helper_->wait_for(1s)) << "the helper ended on SIGHUP/SIGUSR1/SIGUSR2";

    helper_->send(SIGTERM);
    const auto status = helper_->wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(exited_with(*status, 0)) << *status;
    // Nothing was received since the first report, so the drain still holds the single stop
    // report, hence 1 here.
    EXPECT_EQ(count_containing(notify_.drain(), "STOPPING=1"), 1);
}

// Console mode ends in order on SIGINT only; SIGTERM and SIGQUIT keep their default action.
TEST(StagedConsole, EndsOnSigintAndDiesOnOtherSignals) {
    if (auto reason = staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    struct Case {
        int signo;
        bool orderly;
    };
    for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, false}, Case{SIGQUIT, false}}) {
        StagedInstall install;
        ASSERT_TRUE(install.stage());
        ChildProcess helper(install.helper_command({"--console", "anything"}), install.environment());
        // Wait until the console handler is in place, so the signal is not sent too early.
        helper.wait_until_catches(SIGINT, 30s);
        // A zero timeout only polls. An early end is sorted out first, so that a machine that
        // cannot set the login uid skips instead of failing on the missing handler below.
        if (auto early = helper.wait_for(0ms)) {
            if (exited_with(*early, kLoginUidUnavailable))
                GTEST_SKIP() << "cannot set the login uid here: " << helper.standard_error();
            FAIL() << "the console helper ended on its own: " << *early << " "
                   << helper.standard_error();
        }
        ASSERT_TRUE(helper.catches(SIGINT)) << "no SIGINT handler after 30 s";
        EXPECT_FALSE(helper.wait_for(500ms)) << "the console helper did not keep running";

        helper.send(c.signo);
        const auto status = helper.wait_for(5s);
        ASSERT_TRUE(status) << "signal " << c.signo << " did not end the console helper in 5 s";
        // An orderly end is a normal exit with status 0. Otherwise the wait status must name the
        // very signal sent, which a handler that exits by itself would not produce.
        if (c.orderly)
            EXPECT_TRUE(exited_with(*status, 0)) << *status << " " << helper.standard_error();
        else
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signo)
                << "signal " << c.signo << ": wait status " << *status;
    }
}

}  // namespace
}  // namespace ct::e2e
