// ct-relay-client as a program: its command line, the --service run under a stand-in for
// systemd's notification socket, and the console run with Ctrl+C. Runs that must stay alive
// use a signed staged install with the helper running, the client run as the relay account.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/notify_socket.hpp"
#include "support/process.hpp"
#include "support/relay_binding.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;

const std::string kUsage = "Usage: ct-relay-client [--service | service install | service uninstall]\n";
const std::string kConfigurationError = "ct-relay-client: invalid_relay_configuration\n";

std::string built_client() { return build_bin_dir() + "/ct-relay-client"; }

bool has_line_starting(const std::string& text, const std::string& start) {
    for (const auto& line : output_lines(text))
        if (line.rfind(start, 0) == 0)
            return true;
    return false;
}

// A notification socket that the relay account may send to.
void open_to_every_account(const NotifySocket& notify) {
    ASSERT_EQ(::chmod(fs::path(notify.path()).parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(notify.path().c_str(), 0666), 0);
}

// Session tokens live in the client: no core file, and its /proc entries are root's, so other
// processes of its account cannot read or trace it.
void expect_out_of_core_dumps(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st{};
    ASSERT_EQ(::stat((proc + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    bool seen = false;
    for (const auto& line : output_lines(read_file(proc + "/limits")))
        if (line.rfind("Max core file size", 0) == 0) {
            seen = true;
            std::istringstream words(line.substr(std::string("Max core file size").size()));
            std::string soft;
            std::string hard;
            words >> soft >> hard;
            EXPECT_EQ(soft, "0") << line;
            EXPECT_EQ(hard, "0") << line;
        }
    EXPECT_TRUE(seen);
}

// Most runs start the built client in an empty root. Runs under the helper start the installed
// client of a signed staged install with the helper running, as the relay account, its event
// lines in a file the test reads while it runs.
class RelayProgram : public StagedHelperTest {
  protected:
    // For the runs under the helper; the caller returns when IsSkipped() or HasFatalFailure().
    void serve() {
        user_ = relay_account();
        if (!user_)
            GTEST_SKIP() << "no corsanth-relay account here (scripts/test-accounts.sh)";
        if (!start({"--sign"}))
            GTEST_SKIP() << "cannot unset the login uid here";
    }

    std::unique_ptr<ChildProcess> start_client(const std::vector<std::string>& args, const Environment& extra = {}) {
        Environment env = env_;
        for (const auto& [name, value] : extra)
            env[name] = value;
        const int fd = ::open(events_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        std::vector<std::string> argv{install_.program("ct-relay-client").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const RelayAccount user = *user_;
        auto client = std::make_unique<ChildProcess>(argv, env, [fd, user] {
            return ::dup2(fd, STDERR_FILENO) == STDERR_FILENO && drop_to(user.uid, user.gid);
        });
        ::close(fd);
        return client;
    }
    std::string events() const { return read_file(events_); }
    bool reports(const std::string& text) const {
        return eventually([&] { return events() == text; }, 20s);
    }

    std::optional<RelayAccount> user_;
    fs::path events_ = install_.path() / "relay-client.events";
};

TEST_F(RelayProgram, TheCommandLineChoosesAModeOrIsRefusedWithNothingOnStandardOutput) {
    const TempDir root("ct-rc-root", 0755);
    Environment env = base_environment();
    env["CORSANTH_ROOT"] = root.path().string();
    for (const char* help : {"-h", "--help"}) {
        const ProgramResult run = run_program({built_client(), help}, env);
        EXPECT_TRUE(exited_with(run.status, 0)) << help;
        EXPECT_EQ(run.out, kUsage) << help;
        EXPECT_EQ(run.err, "") << help;
    }
    const std::vector<std::vector<std::string>> wrong{{"-H"}, {"--HELP"}, {"help"}, {"service", "Install"},
                                                      {"service", "install", "now"}, {"--service", "x"},
                                                      {"service"}, {"uninstall"}};
    for (const auto& args : wrong) {
        std::vector<std::string> argv{built_client()};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProgramResult run = run_program(argv, env);
        EXPECT_TRUE(exited_with(run.status, 1)) << args.front();
        EXPECT_EQ(run.out, "") << args.front();
        EXPECT_EQ(run.err, kConfigurationError) << args.front();
    }
    // Not started by systemd: no notification socket.
    const ProgramResult service = run_program({built_client(), "--service"}, env);
    EXPECT_TRUE(exited_with(service.status, 1));
    EXPECT_EQ(service.out, "");
    EXPECT_EQ(service.err, kConfigurationError);
}

TEST_F(RelayProgram, AServiceRunWithoutAHelperIsReadyThenEndsWithItsErrorAsAnEvent) {
    const TempDir root("ct-rc-root", 0755);
    NotifySocket notify;
    Environment env = base_environment();
    env["CORSANTH_ROOT"] = root.path().string();
    env["NOTIFY_SOCKET"] = notify.path();
    const ProgramResult run = run_program({built_client(), "--service"}, env);
    EXPECT_TRUE(exited_with(run.status, 1)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(notify.drain(), std::vector<std::string>{"READY=1"});
    // The first poll finds no helper socket; the event carries the error, no error line does.
    EXPECT_TRUE(has_line_starting(run.err, "<6>1004 native_connection_failed;kind=NotFound;")) << run.err;
    ASSERT_FALSE(output_lines(run.err).empty());
    EXPECT_EQ(output_lines(run.err).back(), "<6>1003 helper_untrusted") << run.err;
    EXPECT_EQ(run.err.find("ct-relay-client:"), std::string::npos) << run.err;
}

TEST_F(RelayProgram, AServiceRunThatCannotReportReadyEndsWithoutRunning) {
    const TempDir root("ct-rc-root", 0755);
    Environment env = base_environment();
    env["CORSANTH_ROOT"] = root.path().string();
    env["NOTIFY_SOCKET"] = (root.path() / "no-such-socket").string();
    const ProgramResult run = run_program({built_client(), "--service"}, env);
    EXPECT_TRUE(exited_with(run.status, 1));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

TEST_F(RelayProgram, AConsoleRunWithoutAHelperEndsWithItsErrorLineOnceAndLast) {
    const TempDir root("ct-rc-root", 0755);
    Environment env = base_environment();
    env["CORSANTH_ROOT"] = root.path().string();
    const ProgramResult run = run_program({built_client()}, env);
    EXPECT_TRUE(exited_with(run.status, 1));
    EXPECT_EQ(run.out, "");
    const auto lines = output_lines(run.err);
    ASSERT_GE(lines.size(), 2u) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nct-relay-client: helper_untrusted\n")) << run.err;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].rfind("<6>100", 0), 0u) << lines[i];
}

TEST_F(RelayProgram, AServiceRunUnderTheHelperIsReadyAndOnSigtermReportsStoppingOnceAndEndsCleanly) {
    serve();
    if (IsSkipped() || HasFatalFailure())
        return;
    NotifySocket notify;
    open_to_every_account(notify);
    auto client = start_client({"--service"}, {{"NOTIFY_SOCKET", notify.path()}});
    EXPECT_EQ(notify.receive(20s), std::optional<std::string>("READY=1"));
    ASSERT_TRUE(reports("<6>1001 waiting_for_relay_binding\n")) << events();
    expect_out_of_core_dumps(client->pid());
    ASSERT_TRUE(client->wait_until_catches(SIGTERM, 10s));
    // The other controls change nothing: were they left at their default, each would end it.
    for (const int ignored : {SIGHUP, SIGUSR1, SIGUSR2})
        ASSERT_TRUE(client->catches(ignored)) << ignored;
    for (const int ignored : {SIGHUP, SIGUSR1, SIGUSR2})
        client->send(ignored);
    client->send(SIGTERM);
    const auto status = client->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exited_with(*status, 0)) << events();
    EXPECT_EQ(notify.drain(), std::vector<std::string>{"STOPPING=1"});
    EXPECT_EQ(events(), "<6>1001 waiting_for_relay_binding\n");
}

TEST_F(RelayProgram, AConsoleRunUnderTheHelperWaitsForABindingAndEndsCleanlyOnSigint) {
    serve();
    if (IsSkipped() || HasFatalFailure())
        return;
    auto client = start_client({});
    ASSERT_TRUE(reports("<6>1001 waiting_for_relay_binding\n")) << events();
    expect_out_of_core_dumps(client->pid());
    ASSERT_TRUE(client->wait_until_catches(SIGINT, 10s));
    client->send(SIGINT);
    const auto status = client->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exited_with(*status, 0)) << events();
    EXPECT_EQ(events(), "<6>1001 waiting_for_relay_binding\n");
    EXPECT_EQ(client->standard_output(), "");
}

// Two relay clients would pull and acknowledge the same envelopes: while one runs, a second
// one started as the relay account ends at once with its error, and the first runs on.
TEST_F(RelayProgram, ASecondRelayClientEndsAtOnceWhileTheFirstRuns) {
    serve();
    if (IsSkipped() || HasFatalFailure())
        return;
    make_relay_client_dirs(install_, *user_);
    if (HasFatalFailure())
        return;
    auto first = start_client({});
    ASSERT_TRUE(reports("<6>1001 waiting_for_relay_binding\n")) << events();

    const fs::path second_events = install_.path() / "second.events";
    auto second = start_relay_client(install_, env_, second_events, *user_);
    const auto ended = second->wait_for(20s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(exited_with(*ended, 1));
    EXPECT_EQ(read_file(second_events), "ct-relay-client: queue_in_use\n");
    EXPECT_EQ(second->standard_output(), "");

    EXPECT_FALSE(first->wait_for(0s).has_value()) << "the first one runs on";
    ASSERT_TRUE(first->wait_until_catches(SIGINT, 10s));
    first->send(SIGINT);
    const auto status = first->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exited_with(*status, 0)) << events();
}

// The relay account cannot look into a configuration folder of root's alone: the helper,
// asked on the relay socket, tells whether a configuration is there.
TEST_F(RelayProgram, AConfigurationOutOfTheRelayAccountsSightIsAskedOfTheHelper) {
    serve();
    if (IsSkipped() || HasFatalFailure())
        return;
    const fs::path dir = install_.path() / "var/lib/corsanth-relay";
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

    auto waiting = start_client({});
    ASSERT_TRUE(reports("<6>1001 waiting_for_relay_binding\n")) << events();
    ASSERT_TRUE(waiting->wait_until_catches(SIGINT, 10s));
    waiting->send(SIGINT);
    const auto stopped = waiting->wait_for(20s);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_TRUE(exited_with(*stopped, 0)) << events();

    write_text(dir / "relay-client.toml", "relay_url = \"https://relay.example\"\n", 0600);
    auto refused = start_client({});
    const auto status = refused->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exited_with(*status, 1)) << events();
    EXPECT_TRUE(events().ends_with("ct-relay-client: invalid_relay_configuration\n")) << events();
    EXPECT_EQ(events().find("1001"), std::string::npos) << events();
}

TEST_F(RelayProgram, AConsoleRunUnderTheHelperThatCannotTakeCtrlCEndsAtOnceWithoutASignal) {
    serve();
    if (IsSkipped() || HasFatalFailure())
        return;
    auto client = start_client({}, {{"CORSANTH_TEST_REFUSE_CTRL_C", "1"}});
    const auto status = client->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exited_with(*status, 0)) << events();
    EXPECT_EQ(events().find("ct-relay-client:"), std::string::npos) << events();
}

TEST_F(RelayProgram, ASecondSigintWhileAConsoleRunWindsDownEndsTheProcessAtOnce) {
    serve();
    if (IsSkipped() || HasFatalFailure())
        return;
    auto client = start_client({}, {{"CORSANTH_TEST_HOLD_WIND_DOWN", "1"}});
    ASSERT_TRUE(reports("<6>1001 waiting_for_relay_binding\n")) << events();
    ASSERT_TRUE(client->wait_until_catches(SIGINT, 10s));
    client->send(SIGINT);
    // The first gives SIGINT back to its default action before the run winds down.
    ASSERT_TRUE(eventually([&] { return !client->catches(SIGINT); }, 10s));
    EXPECT_TRUE(client->running());
    client->send(SIGINT);
    const auto status = client->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT) << *status;
}

}  // namespace
}  // namespace ct::e2e
