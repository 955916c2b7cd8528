// The built ct-agent run as a program: help, usage, the mode of each command line, and the
// refusal of an elevated user, all before the agent socket is touched.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ct-agent/command_line.hpp"
#include "support/listening_socket.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::agent {
namespace {
namespace fs = std::filesystem;

// Runs the built agent as a child process against a staged root and checks its exit code, stdout
// and stderr; only the table of modes calls agent_mode directly. Where an AgentRoot is used,
// several command lines run in the same root and a single touched() call at the end answers for
// all of them, so it has to stay after the last run. The final test sets CORSANTH_ROOT itself,
// because there the root is the thing being refused.
const std::string kAgent = std::string(CT_BUILD_BIN_DIR) + "/ct-agent";

// A root whose agent socket listens but never accepts: a program that tried to connect
// leaves a connection waiting there.
class AgentRoot {
  public:
    AgentRoot() {
        fs::create_directories(dir_.path() / "run/corsanth");
        // Non-blocking, so that touched() gets an answer at once when nobody has connected. With a
        // blocking listener the expected case, no connection, would hang in accept4.
        listener_ = test::listen_at(dir_.path() / "run/corsanth/corsanth-agent", SOCK_NONBLOCK);
    }
    ~AgentRoot() { ::close(listener_); }

    test::ProgramResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{kAgent};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Environment env = test::base_environment();
        env["CORSANTH_ROOT"] = dir_.path().string();
        return test::run_program(argv, env, std::chrono::seconds(20));
    }
    bool touched() const {
        // Takes one waiting connection off the queue and closes it, so a call uses up what it
        // reports: after a single connection a second call returns false.
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

  private:
    test::TempDir dir_{"ct-agent-cli"};
    int listener_ = -1;
};

TEST(AgentCommandLine, ModeOfEachArgumentList) {
    using Args = std::vector<std::string>;
    // The first argument decides: --serve wins whatever follows it, while --launch and the help
    // options must stand alone. So --serve --launch is serve, but --launch --serve is usage.
    const std::pair<Args, AgentMode> cases[] = {
        {{}, AgentMode::launch},
        {{"--launch"}, AgentMode::launch},
        {{"--serve"}, AgentMode::serve},
        {{"--serve", "--launch"}, AgentMode::serve},
        {{"--serve", "-x", "y"}, AgentMode::serve},
        {{"-h"}, AgentMode::help},
        {{"--help"}, AgentMode::help},
        {{"--launch", "--launch"}, AgentMode::usage},
        {{"--launch", "--serve"}, AgentMode::usage},
        {{"--help", "--launch"}, AgentMode::usage},
        {{""}, AgentMode::usage},
        {{"-x"}, AgentMode::usage},
        {{"--serve=1"}, AgentMode::usage},
        {{"launch"}, AgentMode::usage},
    };
    for (const auto& [args, mode] : cases)
        EXPECT_EQ(agent_mode(args), mode) << ::testing::PrintToString(args);
}

TEST(AgentCommandLine, HelpAndUsageEndBeforeTheSocketIsTouched) {
    const AgentRoot root;
    for (const char* help : {"--help", "-h"}) {
        const auto result = root.run({help});
        EXPECT_EQ(result.exit_code(), 0);
        EXPECT_EQ(result.out, "ct-agent [--launch]\nNotify the Corsanth service to start the Corsanth Hello agent.\n");
        EXPECT_EQ(result.err, "");
    }
    // Only the first element spells out its type. The list's element type is deduced from it, and
    // the bare braces after it then convert to that type.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--launch", "--launch"}, {""}, {"-x"}, {"--help", "--help"}}) {
        const auto result = root.run(args);
        EXPECT_EQ(result.exit_code(), 2) << ::testing::PrintToString(args);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "usage: ct-agent [--launch]\n");
    }
    EXPECT_FALSE(root.touched());
}

TEST(AgentCommandLine, RunAsRootLaunchModeRefusesAndServeModeEndsSilently) {
    // The child inherits this process's effective user, so the elevated case can only be reached
    // when the tests themselves run as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run the agent as an elevated user";
    const AgentRoot root;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--launch"}}) {
        const auto result = root.run(args);
        EXPECT_EQ(result.exit_code(), 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "ct-agent must run as the unelevated interactive user\n");
    }
    // Serve mode, whatever follows --serve: its own user checks end it with 0 and no output.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--serve"}, {"--serve", "--launch"}}) {
        const auto result = root.run(args);
        EXPECT_EQ(result.exit_code(), 0) << ::testing::PrintToString(args);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(root.touched());
}

TEST(AgentCommandLine, TestBuildRefusesToRunWithoutAStagedRoot) {
#if !CT_TEST_HOOKS
    GTEST_SKIP() << "only test builds check the root";
#else
    for (const char* root : {"", "/"}) {
        test::Environment env = test::base_environment();
        env["CORSANTH_ROOT"] = root;
        // Serve mode ends with 0 and no output when root runs it in a staged root. Code 1 with a
        // message here therefore shows that the root check comes before those quiet user checks.
        const auto result = test::run_program({kAgent, "--serve"}, env, std::chrono::seconds(20));
        EXPECT_EQ(result.exit_code(), 1);
        EXPECT_NE(result.err.find("refusing to run on a real install"), std::string::npos);
    }
    // Help touches nothing and needs no root.
    const auto help = test::run_program({kAgent, "--help"}, test::base_environment(), std::chrono::seconds(20));
    EXPECT_EQ(help.exit_code(), 0);
#endif
}

}  // namespace
}  // namespace ct::agent
