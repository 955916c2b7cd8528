/*
 * Runs a helper program as a child process and manages it until it has been reaped.
 * start_dialog_process prepares everything that allocates, forks, and returns a DialogProcess
 * holding the pid, a pidfd and the parent's pipe ends. collect reads the output and then calls
 * finish, which waits, kills at the deadline and reaps. pid_ is the shared state: a positive value
 * means the child is still to be reaped, and finish sets it to -1 so that the destructor does not
 * signal a reused pid.
 */
#include "ct-platform/os/dialog_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "ct-platform/os/program_log.hpp"
#include "ct-platform/os/utf8_locale.hpp"

namespace ct::platform::os {
using ct::base::SecretString;
using ct::base::UniqueFd;

namespace {

std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The pointers borrow the strings' buffers, so texts must outlive the result and stay unmodified.
// execve needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Milliseconds until the deadline for poll, at least 0.
int poll_timeout(DialogClock::time_point deadline) {
    // Rounding up keeps poll from returning early: 0.4 ms left gives 1, not 0. A passed deadline
    // must give 0, because poll takes a negative timeout as endless.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - DialogClock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

}  // namespace

DialogProcess::DialogProcess(DialogProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      output_(std::move(other.output_)),
      input_(std::move(other.input_)),
      errors_(std::move(other.errors_)) {
    // Only one object may kill and reap the child, so the source gives up the pid.
    other.pid_ = -1;
}

DialogProcess::~DialogProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Without a deadline this goes straight to the blocking waitpid. A second call finds pid_ at -1
// and returns the default result, crashed with code -1.
DialogProcess::Exit DialogProcess::finish(std::optional<DialogClock::time_point> deadline) {
    Exit result;
    if (pid_ <= 0)
        return result;
    bool killed = false;
    if (deadline && pidfd_) {
        for (;;) {
            // A pidfd becomes readable when the process ends, which allows a timed wait that
            // waitpid does not offer.
            struct pollfd p {pidfd_.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, poll_timeout(*deadline));
            if (ready > 0)
                break;
            if (ready < 0 && errno == EINTR)
                continue;
            // Not yet reaped, so the pid still names this program.
            ::kill(pid_, SIGKILL);
            killed = true;
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            // The child can no longer be waited for, so the pid is dropped and the outcome stays
            // at crashed.
            pid_ = -1;
            return result;
        }
    }
    pid_ = -1;
    // errors_ stays open, so first_error_line still works after the program has ended.
    input_.reset();
    output_.reset();
    // A kill at the deadline counts as deadline whatever the wait status says. Death by another
    // signal matches neither branch and stays crashed.
    if (killed)
        result.end = End::deadline;
    else if (WIFEXITED(status)) {
        result.end = End::exited;
        result.code = WEXITSTATUS(status);
    }
    return result;
}

bool DialogProcess::ended_by(DialogClock::time_point until) {
    if (pid_ <= 0)
        return true;
    for (;;) {
        struct pollfd p {pidfd_.get(), POLLIN, 0};
        // With no pidfd, poll watches nothing and merely sleeps, and the answer is false.
        const int ready = ::poll(&p, pidfd_ ? 1 : 0, poll_timeout(until));
        if (ready < 0 && errno == EINTR)
            continue;
        return ready > 0;
    }
}

DialogProcess::Output DialogProcess::collect(std::size_t limit, DialogClock::time_point deadline) {
    Output out;
    // Room for the whole limit is reserved first, so appending need not outgrow it and move the
    // secret text.
    out.text.reserve(limit + 1);
    std::array<char, 4096> chunk{};
    bool late = false;
    while (output_) {
        struct pollfd p {output_.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, poll_timeout(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means the deadline came; a poll error other than EINTR is handled the same way.
        if (ready <= 0) {
            late = true;
            break;
        }
        const ssize_t n = ::read(output_.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A chunk that would pass the limit is dropped whole, as is all that follows, but reading
        // goes on so the program does not block on a full pipe. With limit 5000 and reads of 4096
        // and 1000 bytes, 5096 exceeds 5000, so 4096 bytes are kept.
        if (out.too_long || out.text.size() + static_cast<std::size_t>(n) > limit)
            out.too_long = true;
        else
            out.text.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
    // The chunk still holds a plain copy of the output, which may be secret.
    ct::base::secure_wipe(chunk.data(), chunk.size());
    output_.reset();
    // When late, a deadline of now makes finish poll once without waiting and kill a program that
    // still runs. After a normal end of output, the program has the rest of the time to exit.
    out.exit = finish(late ? DialogClock::now() : deadline);
    if (late && out.exit.end != End::deadline) {
        // Output still open at the deadline although the program ended: treat as the limit.
        out.exit.end = End::deadline;
    }
    return out;
}

std::string DialogProcess::first_error_line() {
    if (!errors_)
        return {};
    std::string text;
    std::array<char, 1024> chunk{};
    // The pipe is non-blocking, so an empty one ends the loop with EAGAIN. Reading consumes the
    // text: a later call sees only what was written since.
    while (text.size() < 4096) {
        const ssize_t n = ::read(errors_.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return first_log_line(text);
}

std::vector<std::string> dialog_environment(const DialogUser& user) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}) {
        const std::string value = environment_value(name);
        if (!value.empty())
            env.push_back(std::string(name) + "=" + value);
    }
    for (std::string& variable : utf8_locale_variables(environment_value))
        env.push_back(std::move(variable));
    // Without a drop, user.home and user.name may be empty, so this process's own HOME is used if
    // set.
    if (user.drop) {
        env.push_back("HOME=" + user.home);
        env.push_back("USER=" + user.name);
        env.push_back("LOGNAME=" + user.name);
    } else if (const std::string home = environment_value("HOME"); !home.empty()) {
        env.push_back("HOME=" + home);
    }
    return env;
}

// An empty result covers failures up to fork. A failure in the child, execve included, appears
// later as exit code 127 from finish.
std::optional<DialogProcess> start_dialog_process(const DialogProgram& run, std::vector<std::string> argv,
                                                  std::vector<std::string> env, bool with_input) {
    for (const auto& arg : argv)
        if (arg.size() > kMaxArgumentBytes)
            return std::nullopt;
    // Built before fork, because allocating in the child could deadlock on a lock held by another
    // thread.
    std::vector<char*> argv_ptrs = pointers(argv);
    std::vector<char*> env_ptrs = pointers(env);
    const std::string program = run.program.string();
    const DialogUser& user = run.user;

    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int out[2];
    if (!devnull || ::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    UniqueFd read_end(out[0]);
    UniqueFd write_end(out[1]);
    // Both ends non-blocking: the program never waits on a full pipe, and nothing here waits
    // for it to write.
    int err[2];
    if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::nullopt;
    UniqueFd errors_read(err[0]);
    UniqueFd errors_write(err[1]);
    UniqueFd in_read;
    UniqueFd in_write;
    if (with_input) {
        // A socket rather than a pipe, so that writing to a program that is gone cannot
        // raise SIGPIPE here.
        int in[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
            return std::nullopt;
        in_read = UniqueFd(in[0]);
        in_write = UniqueFd(in[1]);
    }
    const int child_input = with_input ? in_read.get() : devnull.get();

    // Between fork and execve the child makes system calls only.
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        // Blocked signals and ignored dispositions survive execve, so the program would otherwise
        // inherit them.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // The copies made by dup2 lose close-on-exec, so 0, 1 and 2 survive execve; everything
        // from 3 up is closed next.
        if (::dup2(child_input, 0) < 0 || ::dup2(write_end.get(), 1) < 0 || ::dup2(errors_write.get(), 2) < 0)
            ::_exit(127);
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        // Groups and gid go before the uid, since the process may not change them once it has
        // given up root. The parent-death signal is set after the drop because the kernel clears
        // it when credentials change.
        if (user.drop) {
            if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
                ::setresgid(user.gid, user.gid, user.gid) != 0 || ::setresuid(user.uid, user.uid, user.uid) != 0)
                ::_exit(127);
            // All three ids are read back, so the program does not start if any of them could
            // still restore root.
            uid_t r, e, s;
            if (::getresuid(&r, &e, &s) != 0 || r != user.uid || e != user.uid || s != user.uid)
                ::_exit(127);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir("/") != 0)
            ::_exit(127);
        ::execve(program.c_str(), argv_ptrs.data(), env_ptrs.data());
        ::_exit(127);
    }
    // The child's pipe ends close in the parent on return. If write_end stayed open here, collect
    // would see no end of output.
    DialogProcess started;
    started.pid_ = pid;
    started.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    started.output_ = std::move(read_end);
    started.input_ = std::move(in_write);
    started.errors_ = std::move(errors_read);
    return started;
}

}  // namespace ct::platform::os
