// The MCP launch broker as a whole: the staged helper with the worker stub as bin/ct-mcp, a
// launcher of the owner from an audit session, the worker the helper starts through the
// protected launcher, the relay, the refusals and the teardown.
#include <gtest/gtest.h>
#include <acl/libacl.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/staged_helper.hpp"

namespace ct::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLaunch = R"({"op":"mcp-launch","protocol":1,"context":{"cwd":"/w","ttl_minutes":60,"lang":"en"}})";
const std::string kReady = R"({"context":{"cwd":"/w","grant_mode":null,"lang":"en","ttl_minutes":60},"ok":true})";
const std::string kFailed = R"({"ok":false,"reason":"worker-launch-failed"})";
constexpr std::string_view kLogPrefix = "corsanth-helper: MCP worker: ";

std::string acl_text(const fs::path& path) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (!acl)
        return "";
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string out = text ? text : "";
    ::acl_free(text);
    ::acl_free(acl);
    return out;
}

class McpBroker : public StagedHelperTest {
  protected:
    void SetUp() override {
        if (auto reason = staged_helper_unavailable_reason(true))
            GTEST_SKIP() << *reason;
    }

    // Stages with `options` (and the stub) and starts the helper.
    void serve(std::vector<std::string> options = {"--marker"}) {
        options.push_back("--fake-mcp");
        if (!start(options))
            GTEST_SKIP() << "cannot unset the login uid here";
    }

    fs::path stub(std::string_view file) const { return install_.path() / "fake-mcp" / file; }
    void script(const std::string& text) const { write_text(stub("script"), text, 0644); }

    // The launcher: the test client as the owner inside an audit session (`login_uid`
    // "unset": none), sending each line and printing each reply. `env` replaces the
    // install's environment.
    std::vector<std::string> launcher_argv(const std::vector<std::string>& sends, const std::vector<std::string>& extra = {},
                                           const std::string& login_uid = "") const {
        std::vector<std::string> argv{build_bin_dir() + "/ct-test-loginuid", login_uid.empty() ? std::to_string(kOwner) : login_uid,
                                      "--",
                                      build_bin_dir() + "/ct-test-client",
                                      "--as-uid",
                                      std::to_string(kOwner),
                                      "--socket",
                                      (install_.run_dir() / "corsanth-mcp").string()};
        for (const auto& line : sends) {
            argv.push_back("--send");
            argv.push_back(line);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
    ProgramResult launch(const std::vector<std::string>& sends, const std::string& login_uid = "") const {
        return run_program(launcher_argv(sends, {}, login_uid), env_);
    }

    // A launch that stays open: its first reply line is read, the relay stays up until the
    // process is killed.
    std::unique_ptr<ChildProcess> open_launch() const {
        auto child = std::make_unique<ChildProcess>(launcher_argv({kLaunch}, {"--rest", "--timeout", "30"}), env_);
        return child;
    }

    std::vector<fs::path> worker_sockets() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(install_.run_dir()))
            if (entry.path().filename().string().starts_with("corsanth-mcp-worker-"))
                found.push_back(entry.path());
        return found;
    }

    // Stops the helper (the console's interrupt raises its stop signal) and returns its
    // broker lines (without the prefix).
    std::vector<std::string> stop_and_read_log() {
        helper_->send(SIGINT);
        EXPECT_TRUE(helper_->wait_for(30s)) << "the helper did not stop";
        std::vector<std::string> lines;
        helper_err_ = helper_->standard_error();
        std::istringstream err(helper_err_);
        for (std::string line; std::getline(err, line);)
            if (line.starts_with(kLogPrefix))
                lines.push_back(line.substr(kLogPrefix.size()));
        return lines;
    }

    std::string helper_err_;

    bool cleanup_ran() const {
        return eventually([&] { return read_file(stub("cleanup.log")).find("cleanup-stale") != std::string::npos; }, 10s);
    }
};

