// A real child process for whole-program tests: exact argument vector and environment,
// standard input from /dev/null, standard output and error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ct::e2e {

using Environment = std::map<std::string, std::string>;

// The variables a child gets besides the ones a test names: the sanitizer settings, so that
// a sanitizer report in the child still fails the run.
Environment base_environment();

class ChildProcess {
  public:
    // Starts argv[0] (a path) with exactly `env`. Fails the calling test on error.
    ChildProcess(const std::vector<std::string>& argv, const Environment& env);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps a child still running.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    void send(int signo) const;

    // The wait status once the child has ended, or nothing when `limit` passes first.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    bool running();

    // Everything the child wrote, read after it has ended.
    std::string standard_output();
    std::string standard_error();

    // Whether the child has a handler installed for `signo` (/proc/<pid>/status SigCgt).
    bool catches(int signo) const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int out_ = -1;
    int err_ = -1;
};

// Runs a program to its end (at most `limit`), returning {wait status, stdout, stderr}.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};
Finished run_to_end(const std::vector<std::string>& argv, const Environment& env,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace ct::e2e
