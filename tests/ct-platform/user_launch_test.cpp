// The user-process launcher and the agent launch on top of it: real children, dropped to
// an unprivileged uid, reporting what they got into a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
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
#include "ct-platform/launch_thread.hpp"
#include "ct-platform/os/user_process.hpp"
#include "ct-platform/protected_launch.hpp"
#include "ct-platform/sid.hpp"
#include "ct-platform/worker_channel.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Serves as uid and as gid. Tests that look up the real account also need the system to have one
// for it.
constexpr uid_t kNobody = 65534;

// A file that cannot be opened gives an empty string and no error, which process_state() and
// status_line() use to recognise a process that is gone.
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
        // On failure file_size() returns the largest value of its type, which is above zero, so
        // the error code must be checked as well. A missing file therefore counts as not ready.
        if (fs::file_size(path, ec) > 0 && !ec)
            return read_file(path);
        std::this_thread::sleep_for(20ms);
    }
    // Running out of time looks like an empty file, so callers must check for an empty result
    // before they use the text.
    return {};
}

// Polls because the record offers a state and no wait here. False means that the process was still
// running when the limit had passed.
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
        // The child runs as kNobody and must create its output in this folder, which mode 0755
        // allows to the owner alone.
        ASSERT_EQ(::chown(scratch_.path().c_str(), kNobody, kNobody), 0);
    }
    fs::path out() const { return scratch_.path() / "out"; }
    // Prepares a launch without starting it, so a test can change one field, such as the program
    // or the folder, and keep the rest valid.
    os::UserLaunch shell(const std::string& script) const {
        os::UserLaunch launch;
        launch.program = "/bin/sh";
        launch.arguments = {"-c", script};
        launch.uid = kNobody;
        launch.gid = kNobody;
        // The second group is a number unlike the gid, so a test can tell whether the
        // supplementary list itself was applied.
        launch.groups = {kNobody, 4242};
        launch.environment = {"A=1", "PATH=/usr/bin:/bin", "OUT=" + out().string()};
        launch.directory = "/usr";
        return launch;
    }
    ct::test::TempDir scratch_{"ct-launch", 0755};
};

// Returns the text after the colon with its leading tab. For "Uid:\t65534" and the name "Uid" it
// drops four characters and leaves "\t65534", which is why the expected values start with a tab.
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
    // Runs sleep directly, since a shell in between could change the environment, descriptors or
    // signals before they are read from /proc.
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
    // The four columns are the real, effective, saved and file system ids. All must change: a
    // saved id of 0 would let the child become root again.
    EXPECT_EQ(status_line(pid, "Uid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(status_line(pid, "Gid"), "\t65534\t65534\t65534\t65534");
    // The kernel keeps the list sorted and prints a space after each entry, so 4242 comes first
    // although it was given second.
    EXPECT_EQ(status_line(pid, "Groups"), "\t4242 65534 ");
    // Ignored signals stay ignored across exec. Had SIGPIPE, number 13, been passed on, bit 12
    // would be set and the mask would end in 1000.
    EXPECT_EQ(status_line(pid, "SigIgn"), "\t0000000000000000");
    EXPECT_EQ(status_line(pid, "SigBlk"), "\t0000000000000000");
    // A session id equal to the pid means that the child leads a session of its own, and with it a
    // process group of its own.
    EXPECT_EQ(::getsid(pid), pid);
    EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/usr");
    std::string environ = read_file(proc + "/environ");
    // Entries in environ end in a null byte, the last one too, so after the replacement the
    // expected text also ends with a newline.
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    EXPECT_EQ(environ, "A=1\nPATH=/usr/bin:/bin\nOUT=" + out().string() + "\n");
    std::vector<std::string> fds;
    for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        fds.push_back(entry.path().filename().string());
        EXPECT_EQ(fs::read_symlink(entry.path()), "/dev/null") << entry.path();
    }
    // The order of directory entries is unspecified, so the names are sorted before the exact
    // comparison.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(UserLaunch, RunningStateTerminationAndLaunchFailures) {
    // With exec the shell is replaced by sleep, so the recorded pid is that of the sleeping
    // program and a signal to it leaves no other process behind.
    auto sleeper = os::start_user_process(shell("exec sleep 60"));
    ASSERT_TRUE(sleeper) << sleeper.error().message;
    const std::uint32_t pid = sleeper->pid();
    EXPECT_TRUE(sleeper->is_running());
    EXPECT_TRUE(sleeper->is_live(pid));
    // A pid is live just when it is the one this record holds, whatever other process may have the
    // next number.
    EXPECT_FALSE(sleeper->is_live(pid + 1));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(wait_ended(*sleeper));
    // Once it is known to have ended the answer stays.
    EXPECT_FALSE(sleeper->is_running());
    EXPECT_FALSE(sleeper->is_live(pid));
    sleeper->terminate();  // harmless after the end

    {
        auto held = os::start_user_process(shell("exec sleep 60"));
        ASSERT_TRUE(held);
        const pid_t held_pid = static_cast<pid_t>(held->pid());
        held->terminate();
        EXPECT_FALSE(held->is_running());
        // Signal 0 delivers nothing and tests whether the pid exists. It would still succeed for a
        // zombie, so a failure shows that terminate() also reaped the child.
        EXPECT_NE(::kill(held_pid, 0), 0);  // reaped, so gone entirely
    }
    {
        pid_t released_pid = 0;
        {
            auto released = os::start_user_process(shell("exec sleep 60"));
            ASSERT_TRUE(released);
            // Kept outside the block, because the record is destroyed at its end and the pid is
            // needed afterwards.
            released_pid = static_cast<pid_t>(released->pid());
        }
        EXPECT_NE(::kill(released_pid, 0), 0);  // releasing the record ends the process
    }

    os::UserLaunch missing = shell("true");
    missing.program = "/nonexistent/program";
    auto failed = os::start_user_process(missing);
    ASSERT_FALSE(failed);
    // The failure arises in the child at exec, yet it comes back to the caller with the failed
    // step and the system's text.
    EXPECT_EQ(failed.error().message, "cannot start /nonexistent/program: execve: No such file or directory");

    os::UserLaunch no_dir = shell("true");
    no_dir.directory = "/nonexistent";
    failed = os::start_user_process(no_dir);
    ASSERT_FALSE(failed);
    // The message names the program from the request and then the step that failed, so a bad
    // folder is not mistaken for a missing program.
    EXPECT_EQ(failed.error().message, "cannot start /bin/sh: chdir: No such file or directory");

    os::UserLaunch relative = shell("true");
    // The launch environment has a PATH that contains sh, but the program is not searched for
    // there: a bare name is refused.
    relative.program = "sh";
    EXPECT_FALSE(os::start_user_process(relative));
}

