#include "ct-platform/os/user_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace ct::platform::os {
using ct::base::Error;
using ct::base::Result;
using ct::base::UniqueFd;

namespace {

#ifndef P_PIDFD
constexpr idtype_t kPidfdId = static_cast<idtype_t>(3);
#else
constexpr idtype_t kPidfdId = P_PIDFD;
#endif

// What the child reports before it gives up: the step that failed and its errno.
enum class Step : int {
    signals = 1,
    setsid,
    setgroups,
    setresgid,
    setresuid,
    deathsig,
    parent,
    stdio,
    close,
    chdir,
    no_new_privs,
    exec
};

std::string_view step_name(Step step) {
    switch (step) {
        case Step::signals: return "signals";
        case Step::setsid: return "setsid";
        case Step::setgroups: return "setgroups";
        case Step::setresgid: return "setresgid";
        case Step::setresuid: return "setresuid";
        case Step::deathsig: return "prctl";
        case Step::parent: return "parent";
        case Step::stdio: return "dup2";
        case Step::close: return "close_range";
        case Step::chdir: return "chdir";
        case Step::no_new_privs: return "no_new_privs";
        case Step::exec: return "execve";
    }
    return "start";
}

struct ChildReport {
    int step = 0;
    int error = 0;
};

// Only async-signal-safe calls from here on: the child of a multi-threaded process.
[[noreturn]] void fail_in_child(int report_fd, Step step, int error) {
    const ChildReport report{static_cast<int>(step), error};
    (void)!::write(report_fd, &report, sizeof report);
    ::_exit(127);
}

[[noreturn]] void run_child(const UserLaunch& launch, pid_t parent, int null_fd, int error_fd, int report_fd,
                            char* const* argv, char* const* envp) {
    // Ignored signals stay ignored across exec (the helper ignores SIGPIPE); the mask too.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo)
        if (signo != SIGKILL && signo != SIGSTOP)
            (void)::sigaction(signo, &dfl, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0)
        fail_in_child(report_fd, Step::signals, errno);
    if (::setsid() < 0)
        fail_in_child(report_fd, Step::setsid, errno);
    if (::setgroups(launch.groups.size(), launch.groups.data()) != 0)
        fail_in_child(report_fd, Step::setgroups, errno);
    if (::setresgid(launch.gid, launch.gid, launch.gid) != 0)
        fail_in_child(report_fd, Step::setresgid, errno);
    if (::setresuid(launch.uid, launch.uid, launch.uid) != 0)
        fail_in_child(report_fd, Step::setresuid, errno);
    // A uid change clears the death signal, so it is set afterwards; the parent may have
    // died before it was set.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail_in_child(report_fd, Step::deathsig, errno);
    if (::getppid() != parent)
        fail_in_child(report_fd, Step::parent, ESRCH);
    for (int fd = 0; fd <= 2; ++fd)
        if (::dup2(fd == 2 && error_fd >= 0 ? error_fd : null_fd, fd) < 0)
            fail_in_child(report_fd, Step::stdio, errno);
    // Everything else goes, except the report pipe, which closes itself on exec.
    if (report_fd > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u) != 0)
        fail_in_child(report_fd, Step::close, errno);
    if (::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u) != 0)
        fail_in_child(report_fd, Step::close, errno);
    if (::chdir(launch.directory.c_str()) != 0)
        fail_in_child(report_fd, Step::chdir, errno);
    // Files and sockets the program makes are its user's alone, and nothing it runs can gain
    // privileges (set-id programs, file capabilities).
    (void)::umask(077);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        fail_in_child(report_fd, Step::no_new_privs, errno);
    ::execve(launch.program.c_str(), argv, envp);
    fail_in_child(report_fd, Step::exec, errno);
}

// A close-on-exec descriptor numbered 3 or higher, so that dup2 onto 0..2 never meets it.
Result<UniqueFd> above_stdio(int fd, const char* what) {
    UniqueFd original(fd);
    if (!original)
        return Error::from_errno(std::string("cannot open ") + what);
    if (fd > 2)
        return original;
    UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!moved)
        return Error::from_errno(std::string("cannot open ") + what);
    return moved;
}

void reap(int pidfd) noexcept {
    siginfo_t info;
    for (;;) {
        std::memset(&info, 0, sizeof info);
        if (::waitid(kPidfdId, static_cast<id_t>(pidfd), &info, WEXITED) == 0 || errno != EINTR)
            return;
    }
}

}  // namespace

