// Remote start-up in the whole program: ct-cli setup-remote --software on a staged helper with
// the scripted agent makes the remote vault, identity, directory and approvals database and
// starts remote approval; a second set-up is refused; a restarted helper loads the same device
// on its own once the owner's agent is back, and the agent's next hello reply carries its id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-cli/cli_with_helper.hpp"
#include "ct-cli/program_runs.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kRemotePassphrase[] = "a remote recovery passphrase";

class RemoteStartupProgram : public StagedHelperTest {
  protected:
    void SetUp() override { serve_with_fake_agent(); }

    // setup-remote from the owner's login, the recovery passphrase typed twice.
    ct::cli::testing::TerminalRun setup_remote(const std::vector<std::string>& words) const {
        std::vector<std::string> argv = {build_bin_dir() + "/ct-test-loginuid", std::to_string(kOwner), "--",
                                         install_.program("ct-cli").string(), "setup-remote"};
        argv.insert(argv.end(), words.begin(), words.end());
        return ct::cli::testing::run_on_terminal(
            argv, env_,
            {{ct::cli::testing::kIntroduction, std::string(kRemotePassphrase) + "\r"},
             {ct::cli::testing::kConfirm, std::string(kRemotePassphrase) + "\r"}});
    }

    fs::path remote_dir() const { return install_.data_dir() / "remote"; }

    // The device ids the helper announced to the owner's agent, in order.
    std::vector<std::string> announced() const {
        std::vector<std::string> ids;
        for (const json& line : json_lines(fake_agent("requests"))) {
            if (line.is_object() && line.value("op", "") == "remote_identity")
                ids.push_back(line.value("device_id", ""));
        }
        return ids;
    }

    // The remote vault's own audit lines of finished bootstraps.
    std::vector<json> bootstrap_lines() const {
        std::vector<json> out;
        for (const json& line : json_lines(remote_dir() / "audit.log")) {
            if (line.is_object() && line.value("op", "") == "remote_bootstrap")
                out.push_back(line);
        }
        return out;
    }

    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }
};

TEST_F(RemoteStartupProgram, ASoftwareSetUpStartsRemoteApprovalOnceAndARestartedHelperLoadsIt) {
    const auto first = setup_remote({"acct-e2e", "--software", "--label", "build box"});
    ASSERT_EQ(first.exit_code, 0) << first.terminal;
    EXPECT_EQ(first.out, "Remote approval initialized. Pair an approval device with corsanth pair.\n");
    EXPECT_EQ(first.terminal.find(kRemotePassphrase), std::string::npos);

    // The remote state, root's alone.
    for (const char* name : {"vault.enc", "approvals.sqlite3"})
        EXPECT_TRUE(fs::exists(remote_dir() / name)) << name;
    EXPECT_EQ(mode_of(remote_dir()), 0700u);
    EXPECT_EQ(mode_of(remote_dir() / "vault.enc"), 0600u);
    const auto bootstraps = bootstrap_lines();
    ASSERT_EQ(bootstraps.size(), 1u);
    EXPECT_EQ(bootstraps[0]["ok"], true);

    // The running helper told the owner's agent who it now is.
    ASSERT_TRUE(eventually([&] { return announced().size() == 1; }, 20s));
    const std::string device_id = announced()[0];
    EXPECT_EQ(device_id.size(), 26u) << device_id;
    for (const json& line : json_lines(fake_agent("requests")))
        EXPECT_EQ(line.dump().find(kRemotePassphrase), std::string::npos);

    const auto again = setup_remote({"acct-e2e", "--software"});
    EXPECT_EQ(again.exit_code, 1) << again.terminal;
    EXPECT_NE(again.terminal.find("corsanth: remote_already_initialized"), std::string::npos) << again.terminal;
    EXPECT_EQ(bootstrap_lines().size(), 1u);

    // A restart: nothing in the helper's memory, the remote vault on disk. The owner's agent
    // coming back starts remote approval over the same device.
    helper_->send(SIGTERM);
    ASSERT_TRUE(helper_->wait_for(20s).has_value()) << "the helper did not stop";
    ASSERT_TRUE(start_helper());
    ASSERT_TRUE(launch_agent());
    ASSERT_TRUE(eventually([&] { return announced().size() == 2; }, 20s));
    EXPECT_EQ(announced()[1], device_id);
    EXPECT_EQ(bootstrap_lines().size(), 2u);

    // The agent's next hello is answered with that device id.
    const std::string serving = read_file(fake_agent("serve.pid"));
    ASSERT_FALSE(serving.empty());
    ASSERT_EQ(::kill(std::stoi(serving), SIGKILL), 0);
    ASSERT_TRUE(launch_agent());
    const json reply = json::parse(read_file(fake_agent("hello-reply")), nullptr, false);
    EXPECT_EQ(reply.value("ok", false), true) << reply;
    EXPECT_EQ(reply.value("device_id", ""), device_id) << reply;

    const auto after_restart = setup_remote({"acct-e2e", "--software"});
    EXPECT_NE(after_restart.terminal.find("corsanth: remote_already_initialized"), std::string::npos)
        << after_restart.terminal;
}

TEST_F(RemoteStartupProgram, RefusedBootstrapParametersLeaveNothingOnDisk) {
    const auto long_label = setup_remote({"acct-e2e", "--software", "--label", std::string(101, 'l')});
    EXPECT_EQ(long_label.exit_code, 1) << long_label.terminal;
    EXPECT_NE(long_label.terminal.find("corsanth: invalid_bootstrap"), std::string::npos) << long_label.terminal;
    const auto long_account = setup_remote({std::string(301, 'a'), "--software"});
    EXPECT_NE(long_account.terminal.find("corsanth: invalid_bootstrap"), std::string::npos) << long_account.terminal;
    EXPECT_FALSE(fs::exists(remote_dir() / "vault.enc"));
    EXPECT_FALSE(fs::exists(remote_dir() / "approvals.sqlite3"));
    EXPECT_TRUE(announced().empty());

    // Still free for a good set-up.
    const auto good = setup_remote({"acct-e2e", "--software"});
    EXPECT_EQ(good.exit_code, 0) << good.terminal;
}

}  // namespace
}  // namespace ct::e2e