// The state letter of /proc/<pid>/stat; 0 when the process is gone.
char process_state(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain one, so the last closing
    // parenthesis is the marker. In "812 (sh) Z 1" it is at index 7 and the state letter at index
    // 9.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

bool has_children() {
    siginfo_t info{};
    // WNOHANG makes the call succeed at once even if no child has ended, and WNOWAIT leaves an
    // ended child to be reaped later. It fails when there is no child at all, so 0 means that one
    // exists.
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST_F(UserLaunch, AnEndedProgramStaysUnreapedUntilReleaseWhichEndsItsWholeGroup) {
    // Protected from exec: unreadable from outside, as the installed programs are.
    auto started = os::start_user_process(shell("exit 3"));
    ASSERT_TRUE(started) << started.error().message;
    const pid_t pid = static_cast<pid_t>(started->pid());
    EXPECT_TRUE(wait_ended(*started));
    // The record reports the end without reaping. As long as the zombie holds the pid, the system
    // cannot give the number to another process, so a later signal to the group cannot hit a
    // stranger.
    EXPECT_EQ(process_state(pid), 'Z');  // its pid, and its group id, stay taken
    started->terminate();
    EXPECT_EQ(process_state(pid), 0);
    EXPECT_FALSE(has_children());

    // What the program started in its group ends with the record.
    auto leader = os::start_user_process(shell("sleep 600 & echo $! > \"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT\"; wait"));
    ASSERT_TRUE(leader) << leader.error().message;
    // The script writes the pid to a temporary name and renames it, so the file that appears here
    // already holds the full number.
    const std::string child_text = wait_for_file(out());
    ASSERT_FALSE(child_text.empty());
    const pid_t child = std::stoi(child_text);
    // A shell running a script has no job control, so its background child stays in the leader's
    // process group, which is what the release signals.
    EXPECT_EQ(::getpgid(child), static_cast<pid_t>(leader->pid()));
    // Read before the record is moved from, since the moved-from object can no longer be relied on
    // for it.
    const pid_t leader_pid = static_cast<pid_t>(leader->pid());
    { auto released = std::move(*leader); }
    EXPECT_EQ(process_state(leader_pid), 0);
    // The orphaned child is reaped by whoever adopts it; it no longer runs either way.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The release reaps the leader but not its orphan, whose new parent does that in its own time.
    // Both a zombie and a vanished entry therefore end the wait.
    while (process_state(child) != 0 && process_state(child) != 'Z' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const char state = process_state(child);
    EXPECT_TRUE(state == 0 || state == 'Z') << state;

    // A program that cannot be started leaves nothing behind.
    os::UserLaunch missing = shell("true");
    missing.program = "/nonexistent/program";
    EXPECT_FALSE(os::start_user_process(missing));
    // Even a failed exec has used a forked child, so this shows that the launcher reaps it before
    // it returns the error.
    EXPECT_FALSE(has_children());
}

// One io_context thread, as a runtime that callers of the launch thread run on.
struct SmallRuntime {
    asio::io_context context;
    std::thread thread;
    template <typename F>
    void run(F&& spawn) {
        // Work is queued before the thread starts, because run() returns at once on a context with
        // nothing to do.
        spawn(context);
        thread = std::thread([this] { context.run(); });
    }
    // Joins before the members are destroyed, so the context is never taken away from a thread
    // still in run(). The wait lasts until the work runs out or the context is stopped.
    ~SmallRuntime() {
        if (thread.joinable())
            thread.join();
    }
};

// Runs `job` on the launch thread from a runtime of its own and waits for its answer; true
// when it answered.
bool launch_and_wait(LaunchThread& launcher, const LaunchThread::Launch& job) {
    // A plain bool is enough: the runtime thread writes it and this thread reads it after the
    // join, which orders the two.
    bool answered = false;
    SmallRuntime runtime;
    runtime.run([&](asio::io_context& context) {
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                (void)co_await launcher.run(job);
                // Set for a failed launch as well; what matters is that the launch thread came
                // back with an answer.
                answered = true;
            },
            asio::detached);
    });
    // The join has to come before the return statement. The result is copied before the destructor
    // of the runtime runs, so relying on that join could return a stale false.
    if (runtime.thread.joinable())
        runtime.thread.join();
    return answered;
}

TEST_F(UserLaunch, TheLaunchThreadOutlivesItsCallersAndReleasesWhatNobodyWaitsFor) {
    LaunchThread launcher;
    // A caller whose task ends (and whose runtime thread ends): the program stays.
    std::optional<ProtectedProcess> kept;
    {
        SmallRuntime runtime;
        runtime.run([&](asio::io_context& context) {
            asio::co_spawn(
                context,
                [&]() -> asio::awaitable<void> {
                    // The job runs on the launch thread while this coroutine is suspended, so the
                    // process is started by a thread that outlives the small runtime.
                    const LaunchThread::Launch job = [this]() -> ct::base::Result<ProtectedProcess> {
                        CT_ASSIGN_OR_RETURN(auto process, os::start_user_process(shell("exec sleep 60")));
                        return ProtectedProcess(std::move(process), 5, "tty");
                    };
                    auto launched = co_await launcher.run(job);
                    if (launched)
                        kept.emplace(std::move(*launched));
                },
                asio::detached);
        });
    }
    // The runtime's destructor has joined its thread by now, so the coroutine has finished and the
    // value can be read without a lock.
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session_type(), "tty");
    // A death signal tied to the caller's thread would have arrived by now.
    for (int i = 0; i < 10; ++i) {
        // Ten checks 30 ms apart watch the program for about 300 ms after its caller's thread has
        // ended.
        EXPECT_TRUE(kept->is_running());
        std::this_thread::sleep_for(30ms);
    }
    kept.reset();

    // A caller that gives up before its launch is done: the program is released as soon as
    // it has started.
    std::promise<void> go;
    // A plain future cannot be copied into the job's capture, while a shared one can and gives
    // every copy the same gate.
    std::shared_future<void> gate = go.get_future().share();
    // Written on the launch thread and read on the test thread, hence atomic. The value 0 means
    // that the job has not got as far as starting a program.
    std::atomic<pid_t> started_pid{0};
    std::optional<std::string> caller_saw;
    {
        SmallRuntime runtime;
        runtime.run([&](asio::io_context& context) {
            asio::co_spawn(
                context,
                [&]() -> asio::awaitable<void> {
                    const LaunchThread::Launch job = [this, gate, &started_pid]() -> ct::base::Result<ProtectedProcess> {
                        // Holds the launch back until the caller has given up, so the outcome does
                        // not depend on how fast a process starts.
                        gate.wait();
                        CT_ASSIGN_OR_RETURN(auto process, os::start_user_process(shell("exec sleep 60")));
                        started_pid = static_cast<pid_t>(process.pid());
                        return ProtectedProcess(std::move(process), 5, "tty");
                    };
                    asio::steady_timer limit(co_await asio::this_coro::executor, 50ms);
                    // Waits for whichever finishes first and cancels the other: index 0 is the
                    // launch and index 1 the timer. The gate is still shut during the 50 ms, so
                    // the timer has to win, and the gate opens after that.
                    auto first = co_await (launcher.run(job) || limit.async_wait(asio::use_awaitable));
                    caller_saw = first.index() == 0 ? "launched" : "time-out";
                    go.set_value();
                },
                asio::detached);
        });
    }
    ASSERT_TRUE(caller_saw);
    EXPECT_EQ(*caller_saw, "time-out");
    // Launches run in order, each done with before the next: once a later one has answered,
    // the abandoned one has ended and let go of its program.
    EXPECT_TRUE(launch_and_wait(launcher, [] { return ct::base::Result<ProtectedProcess>(ct::base::Error::other("none")); }));
    // Without this check the next one could pass for nothing: there is no /proc/0, so
    // process_state(0) is also 0, and a job that never ran would look like a released one.
    EXPECT_NE(started_pid.load(), 0);
    EXPECT_EQ(process_state(started_pid), 0) << "the abandoned launch was not released";

    // A caller whose runtime is stopped and destroyed while its launch still waits on the
    // thread (as a service's runtime is at its stop): the launch touches nothing of that
    // runtime when it ends, and its program is released.
    std::promise<void> open;
    std::shared_future<void> held = open.get_future().share();
    // Cleared so that the pid of the previous part cannot satisfy the check for a started program
    // below.
    started_pid = 0;
    std::atomic<bool> waiting{false};
    {
        SmallRuntime runtime;
        runtime.run([&](asio::io_context& context) {
            asio::co_spawn(
                context,
                [&]() -> asio::awaitable<void> {
                    const LaunchThread::Launch job = [this, held, &started_pid]() -> ct::base::Result<ProtectedProcess> {
                        held.wait();
                        CT_ASSIGN_OR_RETURN(auto process, os::start_user_process(shell("exec sleep 60")));
                        started_pid = static_cast<pid_t>(process.pid());
                        return ProtectedProcess(std::move(process), 5, "tty");
                    };
                    // Raised just before the launch is requested. stop() does not interrupt a
                    // handler already in progress, so the coroutine still goes on into run() if
                    // the test thread is quicker.
                    waiting = true;
                    (void)co_await launcher.run(job);
                    ADD_FAILURE() << "the launch answered a stopped runtime";
                },
                asio::detached);
        });
        while (!waiting)
            std::this_thread::sleep_for(5ms);
        // After the stop, the end of the block joins the thread and destroys the context together
        // with the suspended coroutine.
        runtime.context.stop();
    }
    // Opened after the block, so the job starts its program when the runtime that asked for it no
    // longer exists.
    open.set_value();
    EXPECT_TRUE(launch_and_wait(launcher, [] { return ct::base::Result<ProtectedProcess>(ct::base::Error::other("none")); }));
    EXPECT_NE(started_pid.load(), 0);
    EXPECT_EQ(process_state(started_pid), 0) << "the launch of a destroyed runtime was not released";
}

