// The child program of `run`: looked up on PATH, started with fork and execve so that only
// descriptors 0-2 reach it, killed with the parent's death, awaited through a pidfd on the
// runtime, and killed when its handle goes before it has exited.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::cli::os {

class ChildProcess {
  public:
    // Starts `command` (the program, then its arguments) with exactly `environment`. Blocking
    // (the fork and the exec report); run it on a thread of the runtime that outlives the
    // child, since the parent-death signal follows the forking thread. Fails with "Cannot run
    // the child process".
    // `signals` (may be null) learns the child right after the fork.
    static base::Result<ChildProcess> start(const boost::asio::any_io_executor& executor,
                                            const std::vector<std::string>& command,
                                            const std::vector<base::SecretString>& environment,
                                            class RunSignals* signals = nullptr);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    // A child that has not been reaped is killed and reaped.
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }

    // Its exit status: 0-255, or 128 + N when signal N ended it; kept once known.
    boost::asio::awaitable<base::Result<int>> wait();
    // The same without waiting: nothing while the child runs.
    std::optional<base::Result<int>> exited();

  private:
    ChildProcess(pid_t pid, boost::asio::posix::stream_descriptor pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid_ = -1;
    boost::asio::posix::stream_descriptor pidfd_;
    std::optional<int> status_;
};

// While it lives: SIGINT, SIGQUIT and SIGHUP are ignored (the terminal sends them to the
// child's process group too, and the child decides) and SIGTERM is passed on to the child
// named by set_child (one that comes before the child is known follows it as soon as it
// is). The earlier dispositions return when it goes. One at a time.
class RunSignals {
  public:
    RunSignals();
    ~RunSignals();
    RunSignals(const RunSignals&) = delete;
    RunSignals& operator=(const RunSignals&) = delete;
    void set_child(pid_t pid) noexcept;
};

// In a child between fork and exec (async-signal-safe): every signal back to its default
// action and none blocked, whatever the command line had set.
void reset_signals_for_exec() noexcept;

// The program a command word names: a word holding "/" as it stands, else the first
// executable regular file of that name on PATH (as execvp searches it). Nothing when none.
std::optional<std::string> find_program(const std::string& word);

}  // namespace ct::cli::os
