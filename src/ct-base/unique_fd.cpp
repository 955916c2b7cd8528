/*
 * Closes the old descriptor before storing the new one; negative means none.
 */
#include "ct-base/unique_fd.hpp"

#include <unistd.h>

namespace ct::base {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

}  // namespace ct::base
