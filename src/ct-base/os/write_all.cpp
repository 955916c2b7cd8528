/*
 * Hands the unwritten rest to write(2) again and again, dropping from the front what each call
 * took.
 */
#include "ct-base/os/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ct::base::os {

Status write_all(int fd, std::string_view bytes, std::string what) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::from_errno(std::move(what));
        // A zero return sets no errno, so EIO is supplied for from_errno; retrying instead could
        // loop forever.
        if (n == 0) {
            errno = EIO;
            return Error::from_errno(std::move(what));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

}  // namespace ct::base::os
