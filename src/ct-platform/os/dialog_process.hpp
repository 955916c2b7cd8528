// Starting an owner dialog program (yad, ct-pin-prompt): fork and execve with an argument
// vector, never a shell; in the child the drop to the dialog user (each id checked) and a
// fresh environment. The caller bounds what it reads and when the program must be gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/os/dialog_user.hpp"

namespace ct::platform::os {

using DialogClock = std::chrono::steady_clock;

// Every argument must stay below the kernel's limit for one argument (MAX_ARG_STRLEN, 128 KiB
// with its terminating NUL); a longer one would make execve fail with E2BIG.
inline constexpr std::size_t kMaxArgumentBytes = 128 * 1024 - 1;

struct DialogProgram {
    std::filesystem::path program;
    DialogUser user;
};

// A running dialog program: its pidfd, the read end of its standard output and, when asked
// for, the write end of its standard input (a socket). Destroying it kills and reaps a program that
// is still there.
class DialogProcess {
  public:
    DialogProcess() = default;
    DialogProcess(DialogProcess&& other) noexcept;
    DialogProcess& operator=(DialogProcess&&) = delete;
    DialogProcess(const DialogProcess&) = delete;
    ~DialogProcess();

    pid_t pid() const { return pid_; }
    int output() const { return output_.get(); }
    int input() const { return input_.get(); }
    // The first line the program has written to standard error so far (sanitised), or empty.
    std::string first_error_line();
    void close_output() { output_.reset(); }
    void close_input() { input_.reset(); }

    enum class End { exited, deadline, crashed };
    struct Exit {
        End end = End::crashed;
        int code = -1;  // the exit status when `end` is exited
    };
    // Waits until the program ends; at the deadline (when given) it is killed. Reaps it.
    Exit finish(std::optional<DialogClock::time_point> deadline);
    // Waits until the program has ended or `until` has come; true when it has ended. Does not
    // reap it.
    bool ended_by(DialogClock::time_point until);

    // Reads standard output until it ends, keeping at most `limit` bytes (more sets
    // `too_long` and is dropped), then finishes; at the deadline the program is killed.
    struct Output {
        Exit exit;
        ct::base::SecretString text;
        bool too_long = false;
    };
    Output collect(std::size_t limit, DialogClock::time_point deadline);

  private:
    friend std::optional<DialogProcess> start_dialog_process(const DialogProgram&, std::vector<std::string>,
                                                            std::vector<std::string>, bool);
    pid_t pid_ = -1;
    ct::base::UniqueFd pidfd_;
    ct::base::UniqueFd output_;
    ct::base::UniqueFd input_;
    ct::base::UniqueFd errors_;
};

// yad's environment: the display and session variables of this process, a UTF-8 locale
// (utf8_locale_variables), the user's home and names, a fixed PATH. Nothing else passes (no
// LD_*).
std::vector<std::string> dialog_environment(const DialogUser& user);

// Starts `argv` (argv[0] is shown as the program's name) from `program.program` with
// exactly `env`. Standard error goes to a pipe that is never waited on (writes that would
// fill it are lost), so that a program that fails can say why: first_error_line. Nothing when
// any argument is too long or the start fails.
std::optional<DialogProcess> start_dialog_process(const DialogProgram& program, std::vector<std::string> argv,
                                                  std::vector<std::string> env, bool with_input);

}  // namespace ct::platform::os
