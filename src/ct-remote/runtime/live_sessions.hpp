// The helper's table of live local sessions and their calling agents, as the remote engine
// asks about them: registration with the agent's identity, look-up with the purge of ended
// sessions, whether an agent process still runs, aliases from an earlier session id to the
// current one, and clearing them all. A session leaves the table only after its vault step
// has locked its cached vault data.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-remote/state/agent_binding.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

// What changes when a process or its running file changes, read without hashing the file:
// the file's device, inode, size and change time (which its owner cannot set back) and the
// process's start stamp.
struct ProcessFingerprint {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    std::uint64_t start_time = 0;
    bool operator==(const ProcessFingerprint&) const = default;
};

class ProcessInspector {
  public:
    virtual ~ProcessInspector() = default;
    // The full identity, hashing the running file: "agent_unavailable",
    // "agent_identity_mismatch" (not the vault owner's process).
    virtual ct::base::Result<AgentIdentity> identify(std::uint32_t pid) = 0;
    // A failure means the process is gone or cannot be examined.
    virtual ct::base::Result<ProcessFingerprint> fingerprint(std::uint32_t pid) = 0;
};

inline constexpr std::size_t kLiveSessionLimit = 128;
inline constexpr std::uint64_t kLongestSessionLife = 86400;  // seconds

// The table behind the helper's production object (helper_production.hpp).
class HelperSessions {
  public:
    // `monotonic_millis` reads a clock that never goes back (steady_clock when empty).
    explicit HelperSessions(std::shared_ptr<ProcessInspector> inspector,
                            std::function<std::int64_t()> monotonic_millis = {});

    // The agent is identified before the table is locked; then ended sessions are purged,
    // and a full table (128) or a known id is "session_unavailable". An id that is empty, a
    // uid that is not the agent's, or a life of 0 is "agent_identity_mismatch"; the life is
    // at most a day.
    ct::base::Status register_live_session(std::string_view session, std::uint32_t uid, std::uint32_t agent_pid,
                                           std::uint64_t unlock_ttl_s, std::shared_ptr<SessionHandle> handle);
    // Follows an alias, purges ended sessions, and answers the registered identity with the
    // session's handle, or "session_expired".
    ct::base::Result<FoundSession> find_live_session(std::string_view session_id);

    // Whether an unexpired registration of this agent still matches its running process.
    bool session_alive(std::uint32_t uid, std::uint32_t pid, std::string_view exe_sha256);
    // Lets `earlier` lead to `current`; at most 128 aliases ("session_unavailable").
    ct::base::Status add_session_alias(std::string_view earlier, std::string_view current);
    // Empties the aliases, then locks every session's vault and drops it.
    ct::base::Status clear_sessions();
    // The local session host's end of one session: locks its vault and drops it, while the id
    // is still registered with that handle.
    void end_live_session(std::string_view session_id, const SessionHandle* handle);
    // Drops every alias whose target is no longer registered, under the sessions lock and
    // then the aliases lock (the one place that holds both, always in that order).
    void drop_dangling_aliases();

  private:
    struct Entry {
        AgentIdentity identity;
        ProcessFingerprint fingerprint;
        std::int64_t expires_at_ms = 0;
        std::shared_ptr<SessionHandle> handle;
    };
    std::int64_t now_ms() const;
    // Under sessions_mutex_: an entry whose life ended or whose process no longer has the
    // registered fingerprint is dropped after its vault step.
    void purge_locked();
    bool still_running_locked(const Entry& entry, std::int64_t now);

    std::shared_ptr<ProcessInspector> inspector_;
    std::function<std::int64_t()> monotonic_millis_;
    std::mutex aliases_mutex_;
    std::map<std::string, std::string, std::less<>> aliases_;
    std::mutex sessions_mutex_;
    std::map<std::string, Entry, std::less<>> sessions_;
};

}  // namespace ct::remote