UserProcess::UserProcess(UserProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      ended_(std::exchange(other.ended_, false)),
      reaped_(std::exchange(other.reaped_, false)) {}

UserProcess& UserProcess::operator=(UserProcess&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = std::exchange(other.pid_, 0);
        pidfd_ = std::move(other.pidfd_);
        ended_ = std::exchange(other.ended_, false);
        reaped_ = std::exchange(other.reaped_, false);
    }
    return *this;
}

bool UserProcess::is_running() {
    if (!pidfd_ || ended_)
        return false;
    // WNOWAIT: an ended process stays unreaped until release, so that its pid and its
    // process group id cannot be given to anyone else before the group is killed.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(kPidfdId, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        ended_ = true;  // any error counts as not running
        return false;
    }
    if (info.si_pid == 0)
        return true;
    ended_ = true;
    return false;
}

bool UserProcess::is_live(std::uint32_t pid) { return pidfd_ && pid == pid_ && is_running(); }

void UserProcess::kill_unreaped() noexcept {
    if (pidfd_ && !reaped_)
        (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0u);
}

void UserProcess::terminate() noexcept {
    if (!pidfd_)
        return;
    if (!reaped_) {
        // The child leads its own process group (setsid), and the group id stays its own
        // while the leader is unreaped: what the program started in its group ends with it.
        (void)::kill(-static_cast<pid_t>(pid_), SIGKILL);
        (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0u);
        reap(pidfd_.get());
        ended_ = reaped_ = true;
    }
    pidfd_.reset();
}

Result<UserProcess> start_user_process(const UserLaunch& launch) {
    const std::string program = launch.program.string();
    auto failed = [&](Error error) {
        error.message = "cannot start " + program + ": " + error.message;
        return error;
    };
    if (!launch.program.is_absolute())
        return failed(Error::invalid("not an absolute path"));

    // Argument and environment vectors live in the parent's memory, which the child sees.
    std::vector<std::string> args;
    args.reserve(launch.arguments.size() + 1);
    args.push_back(program);
    args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = launch.environment;
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    auto null_fd = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC), "/dev/null");
    if (!null_fd)
        return failed(std::move(null_fd).error());
    // The caller keeps its descriptor; the child gets a copy above 0..2.
    UniqueFd error_copy;
    if (launch.error_output >= 0) {
        error_copy = UniqueFd(::fcntl(launch.error_output, F_DUPFD_CLOEXEC, 3));
        if (!error_copy)
            return failed(Error::from_errno("cannot pass the log descriptor"));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return failed(Error::from_errno("pipe"));
    UniqueFd report_read(pipe_fds[0]);
    auto report_write = above_stdio(pipe_fds[1], "a pipe");
    if (!report_write)
        return failed(std::move(report_write).error());

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return failed(Error::from_errno("fork"));
    if (pid == 0)
        run_child(launch, parent, null_fd->get(), error_copy ? error_copy.get() : -1, report_write->get(), argv.data(),
                  envp.data());

    report_write->reset();
    // The child is ours and unreaped, so its pid cannot be reused before the pidfd exists.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
    const int pidfd_errno = pidfd ? 0 : errno;
    ChildReport report;
    ssize_t got;
    do {
        got = ::read(report_read.get(), &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    if (got == 0 && pidfd)
        return UserProcess(static_cast<std::uint32_t>(pid), std::move(pidfd));

    // The child failed before exec (or the pidfd could not be opened): end and reap it.
    if (pidfd) {
        UserProcess child(static_cast<std::uint32_t>(pid), std::move(pidfd));
        child.terminate();
    } else {
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (got == static_cast<ssize_t>(sizeof report))
        return failed(Error::os(report.error, std::string(step_name(static_cast<Step>(report.step))) + ": " +
                                                  ct::base::errno_text(report.error)));
    if (pidfd_errno != 0)
        return failed(Error::os(pidfd_errno, "pidfd_open: " + ct::base::errno_text(pidfd_errno)));
    return failed(Error::other("the child ended without a report"));
}

Result<std::vector<gid_t>> user_groups(const std::string& user_name, gid_t gid) {
    int count = 16;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    for (int attempt = 0; attempt < 8; ++attempt) {
        int n = count;
        if (::getgrouplist(user_name.c_str(), gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<std::size_t>(n));
            return groups;
        }
        if (n <= count)
            n = count * 2;
        count = n;
        groups.resize(static_cast<std::size_t>(count));
    }
    return Error::other("cannot read the groups of " + user_name);
}

}  // namespace ct::platform::os
