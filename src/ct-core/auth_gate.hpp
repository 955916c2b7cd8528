// The unlock gate: at most one unlock waits for the owner on the whole machine, and for 30 s
// after a failed one every new attempt is refused. Its state is two entries in the data
// folder, the folder ".auth-lock" (an unlock is waiting) and the file "auth-failure" (the
// time of the last failure), so it holds across sessions, helper processes and restarts.
// Nothing here reports a file-system error: a lock that cannot be had reads as busy, a
// failure file that cannot be read as no failure recorded.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "ct-base/time.hpp"
#include "ct-core/os/gate_files.hpp"

namespace ct::core {

inline constexpr std::string_view kAuthLockName = ".auth-lock";
inline constexpr std::string_view kAuthFailureName = "auth-failure";
inline constexpr auto kAuthRefusalWindow = std::chrono::seconds(30);
// Also the time-out of the owner's authentication in the agent.
inline constexpr auto kAuthLockStaleAge = std::chrono::seconds(130);

// The held gate. Releasing it (explicitly or by destruction) removes the lock folder with its
// content, unless another attempt has since taken the lock over as stale.
class AuthLock {
  public:
    AuthLock(std::filesystem::path dir, std::filesystem::path lock, os::GateDir held);
    AuthLock(AuthLock&& other) noexcept;
    AuthLock& operator=(AuthLock&& other) noexcept;
    AuthLock(const AuthLock&) = delete;
    AuthLock& operator=(const AuthLock&) = delete;
    ~AuthLock();

    void release() noexcept;

  private:
    std::filesystem::path dir_;
    std::filesystem::path lock_;
    os::GateDir held_dir_;
    bool held_ = false;
};

// Creates ".auth-lock" in `data_dir` (one level, never parents). When it exists and is at
// least 130 whole seconds old it is replaced once; younger, dated in the future, unreadable,
// or any other failure: nothing (busy).
std::optional<AuthLock> acquire_auth_lock(const std::filesystem::path& data_dir);

// The time left of the refusal window after the failure recorded in "auth-failure"; zero
// when none is recorded, the file does not read as a time, the window has passed, or the
// recorded time lies after `now` (a clock set back must not lock the owner out).
std::chrono::nanoseconds compute_auth_retry_wait(const std::filesystem::path& data_dir,
                                                 ct::base::SystemTime now = std::chrono::system_clock::now());

// Writes the current time (decimal milliseconds since the epoch, no newline) into
// "auth-failure", replacing what was there. Errors are ignored.
void record_auth_failure(const std::filesystem::path& data_dir);

// Deletes "auth-failure". Errors (a missing file too) are ignored.
void clear_auth_failure(const std::filesystem::path& data_dir);

// The lenient reading of "auth-failure": white space around, one leading "+", then only the
// digits 0-9, fitting 64 bits. Anything else is no time.
std::optional<std::uint64_t> parse_auth_failure_time(std::string_view text);

// "Another unlock request is already waiting for authentication; please try again later".
std::string auth_busy_text();

// "The last authentication failed; please try again in N seconds", N = the wait in whole
// milliseconds rounded up to whole seconds.
std::string auth_retry_text(std::chrono::nanoseconds wait);

}  // namespace ct::core
