// Local sessions on the staged helper from start to end: the active-session count that root
// reads through the control command, and the helper's shutdown reaching a ready session.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;

const std::string kLifecycleAuth = R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1","client":"probe"})";

class SessionLifecycle : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
    }

    fs::path socket() const { return install_.helper_socket(); }

    // The test client's argument vector: as the owner, with one --send per line.
    std::vector<std::string> owner_client(const std::vector<std::string>& sends, const std::vector<std::string>& more = {}) const {
        std::vector<std::string> argv{build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(kOwner), "--socket",
                                      socket().string()};
        for (const auto& line : sends) {
            argv.push_back("--send");
            argv.push_back(line);
        }
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    }

    std::size_t session_end_lines() const {
        const std::vector<nlohmann::json> lines = audit();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [](const nlohmann::json& line) { return line.value("op", "") == "session-end"; }));
    }
};

TEST_F(SessionLifecycle, RootSeesEachOwnerConnectionUntilItEnds) {
    if (!start({"--marker"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    // Open before its handshake (a blank line is no first line): counted.
    ChildProcess waiting(owner_client({" "}, {"--timeout", "60"}), install_.environment());
    ASSERT_TRUE(eventually([&] { return sessions() == "{\"sessions\":1}\n"; }));
    waiting.send(SIGKILL);
    ASSERT_TRUE(waiting.wait_for(10s).has_value());
    EXPECT_TRUE(eventually([&] { return sessions() == "{\"sessions\":0}\n"; }));

    // Sessions that end with a protocol error are uncounted as well.
    EXPECT_EQ(run_program(owner_client({R"({"op":"nope"})"}), install_.environment()).out, "[closed]\n");
    EXPECT_EQ(run_program(owner_client({"\xff"}), install_.environment()).out, "[closed]\n");
    EXPECT_EQ(sessions(), "{\"sessions\":0}\n");

    helper_->send(SIGINT);
    const auto ended = helper_->wait_for(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(exited_with(*ended, 0)) << helper_->standard_error();
    const std::string err = helper_->standard_error();
    EXPECT_NE(err.find("corsanth-helper: session protocol error: Protocol error: handshake message is not valid JSON\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("corsanth-helper: session protocol error: Protocol error: invalid UTF-8\n"), std::string::npos) << err;
}

TEST_F(SessionLifecycle, InterruptEndsAReadySessionThatWaitsForARequest) {
    if (!start({"--marker", "--fake-agent"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    ASSERT_TRUE(init_vault());
    script("test-vault\n");
    ASSERT_TRUE(launch_agent());

    // Ready, then waiting for the next request until the helper closes the connection.
    ChildProcess client(owner_client({kLifecycleAuth}, {"--rest", "--timeout", "60"}), install_.environment());
    ASSERT_EQ(client.read_line(), R"({"protocol":4,"ready":true})");
    EXPECT_EQ(sessions(), "{\"sessions\":1}\n");

    const auto interrupted = std::chrono::steady_clock::now();
    helper_->send(SIGINT);
    const auto client_ended = client.wait_for(10s);
    ASSERT_TRUE(client_ended.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 5s);
    EXPECT_TRUE(exited_with(*client_ended, 0));
    EXPECT_EQ(client.standard_output(), "[rest 0] \n");

    const auto ended = helper_->wait_for(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(exited_with(*ended, 0)) << helper_->standard_error();
    // An orderly end: the session-end record, no protocol error.
    EXPECT_EQ(session_end_lines(), 1u);
    EXPECT_EQ(helper_->standard_error().find("session protocol error"), std::string::npos) << helper_->standard_error();
}

}  // namespace
}  // namespace ct::e2e
