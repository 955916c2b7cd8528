/*
 * Starts programs for tests and collects what they print, with a few process and privilege helpers
 * beside it. The ChildProcess constructor forks, wires the pipes and waits until exec has worked
 * or failed; after that wait_for, read_line and wait_until_catches share drain, which moves pipe
 * data into the two streams' text while they wait. status_ is set when wait_for reaps the child,
 * and from then on the destructor neither kills nor waits. run_program ties these together: wait
 * first, then read both streams to their end.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ct::test {
namespace {

// A negative status stands for "no status", as in a ProgramResult that timed out, and must not be
// decoded as a wait status. For example 768 (3 << 8) gives 3, while 9, death by SIGKILL, gives -1.
int exit_code_of(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The result points into the strings themselves, so the vector passed in must outlive it and stay
// unchanged. The closing null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Appends one read's worth from fd; false at the end of the output or on an error.
bool read_some(int fd, std::string& text) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// In the forked child: back to the default signal mask and dispositions, so that signals
// the test runner ignored or blocked do not leak into the program.
void reset_signals() {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The call fails for SIGKILL and SIGSTOP, whose action cannot be changed; that result is
    // ignored.
    for (int signo = 1; signo < NSIG; ++signo)
        ::signal(signo, SIG_DFL);
}

}  // namespace

Environment base_environment() {
    Environment env;
    // A variable that is not set is left out, not passed on as empty.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            env[name] = value;
    return env;
}

Environment inherited_environment() {
    Environment env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        // Splits at the first '=', so "A=b=c" gives A the value "b=c". Without any '=', eq is npos
        // and the whole entry becomes a name with an empty value.
        env[entry.substr(0, eq)] = eq == std::string::npos ? std::string() : entry.substr(eq + 1);
    }
    return env;
}

// The test for code >= 0 keeps a child killed by a signal, which exit_code_of reports as -1, from
// matching a code of -1.
bool exited_with(int status, int code) { return exit_code_of(status) == code && code >= 0; }

// Goes on after short writes and interrupted calls. On any other error it stops without telling
// the caller, so the text may be cut short.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The condition is tried at least once, even with a limit of zero, and once more after the last
// sleep, so a false result can come about 50 ms after the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                           const std::function<bool()>& in_child) {
    int out[2], err[2], exec_error[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(exec_error, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return;
    }
    // The argument and environment strings are built before the fork, leaving the child only
    // finished pointers to hand to execve.
    std::vector<std::string> args = argv;
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env)
        env_text.push_back(k + "=" + v);
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(env_text);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Empties the stdio buffers first, since the child gets a copy of them and pending text could
    // otherwise be written twice.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        reset_signals();
        // The pipe ends are close-on-exec but the copies dup2 makes are not, so the program keeps
        // the standard descriptors and loses the originals.
        if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
            ::dup2(err[1], STDERR_FILENO) < 0)
            ::_exit(127);
        // Runs after the standard descriptors are in place, so the callback may replace one of
        // them, as start_relay_client does with standard error. A false result sends no report to
        // the parent: the test sees only status 127.
        if (in_child && !in_child())
            ::_exit(127);
        ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
        const int error = errno;
        // A failed report leaves the parent the exit status 127 alone; nothing else is left to do.
        (void)!::write(exec_error[1], &error, sizeof error);
        ::_exit(127);
    }
    // The parent must give up its copies of the write ends, or the pipes would never reach their
    // end and the read of exec_error below would block.
    if (null_fd >= 0)
        ::close(null_fd);
    ::close(out[1]);
    ::close(err[1]);
    ::close(exec_error[1]);
    out_.fd = out[0];
    err_.fd = err[0];
    int error = 0;
    ssize_t got;
    // A successful exec closes the last write end and the read returns 0; a failed one delivers
    // the errno value. Either way the constructor does not return while the exec is still pending.
    while ((got = ::read(exec_error[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(exec_error[0]);
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << argv.at(0) << ": fork failed";
    } else if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid_, nullptr, 0);
        // The child is already reaped, so its number may be reused; -1 makes send, wait_for and
        // the destructor leave it alone.
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << argv.at(0) << ": " << std::strerror(error);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (Stream* s : {&out_, &err_})
        if (s->fd >= 0)
            ::close(s->fd);
}

// The guard matters because kill with -1 would signal every process the caller may signal.
void ChildProcess::send(int signo) const {
    if (pid_ > 0)
        ::kill(pid_, signo);
}

void ChildProcess::drain(std::chrono::milliseconds limit) {
    pollfd fds[2] = {{out_.fd, POLLIN, 0}, {err_.fd, POLLIN, 0}};
    if (out_.fd < 0 && err_.fd < 0) {
        // With both pipes closed there is nothing to poll, and sleeping keeps the loop in wait_for
        // from spinning.
        std::this_thread::sleep_for(limit);
        return;
    }
    if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0)
        return;
    Stream* streams[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // poll skips a negative descriptor and leaves its revents 0. Any event counts, hang-up
        // included, because only a read that returns false shows the end; one call takes at most
        // 4096 bytes per stream.
        if (fds[i].fd >= 0 && fds[i].revents != 0 && !read_some(fds[i].fd, streams[i]->text)) {
            ::close(streams[i]->fd);
            streams[i]->fd = -1;
        }
    }
}

// The child is checked before the deadline, so a limit of zero still makes one check, which
// running relies on. Output left in the pipes at the exit stays there for read_to_end.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        drain(std::chrono::milliseconds(10));
    }
    return status_;
}

bool ChildProcess::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

bool ChildProcess::catches(int signo) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            // The mask is hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, so a
            // mask of 4000 means it is caught.
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signo - 1)) & 1u;
        }
    }
    return false;
}

bool ChildProcess::wait_until_catches(int signo, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!catches(signo) && running() && std::chrono::steady_clock::now() < deadline)
        drain(std::chrono::milliseconds(10));
    // The loop can end for three reasons, so both conditions are tested again.
    return catches(signo) && running();
}

std::string ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto nl = out_.text.find('\n');
        if (nl != std::string::npos) {
            std::string line = out_.text.substr(0, nl);
            out_.text.erase(0, nl + 1);
            return line;
        }
        // Worked out anew each round, as drain also returns when only standard error had data.
        // Less than a millisecond left rounds down to 0 and counts as passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A last line without a line feed is not returned here; it stays in the text for
        // standard_output.
        if (out_.fd < 0 || left.count() <= 0)
            return {};
        drain(left);
    }
}

// Blocks until every holder of the write end has closed it, including processes the child started
// itself. A second call returns at once and the collected text remains.
void ChildProcess::read_to_end(Stream& stream) {
    if (stream.fd < 0)
        return;
    while (read_some(stream.fd, stream.text)) {
    }
    ::close(stream.fd);
    stream.fd = -1;
}

std::string ChildProcess::standard_output() {
    read_to_end(out_);
    return out_.text;
}

std::string ChildProcess::standard_error() {
    read_to_end(err_);
    return err_.text;
}

int ProgramResult::exit_code() const { return exit_code_of(status); }

// "a\n\nb\n" gives "a", "" and "b": empty lines count, the final line feed adds none.
std::vector<std::string> output_lines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

ProgramResult run_program(const std::vector<std::string>& argv, const Environment& env,
                          std::chrono::milliseconds limit) {
    ChildProcess child(argv, env);
    ProgramResult result;
    const auto status = child.wait_for(limit);
    if (!status) {
        ADD_FAILURE() << argv.at(0) << " did not end within " << limit.count() << " ms";
        // Leaving here destroys child, which kills the program; the result keeps status -1 and
        // empty output.
        return result;
    }
    result.status = *status;
    result.out = child.standard_output();
    result.err = child.standard_error();
    return result;
}

ProgramResult run_program(const std::vector<std::string>& argv) {
    return run_program(argv, inherited_environment());
}

bool drop_to(uid_t uid, gid_t gid) {
    // The user id goes last, because changing groups needs the privilege that giving up root
    // removes.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        return false;
    uid_t r, e, s;
    gid_t rg, eg, sg;
    // Reads back the saved ids too, since a saved id left behind would let the process switch
    // back.
    return ::getresuid(&r, &e, &s) == 0 && r == uid && e == uid && s == uid &&
           ::getresgid(&rg, &eg, &sg) == 0 && rg == gid && eg == gid && sg == gid && ::getgroups(0, nullptr) == 0;
}

bool set_login_uid(std::uint32_t login_uid) {
    const int fd = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const std::string text = std::to_string(login_uid);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

ChildResult run_in_child(const std::function<int(int out_fd)>& fn) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        // The result passes through an exit status, which keeps the low 8 bits: 300 arrives as 44.
        // Ending with _exit skips the exit handlers copied from the test runner.
        const int code = fn(p[1]);
        ::_exit(code);
    }
    ::close(p[1]);
    ChildResult result;
    // Reads to the end before waitpid; the other way round, a child that fills the pipe would
    // never finish.
    while (read_some(p[0], result.output)) {
    }
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = exit_code_of(status);
    return result;
}

}  // namespace ct::test