// The record is still held here, so nothing releases the program; the end of its starting thread
// alone ends it. A program that must outlive its caller therefore has to be started from a
// longer-lived thread.
TEST_F(UserLaunch, ChildDiesWithTheForkingThread) {
    std::optional<os::UserProcess> child;
    std::thread forker([&] {
        auto started = os::start_user_process(shell("exec sleep 60"));
        // A failed launch leaves the optional empty, and the assertion after the join reports it
        // on the test thread.
        if (started)
            child.emplace(std::move(started).value());
    });
    forker.join();
    ASSERT_TRUE(child);
    EXPECT_TRUE(wait_ended(*child)) << "the child outlived the thread that started it";
}

// Sources that answer as told and count what was read.
struct FakeSources {
    std::optional<os::SessionFacts> session;
    std::optional<os::Account> account;
    std::string marker = "0123456789abcdef0123456789abcdef";
    // Mutable because sources() is const and the callbacks it hands out still have to count.
    mutable int reads = 0;

    // The callbacks keep a pointer to this object, so it must outlive the returned sources. With
    // the default folder the locale files and the runtime folder do not exist, which keeps the
    // machine's own settings out of the plan.
    LaunchSources sources(const fs::path& scratch = "/nonexistent") const {
        LaunchSources out;
        out.session_facts = [this](std::uint32_t) {
            ++reads;
            return session;
        };
        out.account = [this](uid_t) -> ct::base::Result<std::optional<os::Account>> {
            ++reads;
            return account;
        };
        out.marker = [this]() -> ct::base::Result<std::string> {
            ++reads;
            return marker;
        };
        out.locale_file = scratch / "locale";
        out.locale_conf = scratch / "locale.conf";
        out.run_user = scratch / "run-user";
        return out;
    }
};