TEST_F(McpBroker, LaunchRelaysBothWaysWithTheLaunchersSessionOnly) {
    serve();
    // The launcher's own environment names a display; the worker must not get it.
    Environment launcher_env = env_;
    launcher_env["DISPLAY"] = ":77";
    std::vector<std::string> argv = launcher_argv({kLaunch + "\nearly", "late", "x"});
    // A shell between the two prints the session the launcher runs in.
    const auto client = std::find(argv.begin(), argv.end(), build_bin_dir() + "/ct-test-client");
    argv.insert(client, {"/bin/sh", "-c", R"(cat /proc/self/sessionid; echo; exec "$0" "$@")"});
    const ProgramResult launched = run_program(argv, launcher_env);
    std::istringstream out(launched.out);
    std::string session, started, first, second;
    std::getline(out, session);
    std::getline(out, started);
    std::getline(out, first);
    std::getline(out, second);
    ASSERT_EQ(started, R"({"ok":true})") << launched.out << launched.err;
    // Bytes sent right behind the Launch line reach the worker after its hello exchange.
    EXPECT_EQ(first, "early");
    EXPECT_EQ(second, "late");
    EXPECT_EQ(read_file(stub("ready")), kReady + "\n");

    const std::string log = read_file(stub("launch.log"));
    EXPECT_NE(log.find("env XDG_SESSION_ID=" + session + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("env DISPLAY="), std::string::npos) << log;
    EXPECT_EQ(log.find(":77"), std::string::npos) << log;
    EXPECT_TRUE(cleanup_ran());
    EXPECT_TRUE(eventually([&] { return worker_sockets().empty(); }, 5s));
    // The launcher leaves once it has read "late", while the echo of "x" may still be on its
    // way back: the relay then meets a closed launcher, as a broken pipe or, when the launcher
    // closed with bytes unread, a reset. That end is the only line allowed.
    const std::vector<std::string> logged = stop_and_read_log();
    EXPECT_TRUE(logged.empty() || logged == std::vector<std::string>{"Broken pipe"} ||
                logged == std::vector<std::string>{"Connection reset by peer"})
        << ::testing::PrintToString(logged);
}

TEST_F(McpBroker, WorkerSocketIsTheOwnersWhileTheLaunchRunsAndGoesAfter) {
    serve();
    auto launcher = open_launch();
    ASSERT_EQ(launcher->read_line(20s), R"({"ok":true})");
    const auto sockets = worker_sockets();
    ASSERT_EQ(sockets.size(), 1U);
    const ProgramResult listed = run_program({"/bin/ls", "-l", sockets[0].string()});
    EXPECT_TRUE(listed.out.starts_with("srw-rw----+")) << listed.out;
    EXPECT_NE(listed.out.find(" root root "), std::string::npos) << listed.out;
    EXPECT_NE(acl_text(sockets[0]).find("user:" + std::to_string(kOwner) + ":rw-"), std::string::npos)
        << acl_text(sockets[0]);
    launcher.reset();  // the launcher goes: the relay ends
    EXPECT_TRUE(eventually([&] { return worker_sockets().empty(); }, 10s));
    EXPECT_TRUE(cleanup_ran());
}

TEST_F(McpBroker, FailedLaunchesGetTheFailureReplyAndOneLogLine) {
    serve();
    // Nothing sent: the failure reply after five seconds.
    const auto begun = std::chrono::steady_clock::now();
    const ProgramResult silent = run_program(launcher_argv({}, {"--rest", "--timeout", "20"}), env_);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 5s);
    std::string hex;
    for (unsigned char c : kFailed + "\n") {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    EXPECT_NE(silent.out.find(hex), std::string::npos) << silent.out;

    // No audit session: session 0.
    EXPECT_EQ(launch({kLaunch}, "unset").out, kFailed + "\n");
    // A worker that ends before it connects, and one with the wrong hello.
    script("exit-before-connect\n");
    EXPECT_EQ(launch({kLaunch}).out, kFailed + "\n");
    script("bad-hello\n");
    EXPECT_EQ(launch({kLaunch}).out, kFailed + "\n");
    script("");
    EXPECT_EQ(stop_and_read_log(),
              (std::vector<std::string>{"worker hello timed out", "agent needs an interactive session",
                                        "MCP worker exited before connecting", "invalid MCP worker hello/context"}));
}

TEST_F(McpBroker, OtherClientsOfTheWorkerSocketAreDroppedSilently) {
    serve();
    // A process of the same program and user as the worker, but not the worker, connects
    // first.
    script("connect-twice\n");
    const ProgramResult launched = launch({kLaunch, "ping"});
    EXPECT_EQ(launched.out, R"({"ok":true})" "\nping\n") << launched.err;
    EXPECT_EQ(read_file(stub("intruder")), "dropped\n");
    EXPECT_EQ(stop_and_read_log(), std::vector<std::string>{});
}

TEST_F(McpBroker, StopDuringTheRelayEndsQuietlyAndStillCleansUp) {
    serve();
    auto launcher = open_launch();
    ASSERT_EQ(launcher->read_line(20s), R"({"ok":true})");
    EXPECT_EQ(stop_and_read_log(), std::vector<std::string>{});
    EXPECT_TRUE(cleanup_ran()) << "[" << helper_err_ << "]";
    EXPECT_TRUE(launcher->wait_for(10s)) << "the launcher's connection was closed";
}

TEST_F(McpBroker, ProgramTrustAndPermits) {
    serve();
    // 32 launches hold every permit; the 33rd is closed without a reply.
    // One process of the owner opens them and keeps them while it sleeps.
    const fs::path mcp_socket = install_.run_dir() / "corsanth-mcp";
    auto held = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sleep", "20"}, env_, [&] {
        if (!drop_to(kOwner, kOwner))
            return false;
        for (int i = 0; i < 32; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, mcp_socket.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return false;
        }
        return true;
    });
    EXPECT_TRUE(eventually([&] { return launch({"{}"}).out == "[closed]\n"; }, 4s));
    held.reset();

    // A group-writable or linked ct-mcp is not trusted.
    const fs::path program = install_.program("ct-mcp");
    ASSERT_TRUE(eventually([&] { return launch({"{}"}).out == kFailed + "\n"; }, 10s)) << "permits came back";
    ASSERT_EQ(::chmod(program.c_str(), 0731), 0);
    EXPECT_EQ(launch({kLaunch}).out, kFailed + "\n");
    ASSERT_EQ(::chmod(program.c_str(), 0711), 0);
    const fs::path real = install_.path() / "opt/corsanth/ct-mcp.real";
    fs::rename(program, real);
    fs::create_symlink(real, program);
    EXPECT_EQ(launch({kLaunch}).out, kFailed + "\n");
    const auto log = stop_and_read_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "MCP worker is not trusted"), 2) << ::testing::PrintToString(log);
}

TEST_F(McpBroker, SignedWorkerNeedsNoMarkerAndUnsignedNeedsOne) {
    serve({});
    EXPECT_EQ(launch({kLaunch}).out, kFailed + "\n");
    EXPECT_EQ(stop_and_read_log(), std::vector<std::string>{"MCP worker is not trusted"});
    helper_.reset();
    if (!start({"--sign", "--fake-mcp"}))
        GTEST_SKIP() << "cannot unset the login uid here";
    EXPECT_EQ(launch({kLaunch, "signed"}).out, R"({"ok":true})" "\nsigned\n");
}

TEST_F(McpBroker, LeftoverWorkerSocketsAreRemovedWhenTheListenerStarts) {
    ASSERT_TRUE(install_.stage({"--owner-uid", std::to_string(kOwner), "--marker", "--fake-mcp"}));
    const fs::path stale = install_.run_dir() / "corsanth-mcp-worker-00112233445566778899aabbccddeeff";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ASSERT_TRUE(fs::exists(stale));
    if (!start_helper())
        GTEST_SKIP() << "cannot unset the login uid here";
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
}

}  // namespace
}  // namespace ct::test
