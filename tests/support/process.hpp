// Child processes for tests: programs run to completion, background programs with their
// output on a pipe, and functions run in a forked child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ct::test {

struct ProgramResult {
    int exit_code = -1;  // -1 when killed by a signal or the time limit
    std::string out;
    std::string err;
};

// Runs the program (argv[0] is its path) with the current environment plus `env`
// ("NAME=value", overriding); killed after `limit`.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                          std::chrono::seconds limit = std::chrono::seconds(60));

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

// A program running in the background with its standard output on a pipe.
class BackgroundProgram {
  public:
    // `in_child` runs after fork, before exec (dropping privileges, passing descriptors);
    // returning false ends the child with status 127.
    BackgroundProgram(const std::vector<std::string>& argv, const std::function<bool()>& in_child = {});
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    ~BackgroundProgram();

    pid_t pid() const { return pid_; }
    // The next line of output (without its line feed); empty on end of output or time-out.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Ends the program (SIGTERM) and returns the output it had not yet read.
    std::string stop();

  private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string buffer_;
};

}  // namespace ct::test
