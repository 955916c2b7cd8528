// Child processes for tests: programs started with an exact argument vector and
// environment, their output captured; functions run in a forked child; dropping a process
// to another uid or login uid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ct::test {

using Environment = std::map<std::string, std::string>;

// The variables a child gets besides the ones a test names: the sanitizer settings, so that
// a sanitizer report in the child still fails the run.
Environment base_environment();

// The whole environment of the test process.
Environment inherited_environment();

// Whether a wait status is a normal exit with `code`.
bool exited_with(int status, int code);

// Checks `done` every 50 ms until it holds; false when `limit` passes first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

// A program running as a child, standard input from /dev/null, standard output and error
// each on a pipe. Its output is read while the test waits for it, so a talkative child
// never blocks on a full pipe.
class ChildProcess {
  public:
    // Starts argv[0] (a path) with exactly `env` and with the signal mask and dispositions
    // a test runner may have changed back at their defaults. `in_child` runs after fork,
    // before exec (dropping privileges, passing descriptors); returning false ends the child
    // with status 127. Fails the calling test when the program cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const Environment& env,
                 const std::function<bool()>& in_child = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Kills and reaps a child still running.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    void send(int signo) const;

    // The wait status once the child has ended, or nothing when `limit` passes first.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    bool running();

    // Whether the child has a handler installed for `signo` (/proc/<pid>/status SigCgt).
    bool catches(int signo) const;
    // Waits until the child catches `signo`; false when it ended or `limit` passed first.
    bool wait_until_catches(int signo, std::chrono::milliseconds limit);

    // The next line of standard output (without its line feed); empty at the end of the
    // output or when `limit` passes first.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Everything the child wrote (standard output: what read_line has not taken), read up to
    // the end of the output, so only once the child has ended.
    std::string standard_output();
    std::string standard_error();

  private:
    struct Stream {
        int fd = -1;
        std::string text;
    };
    // Reads what the pipes hold, waiting at most `limit` for something to arrive.
    void drain(std::chrono::milliseconds limit);
    static void read_to_end(Stream& stream);

    pid_t pid_ = -1;
    std::optional<int> status_;
    Stream out_;
    Stream err_;
};

// A program run to its end.
struct ProgramResult {
    int status = -1;  // the wait status; -1 when the time limit passed first
    std::string out;
    std::string err;
    // The exit code; -1 when killed by a signal or the time limit.
    int exit_code() const;
};

// The lines of a text a program wrote, without their line feeds.
std::vector<std::string> output_lines(const std::string& text);

// Runs a program to its end (at most `limit`, else the calling test fails).
ProgramResult run_program(const std::vector<std::string>& argv, const Environment& env,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
// The same with the test process's own environment.
ProgramResult run_program(const std::vector<std::string>& argv);

// Drops the calling process to uid and gid with no supplementary groups.
bool drop_to(uid_t uid, gid_t gid);

// Sets the calling process's login uid; 4294967295 unsets it.
bool set_login_uid(std::uint32_t login_uid);

struct ChildResult {
    int exit_code = -1;
    std::string output;  // what the child wrote to the descriptor it was given
};

// Runs fn in a forked child, which exits with fn's result.
ChildResult run_in_child(const std::function<int(int out_fd)>& fn);

// Writes text to a descriptor (for children reporting to their parent).
void write_all(int fd, const std::string& text);

}  // namespace ct::test
