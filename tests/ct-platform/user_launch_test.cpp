// The user-process launcher and the agent launch on top of it: real children, dropped to
// an unprivileged uid, reporting what they got into a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ct-base/paths.hpp"
#include "ct-platform/os/accounts.hpp"
#include "ct-platform/os/login_session.hpp"
#include "ct-platform/os/user_process.hpp"
#include "ct-platform/protected_launch.hpp"
#include "ct-platform/sid.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the file has content (the child writes it last, in one go).
std::string wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::file_size(path, ec) > 0 && !ec)
            return read_file(path);
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

bool wait_ended(os::UserProcess& process, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (process.is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class UserLaunch : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to start a process as another user";
        ::chown(scratch_.path().c_str(), kNobody, kNobody);
    }
    fs::path out() const { return scratch_.path() / "out"; }
    os::UserLaunch shell(const std::string& script) const {
        os::UserLaunch launch;
        launch.program = "/bin/sh";
        launch.arguments = {"-c", script};
        launch.uid = kNobody;
        launch.gid = kNobody;
        launch.groups = {kNobody, 4242};
        launch.environment = {"A=1", "PATH=/usr/bin:/bin", "OUT=" + out().string()};
        launch.directory = "/usr";
        return launch;
    }
    ct::test::TempDir scratch_{"ct-launch", 0755};
};

std::string status_line(pid_t pid, const std::string& name) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":"))
            return line.substr(name.size() + 1);
    return {};
}

