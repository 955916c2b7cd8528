// The process at the other end of a Unix-domain socket: SO_PEERCRED stands in for
// GetNamedPipeServerProcessId / GetNamedPipeClientProcessId, and a pidfd pins the process
// so that a later check can tell whether the pid still names it.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::platform::os {

struct PeerCredentials {
    std::uint32_t pid = 0;
    uid_t uid = 0;  // effective uid when the peer connected or listened
    gid_t gid = 0;
};

ct::base::Result<PeerCredentials> read_peer_credentials(int socket_fd);

// pidfd_open(2) of the process.
ct::base::Result<ct::base::UniqueFd> open_pidfd(std::uint32_t pid);

// True while the process behind the pidfd has not exited.
bool pidfd_alive(int pidfd) noexcept;

}  // namespace ct::platform::os
