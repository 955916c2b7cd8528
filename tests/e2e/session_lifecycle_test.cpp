// Local sessions on the staged helper from start to end: the active-session count that root
// reads through the control command, and the helper's shutdown reaching a ready session.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/acl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/staged_root.hpp"

namespace ct::e2e {
namespace {
namespace fs = std::filesystem;
using namespace ct::test;
using namespace std::chrono_literals;

constexpr uid_t kOwner = 65534;
const std::string kAuth = R"({"op":"auth","purpose":"deploy","cwd":"/","ppid":1,"session":"s1","client":"probe"})";

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Why the helper's sockets cannot carry POSIX access lists under /tmp here, or nothing.
std::optional<std::string> acl_unsupported_reason() {
    TempDir dir("ct-acl");
    const fs::path file = dir.path() / "probe";
    write_text(file, "", 0600);
    acl_t acl = ::acl_from_text("u::rw-,u:65534:rw-,g::---,m::rw-,o::---");
    const int rc = ::acl_set_file(file.c_str(), ACL_TYPE_ACCESS, acl);
    ::acl_free(acl);
    if (rc == 0)
        return std::nullopt;
    return std::string("the file system of /tmp takes no POSIX access lists");
}

class SessionLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        if (auto reason = acl_unsupported_reason())
            GTEST_SKIP() << *reason;
    }

    fs::path socket() const { return install_.helper_socket(); }
    fs::path fake_agent(const char* file) const { return install_.path() / "fake-agent" / file; }

    // Stages and starts the helper; false where the login uid cannot be unset.
    bool start(const std::vector<std::string>& options) {
        std::vector<std::string> all{"--owner-uid", std::to_string(kOwner)};
        all.insert(all.end(), options.begin(), options.end());
        if (!install_.stage(all))
            return false;
        helper_ = std::make_unique<ChildProcess>(install_.helper_command({"--console"}), install_.environment());
        const bool up = eventually([&] { return !helper_->running() || sessions() == "{\"sessions\":0}\n"; });
        if (auto ended = helper_->wait_for(0ms)) {
            if (exited_with(*ended, kLoginUidUnavailable))
                return false;
            ADD_FAILURE() << "the helper ended: " << helper_->standard_error();
            return false;
        }
        EXPECT_TRUE(up);
        return up;
    }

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

    // The control command's answer, asked as root.
    std::string sessions() const {
        return run_program({build_bin_dir() + "/ct-test-client", "--socket", socket().string(), "--send",
                            R"({"op":"control","command":"sessions"})"},
                           install_.environment())
            .out;
    }

    std::size_t session_end_lines() const {
        std::istringstream in(read_file(install_.data_dir() / "audit.log"));
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += nlohmann::json::parse(line).value("op", "") == "session-end";
        return n;
    }

    StagedInstall install_;
    std::unique_ptr<ChildProcess> helper_;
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
    const ProgramResult init = run_program(
        {build_bin_dir() + "/ct-test-vault", "init", install_.data_dir().string(), "--passphrase", "a long test passphrase"});
    ASSERT_EQ(init.exit_code(), 0) << init.err;
    std::ofstream(fake_agent("script")) << "test-vault\n";
    const ProgramResult launched =
        run_program({"/usr/bin/setpriv", "--reuid=" + std::to_string(kOwner), "--regid=" + std::to_string(kOwner),
                     "--clear-groups", install_.program("ct-agent").string(), "--launch"},
                    install_.environment());
    ASSERT_EQ(launched.out, "{\"ok\":true}\n");
    ASSERT_TRUE(eventually([&] { return read_file(fake_agent("hello-reply")) == "{\"ok\":true}\n"; }));

    // Ready, then waiting for the next request until the helper closes the connection.
    ChildProcess client(owner_client({kAuth}, {"--rest", "--timeout", "60"}), install_.environment());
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
