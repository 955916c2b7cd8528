// What is known of a process at the other end of a socket: its user SID, session, image
// path and elevation. Elevated means effective uid 0; a root process without a login uid
// (services, systemd units) is LocalSystem, a root process with login uid L is user L
// elevated, any other process is the user of its effective uid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/sid.hpp"

namespace ct::platform {

inline const std::filesystem::path kProcRoot = "/proc";

// Image paths longer than this many UTF-16 units read as empty.
inline constexpr std::size_t kMaxImagePathUnits = 1024;

struct ProcessIdentity {
    SidBytes sid;
    std::string image_path;  // empty when unreadable, deleted or too long
    std::uint32_t process_id = 0;
    std::uint32_t session_id = 0;
    bool elevated = false;
    std::optional<uid_t> login_uid;  // none when unset
};

// The SID of a process with this effective uid and login uid (os::kUnsetId for none).
SidBytes process_sid(uid_t effective_uid, std::uint32_t login_uid);

ct::base::Result<ProcessIdentity> query_process_identity(std::uint32_t pid,
                                                         const std::filesystem::path& proc_root = kProcRoot);

// The running process's identity; nothing when it cannot be read.
std::optional<ProcessIdentity> query_own_identity();

// A socket peer held by a pidfd from the moment its credentials were read, so that every
// later /proc read can be confirmed to concern the same process.
struct PinnedPeer {
    std::uint32_t pid = 0;
    uid_t uid = 0;  // effective uid from SO_PEERCRED
    gid_t gid = 0;
    ct::base::UniqueFd pidfd;
};

ct::base::Result<PinnedPeer> pin_socket_peer(int socket_fd);

// Fails when the pinned process has exited or its effective uid no longer matches the
// socket credentials: the pid then names another process.
ct::base::Status confirm_peer_unchanged(const PinnedPeer& peer,
                                        const std::filesystem::path& proc_root = kProcRoot);

// The identity of a pinned peer, its effective uid taken from SO_PEERCRED and confirmed
// against /proc after every read.
ct::base::Result<ProcessIdentity> query_peer_identity(const PinnedPeer& peer,
                                                      const std::filesystem::path& proc_root = kProcRoot);

// Whether the pinned peer runs the file `installed`: the running file behind
// /proc/<pid>/exe is that file (same device and inode), the image path is not empty (a
// deleted, unreadable or overlong image never counts) and the pid still names the peer
// afterwards. Only a reader allowed to see the peer's exe (root, or the same user) can tell.
bool peer_runs_file(const PinnedPeer& peer, const ProcessIdentity& id, const std::filesystem::path& installed,
                    const std::filesystem::path& proc_root = kProcRoot);

// The parent of process `pid`. "Process parent unavailable" for no such process and for the
// parents 0 and 1 (an orphan is given to init, which would otherwise pass for its parent; a
// sub-reaper that adopts it cannot be told apart); another failure to read /proc gives its
// system text.
ct::base::Result<std::uint32_t> parent_process_id(std::uint32_t pid,
                                                  const std::filesystem::path& proc_root = kProcRoot);

// The pinned peer's parent process id, by parent_process_id's rule; "Process parent unavailable" when it cannot be read,
// when the pid no longer names the peer, and for 0 and 1 (an orphan is given to init, which
// would otherwise pass for its parent; a sub-reaper that adopts it cannot be told apart).
ct::base::Result<std::uint32_t> peer_parent_process_id(const PinnedPeer& peer,
                                                       const std::filesystem::path& proc_root = kProcRoot);

// pin_socket_peer followed by query_peer_identity.
ct::base::Result<ProcessIdentity> identify_socket_peer(int socket_fd);

}  // namespace ct::platform