// Makes a plan and starts nothing, so "launched" means just that every check passed.
std::string plan_error(std::uint32_t session, const SidBytes& owner, std::optional<uid_t> login_uid,
                       const FakeSources& fake) {
    auto plan = plan_protected_launch(session, owner, login_uid, fake.sources());
    return plan ? std::string("launched") : plan.error().message;
}

// Rows may carry a later fault besides the one they are about. The session 0 row also has a bad
// SID, no account and the marker "x", yet the session message must come first, which pins down the
// order.
TEST(ProtectedLaunch, RefusesInTheOrderOfItsChecks) {
    const os::Account nobody{kNobody, kNobody, "/nonexistent", "nobody", "/usr/sbin/nologin"};
    const os::Account root{0, 0, "/root", "root", "/bin/sh"};
    const SidBytes owner = sid_for_uid(kNobody);
    const auto not_a_user = *convert_string_to_sid("S-1-5-18");
    struct Case {
        const char* what;
        std::uint32_t session;
        SidBytes owner;
        std::optional<os::SessionFacts> session_facts;
        // Stands in for the session's user when the session facts are missing. With both present
        // the facts decide: uid 1000 here does not spoil a session that belongs to the owner.
        std::optional<uid_t> login_uid;
        std::optional<os::Account> account;
        std::string marker;
        std::string expected;
    };
    // Mixed case on purpose: both cases of hexadecimal digits are accepted, while a length of 31
    // or a "g" is not.
    const std::string good_marker = "0123456789ABCDEF0123456789abcdef";
    const std::vector<Case> cases{
        {"session 0", 0, not_a_user, os::SessionFacts{1000, "x11", ":0"}, 0u, std::nullopt, "x",
         "agent needs an interactive session"},
        {"not a user SID", 7, not_a_user, os::SessionFacts{kNobody, "x11", ":0"}, std::nullopt, nobody, good_marker,
         "invalid owner SID"},
        {"a group SID", 7, *convert_string_to_sid("S-1-22-2-65534"), std::nullopt, kNobody, nobody, good_marker,
         "invalid owner SID"},
        {"short marker", 7, owner, os::SessionFacts{kNobody, "x11", ":0"}, std::nullopt, nobody, good_marker.substr(1),
         "invalid worker marker"},
        {"marker not hexadecimal", 7, owner, os::SessionFacts{kNobody, "x11", ":0"}, std::nullopt, nobody,
         "0123456789abcdef0123456789abcdeg", "invalid worker marker"},
        {"another user's session", 7, owner, os::SessionFacts{1000, "x11", ":0"}, kNobody, nobody, good_marker,
         "interactive token is not the vault owner"},
        {"root's session, owner not root", 7, owner, os::SessionFacts{0, "tty", ""}, std::nullopt, nobody, good_marker,
         "interactive token is not the vault owner"},
        {"root owner in root's session", 7, sid_for_uid(0), os::SessionFacts{0, "tty", ""}, std::nullopt, root,
         good_marker, "interactive workers require an unelevated user token; enable UAC"},
        {"unknown session: the requester's login uid", 7, owner, std::nullopt, 1000u, nobody, good_marker,
         "interactive token is not the vault owner"},
        {"unknown session without a requester", 7, owner, std::nullopt, std::nullopt, nobody, good_marker,
         "no user is logged on in session 7"},
        {"owner without an account", 7, sid_for_uid(65533), std::nullopt, 65533u, std::nullopt, good_marker,
         "the vault owner (uid 65533) has no account"},
        {"logind's user wins over the login uid", 7, owner, os::SessionFacts{kNobody, "tty", ""}, 1000u, nobody,
         good_marker, "launched"},
        {"unknown session of the requester", 7, owner, std::nullopt, kNobody, nobody, good_marker, "launched"},
    };
    for (const Case& c : cases) {
        // A new object for each row starts the read counter at 0, so the count below belongs to
        // this row alone.
        FakeSources fake{c.session_facts, c.account, c.marker};
        EXPECT_EQ(plan_error(c.session, c.owner, c.login_uid, fake), c.expected) << c.what;
        if (c.session == 0) {
            EXPECT_EQ(fake.reads, 0) << "session 0 is refused before anything is read";
        }
    }
}

