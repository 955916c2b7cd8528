/*
 * Runs a hook program to its end and returns its exit status. The child gets /dev/null as input
 * and output, keeps the caller's standard error, and changes to the launch directory before the
 * exec. A close-on-exec pipe separates a hook that could not be started from one that ran and
 * failed.
 */
#include "ct-cli/os/hook_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "ct-base/unique_fd.hpp"
#include "ct-cli/os/child_process.hpp"

namespace ct::cli::os {

namespace {

// The pointers borrow from `texts`, which must stay alive and unchanged until the exec; the extra
// slot is the closing null.
std::vector<char*> c_strings(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& text : texts)
        out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// Only async-signal-safe calls between fork and exec: the command line may have threads (a
// prompt's reader) whose locks a child must never wait for.
[[noreturn]] void become_hook(const char* program, char* const* argv, char* const* envp, const char* directory,
                              int null_fd, int report_fd) {
    reset_signals_for_exec();
    int failure = 0;
    // The copies made by dup2 lack the close-on-exec flag of null_fd, so they survive the exec.
    if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0)
        failure = errno;
    else if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
        failure = errno;
    else if (::chdir(directory) != 0)
        failure = errno;
    else {
        ::execve(program, argv, envp);
        failure = errno;
    }
    // The report descriptor is close-on-exec: the parent reads nothing when the exec worked.
    (void)!::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

}  // namespace

base::Result<int> run_and_wait(const HookLaunch& launch) {
    // Built before the fork, because the child may not allocate memory.
    std::vector<char*> argv = c_strings(launch.arguments);
    std::vector<char*> envp = c_strings(launch.environment);
    base::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd.valid())
        return base::Error::from_errno("/dev/null");
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return base::Error::from_errno("approval hook");
    base::UniqueFd report_read(report[0]);
    base::UniqueFd report_write(report[1]);

    const pid_t pid = ::fork();
    if (pid < 0)
        return base::Error::from_errno("approval hook");
    if (pid == 0)
        become_hook(launch.program.c_str(), argv.data(), envp.data(), launch.directory.c_str(), null_fd.get(),
                    report_write.get());
    // Without this the read below would wait forever for end of file.
    report_write.reset();

    int failure = 0;
    ssize_t got = 0;
    do
        got = ::read(report_read.get(), &failure, sizeof failure);
    while (got < 0 && errno == EINTR);

    int status = 0;
    pid_t waited = 0;
    // The child is reaped before the report is judged, so a failed start leaves no zombie either.
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0)
        return base::Error::from_errno("approval hook");
    // Judged before the status: a child that failed to start exits with 127, which a hook could
    // also return itself.
    if (got == static_cast<ssize_t>(sizeof failure))
        return base::Error::os(failure, "approval hook: cannot start " + launch.program);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A hook ended by SIGTERM, 15, gives 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 128;
}

}  // namespace ct::cli::os
