#include "ct-helper/os/socket_fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>

namespace ct::helper::os {

base::Result<base::UniqueFd> duplicate_fd(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return base::Error::from_errno("cannot duplicate the connection");
    return base::UniqueFd(copy);
}

void shutdown_socket(int fd) noexcept { (void)::shutdown(fd, SHUT_RDWR); }

}  // namespace ct::helper::os
