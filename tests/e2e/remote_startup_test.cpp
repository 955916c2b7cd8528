// Remote start-up in the whole program: ct-cli setup-remote --software on a staged helper with
// the scripted agent makes the remote vault, identity, directory and approvals database and
// starts remote approval; a second set-up is refused; a restarted helper loads the same device
// on its own once the owner's agent is back, and the agent's next hello reply carries its id.
// With remote approval running and no device paired, the request of corsanth run's child to an
// HTTPS stub standing in for api.echo.test is refused unforwarded (RemoteApprovalRoad runs it
// with a paired device).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/time.hpp"
#include "ct-cli/cli_with_helper.hpp"
#include "ct-cli/program_runs.hpp"
#include "support/https_stub.hpp"
#include "support/process.hpp"
#include "support/staged_helper.hpp"
#include "support/test_ca.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kRemotePassphrase[] = "a remote recovery passphrase";
constexpr char kEchoSecret[] = "echo-secret-Hn4Wq9Zr2Tx6";

class RemoteStartupProgram : public StagedHelperTest {
  protected:
    // The helper reaches api.echo.test at the stub and trusts the stub's authority; the
    // credential vault opens through the scripted agent, which also confirms for the owner.
    void SetUp() override {
        stub_ = std::make_unique<HttpsStub>(ca_, std::vector<std::string>{"api.echo.test"});
        stub_->route("/echo", StubAnswer{200, {{"Content-Type", "application/json"}}, R"({"echo":"reached"})"});
        write_text(ca_file_.path() / "ca.pem", ca_.certificate_pem(), 0644);
        env_["CORSANTH_TEST_HTTP_CONNECT_TO"] = "api.echo.test:443:127.0.0.1:" + std::to_string(stub_->port());
        env_["CORSANTH_TEST_HTTP_CA"] = (ca_file_.path() / "ca.pem").string();
        serve_with_fake_agent([&] {
            script("test-vault\nconfirm yes\nauthenticate approve\n");
            return init_vault();
        });
    }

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

    // The owner's local session through ct-test-client: auth, then `requests` in order; what
    // the client printed.
    std::string owner_session(const std::vector<json>& requests) const {
        std::vector<std::string> argv = {build_bin_dir() + "/ct-test-client", "--as-uid", std::to_string(owner_),
                                         "--socket", install_.helper_socket().string(), "--send",
                                         R"({"op":"auth","purpose":"store it","cwd":"/","ppid":1,"session":"s1","client":"probe"})"};
        for (const json& request : requests) {
            argv.push_back("--send");
            argv.push_back(request.dump());
        }
        const ProgramResult ran = run_program(argv, env_);
        return ran.out + ran.err;
    }

    // The credential for api.echo.test, injected as a bearer header; what the session printed.
    std::string store_echo_credential() const {
        return owner_session(
            {json{{"id", 1}, {"op", "set"}, {"params", {{"type", "demo"}, {"name", "echo"}, {"value", kEchoSecret}, {"purpose", "store it"}}}},
             json{{"id", 2},
                  {"op", "httpConfigure"},
                  {"params",
                   {{"type", "demo"},
                    {"name", "echo"},
                    {"purpose", "store it"},
                    {"allowed_hosts", {"api.echo.test"}},
                    {"inject", {{"headers", {{"Authorization", "Bearer {{value}}"}}}}}}}}});
    }

    static mode_t mode_of(const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
    }

    TestCa ca_;
    TempDir ca_file_{"ct-ca", 0755};
    std::unique_ptr<HttpsStub> stub_;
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

// The session gateway's road in the whole program: the owner present at this computer confirms
// the run's gateway through the agent, and the child's request through that gateway goes to the
// approval pipeline of the run's session, which never asks at this computer.
class GatewayRemoteApprovalE2E : public RemoteStartupProgram {
  protected:
    // The owner's agent reports the owner present, as the agent in the owner's session does.
    std::string report_owner_present() const {
        std::vector<std::string> ids;
        EXPECT_TRUE(eventually([&] { return !(ids = announced()).empty(); }, 20s));
        const std::int64_t now = ct::base::unix_now_secs();
        const json update = {
            {"op", "remote.presence.update"},
            {"id", 1},
            {"params", {{"device_id", ids.empty() ? "" : ids[0]}, {"state", "present"}, {"since", now}, {"sent_at", now}}}};
        const ProgramResult sent = as_owner({install_.program("ct-agent").string(), "--send-helper", update.dump()});
        return sent.out + sent.err;
    }

    // The remote audit chain's entries of `op`, as mirrored in the remote vault's own log.
    std::vector<json> remote_entries(const std::string& op) const {
        std::vector<json> out;
        for (const json& line : json_lines(remote_dir() / "audit.log"))
            if (line.is_object() && line.value("op", "") == op)
                out.push_back(line);
        return out;
    }

