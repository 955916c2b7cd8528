// Starting a program as another user: the stand-in for CreateProcessAsUserW with a session
// user's token. The child gets exactly the identity, environment and descriptors prepared
// here, is tied to the forking thread's life (PR_SET_PDEATHSIG) and is held by a pidfd.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::platform::os {

// Everything the child needs, computed before fork (the child makes system calls only).
struct UserLaunch {
    std::filesystem::path program;       // absolute; also argv[0]
    std::vector<std::string> arguments;  // after argv[0]
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;              // supplementary groups
    std::vector<std::string> environment;   // "NAME=value", the whole environment
    std::filesystem::path directory;        // working directory
    int error_output = -1;                  // the child's standard error when set, else /dev/null
};

// A process started by start_user_process. Releasing it ends the process and every process
// still in its process group (SIGKILL) and reaps it; until then an ended process stays
// unreaped.
class UserProcess {
  public:
    UserProcess() = default;
    UserProcess(std::uint32_t pid, ct::base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
    UserProcess(UserProcess&& other) noexcept;
    UserProcess& operator=(UserProcess&& other) noexcept;
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;
    ~UserProcess() { terminate(); }

    std::uint32_t pid() const noexcept { return pid_; }
    bool holds_process() const noexcept { return pidfd_.valid(); }

    // Whether the process still runs, asked without reaping it; once it has ended the answer
    // is kept. Any error counts as ended.
    bool is_running();
    // `pid` is this process and it still runs.
    bool is_live(std::uint32_t pid);
    // Kills the process (SIGKILL) but leaves it unreaped, so that its pid stays its own until
    // release. Failures are ignored.
    void kill_unreaped() noexcept;
    // The pidfd: readable once the process has ended. -1 when none is held.
    int pidfd() const noexcept { return pidfd_.get(); }
    // Ends the process group and the process (SIGKILL), reaps it and lets go of it.
    // Failures are ignored.
    void terminate() noexcept;

  private:
    std::uint32_t pid_ = 0;
    ct::base::UniqueFd pidfd_;
    bool ended_ = false;   // known to have ended
    bool reaped_ = false;  // waited for: its pid and group id may name others now
};

// fork + exec as launch.uid: in the child setsid, setgroups, setresgid, setresuid,
// PR_SET_PDEATHSIG(SIGKILL) with a check that the parent is still the forking process,
// /dev/null on descriptors 0 to 2, every other descriptor closed, default signal actions and
// an empty signal mask, chdir, umask 077, PR_SET_NO_NEW_PRIVS, execve. Must be called from a thread that lives as long as
// the process should (the death signal follows the forking thread). A failure in the child
// before exec is reported as "<step>: <system text>".
ct::base::Result<UserProcess> start_user_process(const UserLaunch& launch);

// The supplementary groups of a user (getgrouplist), primary group included.
ct::base::Result<std::vector<gid_t>> user_groups(const std::string& user_name, gid_t gid);

}  // namespace ct::platform::os