TEST_F(UserLaunch, ChildGetsExactlyTheIdentityEnvironmentAndDescriptorsPrepared) {
    // A descriptor without close-on-exec and an ignored signal must not reach the child.
    const int leak = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leak, 0);
    ::signal(SIGPIPE, SIG_IGN);
    os::UserLaunch launch = shell("");
    launch.program = "/bin/sleep";
    launch.arguments = {"60"};
    auto started = os::start_user_process(launch);
    ::close(leak);
    ::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(started) << started.error().message;
    // It has exec'd by now: the launcher returns only then.
    const pid_t pid = static_cast<pid_t>(started->pid());
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(fs::read_symlink(proc + "/exe"), fs::canonical("/bin/sleep"));
    EXPECT_EQ(status_line(pid, "Uid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(pid, "Gid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(pid, "Groups"), "\t4242 65534 ");
    EXPECT_EQ(status_line(pid, "SigIgn"), "\t0000000000000000");
    EXPECT_EQ(status_line(pid, "SigBlk"), "\t0000000000000000");
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/usr");
    std::string environ = read_file(proc + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    EXPECT_EQ(environ, "A=1\nPATH=/usr/bin:/bin\nOUT=" + out().string() + "\n");
    std::vector<std::string> fds;
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        fds.push_back(entry.path().filename().string());
        EXPECT_EQ(fs::read_symlink(entry.path()), "/dev/null") << entry.path();
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(UserLaunch, RunningStateTerminationAndLaunchFailures) {
    auto sleeper = os::start_user_process(shell("exec sleep 60"));
    ASSERT_TRUE(sleeper) << sleeper.error().message;
    const std::uint32_t pid = sleeper->pid();
    EXPECT_TRUE(sleeper->is_running());
    EXPECT_TRUE(sleeper->is_live(pid));
    EXPECT_FALSE(sleeper->is_live(pid + 1));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(wait_ended(*sleeper));
    // Once it is known to have ended (and been reaped) the answer stays.
    EXPECT_FALSE(sleeper->is_running());
    EXPECT_FALSE(sleeper->is_live(pid));
    sleeper->terminate();  // harmless after the end

    {
        auto held = os::start_user_process(shell("exec sleep 60"));
        ASSERT_TRUE(held);
        const pid_t held_pid = static_cast<pid_t>(held->pid());
        held->terminate();
        EXPECT_FALSE(held->is_running());
        EXPECT_NE(::kill(held_pid, 0), 0);  // reaped, so gone entirely
    }
    {
        pid_t released_pid = 0;
        {
            auto released = os::start_user_process(shell("exec sleep 60"));
            ASSERT_TRUE(released);
            released_pid = static_cast<pid_t>(released->pid());
        }
        EXPECT_NE(::kill(released_pid, 0), 0);  // releasing the record ends the process
    }

    os::UserLaunch missing = shell("true");
    missing.program = "/nonexistent/program";
    auto failed = os::start_user_process(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot start /nonexistent/program: execve: No such file or directory");

    os::UserLaunch no_dir = shell("true");
    no_dir.directory = "/nonexistent";
    failed = os::start_user_process(no_dir);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "cannot start /bin/sh: chdir: No such file or directory");

    os::UserLaunch relative = shell("true");
    relative.program = "sh";
    EXPECT_FALSE(os::start_user_process(relative));
}

TEST_F(UserLaunch, ChildDiesWithTheForkingThread) {
    std::optional<os::UserProcess> child;
    std::thread forker([&] {
        auto started = os::start_user_process(shell("exec sleep 60"));
        if (started)
            child.emplace(std::move(started).value());
    });
    forker.join();
    ASSERT_TRUE(child);
    EXPECT_TRUE(wait_ended(*child)) << "the child outlived the thread that started it";
}

TEST(ProtectedLaunch, RefusesOwnersItCannotRunAs) {
    const auto no_user = *convert_string_to_sid("S-1-5-18");
    auto r = protected_worker_launch(0, no_user, "/bin/true", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid owner SID");
    r = protected_worker_launch(0, sid_for_uid(0), "/bin/true", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "interactive workers require an unelevated user token; enable UAC");
    // No account has this uid (the tests' stranger).
    ASSERT_FALSE(*os::lookup_account_by_uid(65533));
    r = protected_worker_launch(0, sid_for_uid(65533), "/bin/true", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the vault owner (uid 65533) has no account");
}

TEST(ProtectedLaunch, RunsAsTheOwnerInTheInstallFolderWithARebuiltEnvironment) {
    if (const auto reason = ct::test::staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    ct::test::StagedRoot root;
    root.use_as_corsanth_root();
    ct::test::TempDir scratch("ct-launch", 0755);
    ::chown(scratch.path().c_str(), kNobody, kNobody);
    const fs::path out = scratch.path() / "env";
    ::setenv("CORSANTH_LANG", "zh", 1);
    ::setenv("CT_SHOULD_NOT_PASS", "1", 1);
    auto started = protected_worker_launch(
        0, sid_for_uid(kNobody), "/bin/sh",
        {"-c", "{ pwd; env | grep -v -E '^(PWD|SHLVL|_)=' | sort; } > " + out.string() + ".tmp; mv " + out.string() +
                   ".tmp " + out.string()});
    ::unsetenv("CORSANTH_LANG");
    ::unsetenv("CT_SHOULD_NOT_PASS");
    ASSERT_TRUE(started) << started.error().message;
    const auto account = *os::lookup_account_by_uid(kNobody);
    ASSERT_TRUE(account);
    std::string expected = ct::base::paths::bin_dir().string() + "\n";
    expected += "CORSANTH_LANG=zh\n";
    expected += "CORSANTH_ROOT=" + root.path().string() + "\n";
    expected += "HOME=" + account->home + "\n";
    expected += "LOGNAME=" + account->name + "\n";
    expected += "PATH=/usr/local/bin:/usr/bin:/bin\n";
    expected += "SHELL=" + account->shell + "\n";
    expected += "USER=" + account->name + "\n";
    EXPECT_EQ(wait_for_file(out), expected);
}

TEST(SessionEnvironment, OnlyWhatRootHeldSourcesProveForTheOwnersGraphicalSession) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    ct::test::TempDir run_user("ct-run-user", 0755);
    ct::test::TempDir home("ct-home", 0755);
    os::Account owner{kNobody, kNobody, home.path().string(), "nobody", "/bin/sh"};
    const fs::path runtime = run_user.path() / "65534";
    fs::create_directory(runtime);
    ::chown(runtime.c_str(), kNobody, kNobody);
    ::chmod(runtime.c_str(), 0700);
    auto bind_socket = [](const fs::path& path, uid_t uid) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ::lchown(path.c_str(), uid, uid);
    };
    bind_socket(runtime / "wayland-1", kNobody);
    bind_socket(runtime / "wayland-0", 0);  // not the owner's: skipped
    bind_socket(runtime / "bus", kNobody);
    ct::test::write_text(home.path() / ".Xauthority", "x", 0600);
    ::chown((home.path() / ".Xauthority").c_str(), kNobody, kNobody);

    const os::SessionFacts graphical{kNobody, "wayland", ":0"};
    const std::string rt = runtime.string();
    auto env = os::session_environment(graphical, owner, run_user.path());
    EXPECT_EQ(env, (std::vector<std::string>{"XDG_RUNTIME_DIR=" + rt, "DISPLAY=:0", "WAYLAND_DISPLAY=wayland-1",
                                             "DBUS_SESSION_BUS_ADDRESS=unix:path=" + rt + "/bus",
                                             "XAUTHORITY=" + (home.path() / ".Xauthority").string()}));

    // Another user's session, a text console, or no session: the runtime folder only.
    for (const auto& other : {std::optional<os::SessionFacts>(os::SessionFacts{1000, "x11", ":1"}),
                              std::optional<os::SessionFacts>(os::SessionFacts{kNobody, "tty", ""}),
                              std::optional<os::SessionFacts>()})
        EXPECT_EQ(os::session_environment(other, owner, run_user.path()),
                  std::vector<std::string>{"XDG_RUNTIME_DIR=" + rt});

    // A runtime folder open to others proves nothing, so nothing inside it is used either.
    ::chmod(runtime.c_str(), 0755);
    EXPECT_EQ(os::session_environment(graphical, owner, run_user.path()),
              (std::vector<std::string>{"DISPLAY=:0", "XAUTHORITY=" + (home.path() / ".Xauthority").string()}));
}

TEST(UserSid, UidOfLinuxUserSidsOnly) {
    EXPECT_EQ(uid_of_user_sid(sid_for_uid(1000)), 1000u);
    EXPECT_EQ(uid_of_user_sid(sid_for_uid(0)), 0u);
    EXPECT_FALSE(uid_of_user_sid(*convert_string_to_sid("S-1-5-18")));
    EXPECT_FALSE(uid_of_user_sid(*convert_string_to_sid("S-1-22-2-1000")));  // a group
    EXPECT_FALSE(uid_of_user_sid(*convert_string_to_sid("S-1-22-1-1000-1")));
    EXPECT_FALSE(uid_of_user_sid(*convert_string_to_sid("S-1-22-1-4294967295")));
    EXPECT_FALSE(uid_of_user_sid(std::vector<std::uint8_t>{1, 2, 0}));
}

}  // namespace
}  // namespace ct::platform