TEST(ProtectedLaunch, WorkerChannelNamesAndTheirLaunch) {
    const std::string prefix = "\\\\.\\pipe\\corsanth-mcp-worker-";
    const std::string digits = "0123456789abcdefABCDEF0123456789";
    EXPECT_TRUE(is_worker_channel_name(prefix + digits));
    // 29 characters of prefix and 32 digits make 61.
    EXPECT_EQ((prefix + digits).size(), 61u);
    EXPECT_FALSE(is_worker_channel_name(prefix + digits.substr(1)));
    EXPECT_FALSE(is_worker_channel_name(prefix + digits + "0"));
    EXPECT_FALSE(is_worker_channel_name(prefix + digits.substr(1) + "g"));
    // The length is right and the digits are valid; a changed separator alone must be enough to
    // refuse the name.
    EXPECT_FALSE(is_worker_channel_name("\\\\.\\pipe\\corsanth-mcp-workerX" + digits));
    // The name is checked first; an accepted one meets the launcher's own checks (session 0).
    const FakeSources fake;
    // Session 0 keeps this free of real processes: a valid name gets as far as the session check
    // and is refused there, and a bad one is refused earlier with its own message.
    for (const auto& [name, expected] : std::vector<std::pair<std::string, std::string>>{
             {prefix + digits, "agent needs an interactive session"},
             {prefix + digits.substr(1), "invalid MCP worker channel"},
             {prefix + digits + "A", "invalid MCP worker channel"}}) {
        auto launched = launch_mcp_worker(0, sid_for_uid(kNobody), name, std::nullopt, fake.sources());
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().message, expected) << name;
    }
    const auto marker = new_worker_marker();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->size(), 32u);
    EXPECT_EQ(marker->find_first_not_of("0123456789abcdef"), std::string::npos);
    // A marker must differ from launch to launch, so two calls in a row may not agree.
    EXPECT_NE(*marker, *new_worker_marker());
}

