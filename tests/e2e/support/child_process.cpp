/*
 * Starts programs with posix_spawn, captures their output through two pipes and waits for them
 * with a time limit. The constructor leaves the process id and the read ends of the pipes in the
 * object, and wait_for stores the exit status once it has collected the child. That stored status
 * tells later calls and the destructor that the process id is no longer theirs to wait for.
 * run_to_end joins the steps for the common case: start, wait, then read both streams.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace ct::e2e {

namespace {

// Reads until end of file, which comes only when every copy of the write end is closed, so it
// blocks while the child keeps its stream open. Setting fd to -1 makes a second call return empty
// text and keeps the destructor from closing the descriptor again.
std::string read_all(int& fd) {
    std::string text;
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    fd = -1;
    return text;
}

}  // namespace

// Passes on just the sanitizer options that are set; PATH, HOME and the rest are left out unless
// the caller adds them.
Environment base_environment() {
    Environment env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            env[name] = value;
    return env;
}

// argv[0] must be a path, since posix_spawn does not search PATH, and env is the child's whole
// environment. A failed start is recorded as a test failure, not thrown.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Environment& env) {
    int out[2], err[2];
    // Close-on-exec removes the original pipe ends from the child, while the dup2 copies on its
    // stdout and stderr survive. A stray write end in another child would hold back end of file.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // Signals the test runner may have ignored or blocked must not leak into the child.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env)
        env_text.push_back(k + "=" + v);
    // Pointers are taken only after env_text is complete, because its growth could move the
    // strings.
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // posix_spawn returns the error number itself, so rc and not errno is what strerror gets
    // below.
    const int rc = ::posix_spawn(&pid_, argv.at(0).c_str(), &actions, &attributes, args.data(),
                                 envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
        // kill with -1 would signal every process it may reach, so the other methods check for
        // pid_ > 0.
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << argv.at(0) << ": " << std::strerror(rc);
    }
}

ChildProcess::~ChildProcess() {
    // A child whose status was already collected is skipped: the system may have given its id to
    // another process.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0)
        ::close(out_);
    if (err_ >= 0)
        ::close(err_);
}

void ChildProcess::send(int signo) const {
    if (pid_ > 0)
        ::kill(pid_, signo);
}

// Returns the raw wait status, or nothing if the limit passes first. The child is polled before
// the deadline is checked, so a limit of 0 still makes one check.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool ChildProcess::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

std::string ChildProcess::standard_output() { return read_all(out_); }
std::string ChildProcess::standard_error() { return read_all(err_); }

bool ChildProcess::catches(int signo) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            // Bit signo - 1 stands for a signal: SIGTERM is 15, so a mask of 4000 (hex) has its
            // bit 14 set and gives true.
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signo - 1)) & 1u;
        }
    }
    return false;
}

// Output is read only after the child has ended, so it must fit in the pipe buffers; a child
// blocked on a full pipe runs into the limit.
Finished run_to_end(const std::vector<std::string>& argv, const Environment& env,
                    std::chrono::milliseconds limit) {
    ChildProcess child(argv, env);
    Finished finished;
    const auto status = child.wait_for(limit);
    if (!status) {
        ADD_FAILURE() << argv.at(0) << " did not end within " << limit.count() << " ms";
        // Leaving here destroys child, which kills and collects the process that is still running.
        return finished;
    }
    finished.status = *status;
    finished.out = child.standard_output();
    finished.err = child.standard_error();
    return finished;
}

}  // namespace ct::e2e
