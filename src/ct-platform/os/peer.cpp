#include "ct-platform/os/peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace ct::platform::os {
using ct::base::Error;
using ct::base::Result;
using ct::base::UniqueFd;

Result<PeerCredentials> read_peer_credentials(int socket_fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return Error::from_errno("");
    if (len != sizeof cred)
        return Error::other("cannot read the peer credentials");
    // A peer in another pid namespace shows as pid 0: it cannot be identified here.
    if (cred.pid <= 0)
        return Error::other("the peer process is not visible from here");
    return PeerCredentials{static_cast<std::uint32_t>(cred.pid), cred.uid, cred.gid};
}

Result<UniqueFd> open_pidfd(std::uint32_t pid) {
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0)
        return Error::from_errno("cannot open process " + std::to_string(pid));
    return UniqueFd(static_cast<int>(fd));
}

bool pidfd_alive(int pidfd) noexcept {
    struct pollfd p {pidfd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A pidfd becomes readable when its process exits; any error counts as gone.
        return n == 0;
    }
}

}  // namespace ct::platform::os