TEST(ProtectedLaunch, RunsAsTheOwnerInTheInstallFolderWithARebuiltEnvironment) {
    if (const auto reason = ct::test::staging_unavailable_reason())
        GTEST_SKIP() << *reason;
    ct::test::StagedRoot root;
    root.use_as_corsanth_root();
    ct::test::TempDir scratch("ct-launch", 0755);
    ASSERT_EQ(::chown(scratch.path().c_str(), kNobody, kNobody), 0);
    const fs::path out = scratch.path() / "env";
    ::setenv("CORSANTH_LANG", "zh", 1);
    ::setenv("CT_SHOULD_NOT_PASS", "1", 1);
    // Starts from the real sources and replaces those that would make the result depend on the
    // machine's login sessions or locale files. The account still comes from the system.
    LaunchSources sources = LaunchSources::system();
    sources.session_facts = [](std::uint32_t) { return std::optional<os::SessionFacts>(); };
    sources.locale_file = scratch.path() / "no-locale";
    sources.locale_conf = scratch.path() / "no-locale";
    // With no session facts the requester's login uid has to match the owner. The script leaves
    // out PWD, SHLVL and _, which the shell sets itself, sorts the rest for a stable order, and
    // renames the finished file into place.
    auto started = protected_worker_launch(
        42, sid_for_uid(kNobody), "/bin/sh",
        {"-c", "{ pwd; env | grep -v -E '^(PWD|SHLVL|_)=' | sort; } > " + out.string() + ".tmp; mv " + out.string() +
                   ".tmp " + out.string()},
        kNobody, sources);
    ::unsetenv("CORSANTH_LANG");
    ::unsetenv("CT_SHOULD_NOT_PASS");
    // The variables set for this test are removed before this point, because a failed assertion
    // returns at once and would leave them to later tests.
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(started->session_id(), 42u);
    EXPECT_EQ(started->session_type(), "");
    const auto account = *os::lookup_account_by_uid(kNobody);
    ASSERT_TRUE(account);
    // The first line is the output of pwd: the program must start in the install's bin folder, not
    // in the folder of the test.
    std::string expected = ct::base::paths::bin_dir().string() + "\n";
    // CORSANTH_LANG is taken over from the requester, while CT_SHOULD_NOT_PASS must be absent: the
    // environment is built from a list and not copied.
    expected += "CORSANTH_LANG=zh\n";
    expected += "CORSANTH_ROOT=" + root.path().string() + "\n";
    expected += "HOME=" + account->home + "\n";
    expected += "LANG=C.UTF-8\n";  // no locale file sets one: the dialogs still need UTF-8
    expected += "LOGNAME=" + account->name + "\n";
    expected += "PATH=/usr/local/bin:/usr/bin:/bin\n";
    expected += "SHELL=" + account->shell + "\n";
    expected += "USER=" + account->name + "\n";
    // The id is known from the request, but the session facts are missing, so there is no
    // XDG_SESSION_TYPE next to it.
    expected += "XDG_SESSION_ID=42\n";
    EXPECT_EQ(wait_for_file(out), expected);
}

