/*
 * Starts a child with fork and execve, learns through a close-on-exec pipe whether the exec
 * worked, and then follows the child through a pidfd. The exit status is kept in status_ once the
 * child is reaped, which also tells the destructor that nothing is left to kill. RunSignals and
 * its SIGTERM handler share two file-level atomics: start names the child through set_child right
 * after the fork, and from then on the handler can reach it.
 */
#include "ct-cli/os/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-base/unique_fd.hpp"

namespace ct::cli::os {

namespace asio = boost::asio;
using base::Error;

namespace {

Error cannot_run() { return Error::other("Cannot run the child process"); }

// 0 means no child. It must never reach kill, where pid 0 would signal the whole process group.
std::atomic<pid_t> g_forward_to{0};
// A SIGTERM not passed on yet: one that came before the child's pid was known is passed on
// as soon as it is. Whoever takes the flag sends the signal, so it goes exactly once.
std::atomic<bool> g_term_pending{false};

void forward_term(int) {
    // The handler may interrupt code that has yet to read errno, so kill must not change it.
    const int saved = errno;
    // The flag is set before the pid is read, while set_child stores the pid before it takes the
    // flag. Whichever side comes second sees the other's write, so no signal is lost between them.
    g_term_pending.store(true);
    if (const pid_t pid = g_forward_to.load(); pid > 0 && g_term_pending.exchange(false))
        ::kill(pid, SIGTERM);
    errno = saved;
}

bool executable_file(const std::string& path) {
    struct stat info {};
    // Directories can pass the X_OK test as well, hence the check for a regular file.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void reset_signals_for_exec() noexcept {
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    ::sigemptyset(&plain.sa_mask);
    // Ignored dispositions survive exec; handlers do not, but reset them all the same.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::sigaction(sig, &plain, nullptr);
    // The blocked mask survives exec too. It is cleared after the handlers are gone, so a signal
    // released here meets its default action and not a handler of the parent.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// Only async-signal-safe calls: the parent may have other threads.
[[noreturn]] void exec_child(const char* program, char* const* argv, char* const* envp, pid_t parent,
                             int report_fd) {
    reset_signals_for_exec();
    int error = 0;
    // A parent that died before prctl took effect would never trigger the death signal; the
    // changed parent pid reveals that. The descriptors from 3 up are marked close-on-exec and not
    // closed, so report_fd can still carry an error.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        error = ESRCH;
    else if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        error = errno;
    else {
        ::execve(program, argv, envp);
        // Reached only when execve failed, as a successful one does not return.
        error = errno;
    }
    (void)!::write(report_fd, &error, sizeof error);
    ::_exit(127);
}

int exit_status(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED)
        return info.si_status & 0xFF;
    // si_status holds the signal number here: SIGKILL, 9, gives 137.
    return 128 + info.si_status;
}

}  // namespace

std::optional<std::string> find_program(const std::string& word) {
    if (word.empty())
        return std::nullopt;
    // Returned unchecked; if it cannot be run, the exec fails and start reports that.
    if (word.find('/') != std::string::npos)
        return word;
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "/usr/local/bin:/bin:/usr/bin";
    for (std::size_t start = 0;;) {
        const std::size_t end = dirs.find(':', start);
        std::string dir(dirs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // An empty entry means the current directory: "/a::/b" searches /a, then ".", then /b.
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + word;
        if (executable_file(candidate))
            return candidate;
        if (end == std::string_view::npos)
            return std::nullopt;
        start = end + 1;
    }
}

base::Result<ChildProcess> ChildProcess::start(const asio::any_io_executor& executor,
                                               const std::vector<std::string>& command,
                                               const std::vector<base::SecretString>& environment,
                                               RunSignals* signals) {
    if (command.empty())
        return cannot_run();
    const auto program = find_program(command.front());
    if (!program)
        return cannot_run();
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // NUL-terminated copies in wiping storage: the environment holds the proxy token.
    std::vector<base::SecretString> entries;
    entries.reserve(environment.size());
    std::vector<char*> envp;
    for (const base::SecretString& entry : environment) {
        base::SecretString copy(entry.view());
        copy.push_back('\0');
        entries.push_back(std::move(copy));
    }
    // Pointers are taken in a second pass, when `entries` no longer grows and its strings stay
    // put.
    for (base::SecretString& entry : entries)
        envp.push_back(const_cast<char*>(entry.view().data()));
    envp.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return cannot_run();
    base::UniqueFd report_read(report[0]);
    base::UniqueFd report_write(report[1]);
    // Read before the fork, for the child to compare with getppid.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        return cannot_run();
    if (pid == 0)
        exec_child(program->c_str(), argv.data(), envp.data(), parent, report_write.get());
    // While the parent held a write end, the read below would never see end of file.
    report_write.reset();
    if (signals)
        signals->set_child(pid);
    // The unreaped child's pid cannot be reused, so the pidfd names this child.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int error = 0;
    ssize_t n;
    do
        n = ::read(report_read.get(), &error, sizeof error);
    while (n < 0 && errno == EINTR);
    // End of file (0) means the exec closed the pipe and so worked; a positive count brings the
    // child's errno. In a failure the child is withdrawn from forwarding before it is reaped, as
    // its pid may be reused afterwards.
    if (pidfd < 0 || n != 0) {
        if (signals)
            signals->set_child(0);
        ::kill(pid, SIGKILL);
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        if (pidfd >= 0)
            ::close(pidfd);
        return cannot_run();
    }
    return ChildProcess(pid, asio::posix::stream_descriptor(executor, pidfd));
}

// The source is left with pid -1, so its destructor kills nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), status_(std::exchange(other.status_, 0)) {}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || status_ || !pidfd_.is_open())
        return;
    const int fd = pidfd_.native_handle();
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) != 0 && errno == EINTR) {
    }
}

