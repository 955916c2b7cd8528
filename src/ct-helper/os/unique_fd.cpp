#include "ct-helper/os/unique_fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ct::helper::os {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

base::Result<UniqueFd> duplicate_fd(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return base::Error::from_errno("cannot duplicate the connection");
    return UniqueFd(copy);
}

void shutdown_socket(int fd) noexcept { (void)::shutdown(fd, SHUT_RDWR); }

}  // namespace ct::helper::os