    std::size_t authentications() const {
        std::size_t count = 0;
        for (const json& line : json_lines(fake_agent("requests")))
            if (line.is_object() && line.value("op", "") == "authenticate")
                ++count;
        return count;
    }
};

TEST_F(GatewayRemoteApprovalE2E, WithoutAPairedDeviceTheRunsRequestIsRefusedUnforwardedAndTheRefusalIsChained) {
    const std::string stored = store_echo_credential();
    ASSERT_EQ(stored.find("\"ok\":false"), std::string::npos) << stored;
    const auto setup = setup_remote({"acct-e2e", "--software"});
    ASSERT_EQ(setup.exit_code, 0) << setup.terminal;
    const std::string reported = report_owner_present();
    ASSERT_NE(reported.find("\"ok\":true"), std::string::npos) << reported;

    TempDir temporary("ct-run-tmp", 0777);
    env_["TMPDIR"] = temporary.path().string();
    const ProgramResult ran =
        as_owner({install_.program("ct-cli").string(), "run", "--inject", "demo/echo", "--", "/usr/bin/curl", "-sS",
                  "https://api.echo.test/echo"});
    // The gateway itself was confirmed at this computer, through the agent.
    const auto uses = remote_entries("use");
    ASSERT_EQ(uses.size(), 1u) << ran.err << ran.out;
    EXPECT_EQ(uses[0].value("approval_path", ""), "local") << uses[0];
    EXPECT_EQ(authentications(), 1u);
    // The child's request was not: nobody could approve it, so it never left.
    EXPECT_EQ(ran.exit_code(), 0) << ran.err << ran.out;
    EXPECT_NE(ran.out.find("corsanth_no_approver"), std::string::npos) << ran.out << ran.err;
    EXPECT_TRUE(stub_->requests().empty());
    const auto rejected = remote_entries("approval_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].value("reason", ""), "no_approver") << rejected[0];
    EXPECT_EQ(ran.out.find(kEchoSecret), std::string::npos);
    EXPECT_EQ(ran.err.find(kEchoSecret), std::string::npos);
}

// The owner's remote commands of the staged command line once remote approval runs with a
// software identity and no paired device.
class RemoteCommandsProgram : public RemoteStartupProgram {
  protected:
    ProgramResult owner_cli(const std::vector<std::string>& words) const {
        std::vector<std::string> argv = {build_bin_dir() + "/ct-test-loginuid", std::to_string(kOwner), "--",
                                         install_.program("ct-cli").string()};
        argv.insert(argv.end(), words.begin(), words.end());
        return run_program(argv, env_);
    }
};

TEST_F(RemoteCommandsProgram, WithASoftwareIdentity) {
    const auto setup = setup_remote({"acct-e2e", "--software", "--label", "build box"});
    ASSERT_EQ(setup.exit_code, 0) << setup.terminal;

    const ProgramResult status = owner_cli({"status"});
    EXPECT_EQ(status.exit_code(), 0) << status.err;
    EXPECT_NE(status.out.find("\nRelay: offline\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\nPaired devices: 1\n"), std::string::npos) << status.out;
    EXPECT_EQ(status.err, "");

    const ProgramResult approvals = owner_cli({"approvals"});
    EXPECT_EQ(approvals.exit_code(), 0) << approvals.err;
    EXPECT_EQ(approvals.out, "No pending approvals.\n");

    const ProgramResult as_json = owner_cli({"--json", "status"});
    EXPECT_EQ(as_json.exit_code(), 0) << as_json.err;
    const auto lines = output_lines(as_json.out);
    ASSERT_EQ(lines.size(), 1u) << as_json.out;
    const json line = json::parse(lines[0], nullptr, false);
    EXPECT_EQ(line.value("ok", false), true) << lines[0];
    ASSERT_TRUE(line.contains("result")) << lines[0];
    EXPECT_TRUE(line["result"].value("remote", json()).is_object()) << lines[0];

    const ProgramResult devices = owner_cli({"devices", "list"});
    EXPECT_EQ(devices.exit_code(), 0) << devices.err;
    // This device, by its id, label, platform and state.
    const std::string device_id = line["result"].value("remote", json::object()).value("device_id", "");
    EXPECT_FALSE(device_id.empty()) << lines[0];
    EXPECT_EQ(devices.out, device_id + "\tbuild box\tlinux\tpaired\n") << devices.out;

    // An id this helper never received: the helper's code, in the command line's own words.
    const ProgramResult approve = owner_cli({"approve", "01J0000000000000000000000A"});
    EXPECT_EQ(approve.exit_code(), 3) << approve.err;
    EXPECT_EQ(approve.out, "");
    EXPECT_EQ(approve.err, "corsanth: The executor or helper rejected the operation (not_waiting)\n");
}

}  // namespace
}  // namespace ct::e2e