std::optional<base::Result<int>> ChildProcess::exited() {
    // A child can be reaped only once, so later calls must answer from the stored status.
    if (status_)
        return *status_;
    siginfo_t info{};
    const int fd = pidfd_.native_handle();
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) != 0)
        if (errno != EINTR)
            return Error::from_errno("waitid");
    // With WNOHANG, waitid also succeeds when nothing has exited; the zeroed si_pid tells the two
    // apart.
    if (info.si_pid == 0)
        return std::nullopt;
    status_ = exit_status(info);
    return *status_;
}

asio::awaitable<base::Result<int>> ChildProcess::wait() {
    for (;;) {
        // Tested before the first wait, so a child that is already gone needs none. The pidfd
        // turns readable at exit, and the next round reaps it.
        if (auto status = exited())
            co_return std::move(*status);
        auto [error] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return Error::os(error.value(), error.message());
    }
}

namespace {
struct SavedSignals {
    struct sigaction interrupt, quit, hangup, terminate;
};
// A single slot: a second RunSignals alive at the same time would overwrite what the first must
// restore.
SavedSignals g_saved;
}  // namespace

RunSignals::RunSignals() {
    // Cleared before the handler is installed, so nothing from an earlier run is forwarded.
    g_forward_to.store(0);
    g_term_pending.store(false);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &g_saved.interrupt);
    ::sigaction(SIGQUIT, &ignore, &g_saved.quit);
    ::sigaction(SIGHUP, &ignore, &g_saved.hangup);
    struct sigaction forward {};
    forward.sa_handler = forward_term;
    ::sigemptyset(&forward.sa_mask);
    // Blocking calls that can be restarted go on after a SIGTERM and do not fail with EINTR.
    forward.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &forward, &g_saved.terminate);
}

RunSignals::~RunSignals() {
    // Comes first, so a SIGTERM during the restoring is not sent to a pid that may no longer be
    // this child's.
    g_forward_to.store(0);
    ::sigaction(SIGINT, &g_saved.interrupt, nullptr);
    ::sigaction(SIGQUIT, &g_saved.quit, nullptr);
    ::sigaction(SIGHUP, &g_saved.hangup, nullptr);
    ::sigaction(SIGTERM, &g_saved.terminate, nullptr);
}

void RunSignals::set_child(pid_t pid) noexcept {
    g_forward_to.store(pid);
    if (pid > 0 && g_term_pending.exchange(false))
        ::kill(pid, SIGTERM);
}

}  // namespace ct::cli::os