TEST(SessionEnvironment, OnlyWhatRootHeldSourcesProveForTheOwnersGraphicalSession) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    ct::test::TempDir run_user("ct-run-user", 0755);
    ct::test::TempDir home("ct-home", 0755);
    os::Account owner{kNobody, kNobody, home.path().string(), "nobody", "/bin/sh"};
    // The runtime folder is found by the uid in decimal below the given base, so its name must
    // match kNobody.
    const fs::path runtime = run_user.path() / "65534";
    fs::create_directory(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
    ::chmod(runtime.c_str(), 0700);
    // The socket file stays on disk after the descriptor is closed, so its kind and owner can be
    // examined without anyone listening.
    auto bind_socket = [](const fs::path& path, uid_t uid) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure is zeroed and one byte is left out of the copy, so the path stays
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
    };
    bind_socket(runtime / "wayland-1", kNobody);
    bind_socket(runtime / "wayland-0", 0);  // not the owner's: skipped
    bind_socket(runtime / "bus", kNobody);
    // The owner's own file with mode 0600, which makes it usable as the X authority file.
    ct::test::write_text(home.path() / ".Xauthority", "x", 0600);
    ASSERT_EQ(::chown((home.path() / ".Xauthority").c_str(), kNobody, kNobody), 0);

    const os::SessionFacts graphical{kNobody, "wayland", ":0"};
    const std::string rt = runtime.string();
    auto env = os::session_environment(graphical, owner, run_user.path());
    // The comparison includes the order of the entries, so a reordering in the function shows up
    // here as a failure.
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
    // What comes from the runtime folder disappears: the folder itself, the Wayland socket and the
    // bus. DISPLAY comes from the session facts and XAUTHORITY from the home folder, so both stay.
    EXPECT_EQ(os::session_environment(graphical, owner, run_user.path()),
              (std::vector<std::string>{"DISPLAY=:0", "XAUTHORITY=" + (home.path() / ".Xauthority").string()}));
}

TEST(SessionEnvironment, ExactlyTheListWithTheSessionAndNothingOfTheRequester) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    ct::test::TempDir scratch("ct-env", 0755);
    ct::test::TempDir home("ct-home", 0755);
    const os::Account owner{kNobody, kNobody, home.path().string(), "nobody", ""};
    // Must be the folder that FakeSources::sources() derives from the scratch path, "run-user",
    // followed by the uid.
    const fs::path runtime = scratch.path() / "run-user" / "65534";
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
    ::chmod(runtime.c_str(), 0700);
    ct::test::write_text(home.path() / ".Xauthority", "x", 0600);
    ASSERT_EQ(::chown((home.path() / ".Xauthority").c_str(), kNobody, kNobody), 0);
    // Two assignments in different styles: the later one wins, and its "export" and quotes are
    // removed, so the plan gets LANG=C.utf8 and not C.UTF-8.
    ct::test::write_text(scratch.path() / "locale", "# set by the installer\nLANG=C.UTF-8\nexport LANG=\"C.utf8\"\n", 0644);
    ::setenv("DISPLAY", ":77", 1);
    ::setenv("LD_PRELOAD", "/tmp/evil.so", 1);
    ::setenv("CORSANTH_LANG", "en", 1);
    ::unsetenv("CORSANTH_ROOT");

    const std::string rt = "XDG_RUNTIME_DIR=" + runtime.string();
    const std::string xauth = "XAUTHORITY=" + (home.path() / ".Xauthority").string();
    // The account has an empty shell field, and the plan fills in /bin/sh. The DISPLAY and
    // LD_PRELOAD set above appear in no expected list.
    const std::vector<std::string> base{"HOME=" + owner.home, "USER=nobody", "LOGNAME=nobody", "SHELL=/bin/sh",
                                        "PATH=/usr/local/bin:/usr/bin:/bin", rt};
    // Puts the parts in the order of the plan: the base, the display entries, the session entries
    // and then the two language entries. The arguments hold just what differs between the cases.
    auto with = [&](std::vector<std::string> middle, std::vector<std::string> tail) {
        std::vector<std::string> all = base;
        all.insert(all.end(), middle.begin(), middle.end());
        all.insert(all.end(), tail.begin(), tail.end());
        all.push_back("LANG=C.utf8");
        all.push_back("CORSANTH_LANG=en");
        return all;
    };
    struct Case {
        const char* what;
        std::optional<os::SessionFacts> session;
        std::optional<uid_t> login_uid;
        std::vector<std::string> expected;
    };
    // No Wayland socket exists in the runtime folder, so the wayland row expects no
    // WAYLAND_DISPLAY, and its empty display gives no DISPLAY. The console and the unknown session
    // also lose XAUTHORITY.
    const std::vector<Case> cases{
        {"the owner's x11 session", os::SessionFacts{kNobody, "x11", ":0"}, std::nullopt,
         with({"DISPLAY=:0", xauth}, {"XDG_SESSION_ID=9", "XDG_SESSION_TYPE=x11"})},
        {"the owner's wayland session", os::SessionFacts{kNobody, "wayland", ""}, std::nullopt,
         with({xauth}, {"XDG_SESSION_ID=9", "XDG_SESSION_TYPE=wayland"})},
        {"the owner's text console", os::SessionFacts{kNobody, "tty", ""}, std::nullopt,
         with({}, {"XDG_SESSION_ID=9", "XDG_SESSION_TYPE=tty"})},
        {"a session logind does not know", std::nullopt, kNobody, with({}, {"XDG_SESSION_ID=9"})},
    };
    for (const Case& c : cases) {
        // The marker is left at its valid default, so the plan can succeed and its environment can
        // be compared.
        FakeSources fake{c.session, owner};
        auto plan = plan_protected_launch(9, sid_for_uid(kNobody), c.login_uid, fake.sources(scratch.path()));
        ASSERT_TRUE(plan) << c.what << ": " << plan.error().message;
        EXPECT_EQ(plan->environment, c.expected) << c.what;
        // Facts that are missing give an empty type, not a guessed one.
        EXPECT_EQ(plan->session_type, c.session ? c.session->type : "") << c.what;
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("CORSANTH_LANG");

    // A locale file anyone may write, or a value that is not a locale name, sets nothing.
    ::chmod((scratch.path() / "locale").c_str(), 0666);
    // The content is the same that gave C.utf8 above, so the mode 0666 is the reason that nothing
    // is returned.
    EXPECT_FALSE(system_locale(scratch.path() / "locale"));
    // Here the mode is fine and the value is at fault: the characters of a shell substitution are
    // not part of a locale name.
    ct::test::write_text(scratch.path() / "locale2", "LANG=$(reboot)\n", 0644);
    EXPECT_FALSE(system_locale(scratch.path() / "locale2"));
    EXPECT_FALSE(system_locale(scratch.path() / "missing"));
}

// A user SID has the form S-1-22-1-<uid>, so uid 1000 is S-1-22-1-1000. An optional result keeps
// root's uid 0 apart from "not a user SID".
TEST(UserSid, UidOfLinuxUserSidsOnly) {
    EXPECT_EQ(uid_of_user_sid(sid_for_uid(1000)), 1000u);
    EXPECT_EQ(uid_of_user_sid(sid_for_uid(0)), 0u);
    EXPECT_FALSE(uid_of_user_sid(*convert_string_to_sid("S-1-5-18")));
    EXPECT_FALSE(uid_of_user_sid(*convert_string_to_sid("S-1-22-2-1000")));  // a group
    // The prefix and the uid are right, but one more part follows, so the whole form has to match
    // and not just its beginning.
    EXPECT_FALSE(uid_of_user_sid(*convert_string_to_sid("S-1-22-1-1000-1")));
    // 4294967295 is the uid type's -1, which calls such as chown take as "leave unchanged", so it
    // cannot stand for a user.
    EXPECT_FALSE(uid_of_user_sid(*convert_string_to_sid("S-1-22-1-4294967295")));
    // Three bytes are shorter than the eight-byte head of a SID, so the length must be checked
    // before any field is read.
    EXPECT_FALSE(uid_of_user_sid(std::vector<std::uint8_t>{1, 2, 0}));
}

}  // namespace
}  // namespace ct::platform
