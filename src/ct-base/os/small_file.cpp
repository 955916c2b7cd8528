/*
 * Collects a file in chunks of up to 4096 bytes until it ends or the limit is reached, retrying
 * interrupted reads.
 */
#include "ct-base/os/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ct-base/unique_fd.hpp"

namespace ct::base::os {

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return Error::from_errno("cannot read " + path.string());
    std::string data;
    char buf[4096];
    while (data.size() < limit) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno("cannot read " + path.string());
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    // The last chunk may overshoot: with a limit of 128, a 300-byte file can arrive whole in one
    // read and is cut to 128 here.
    if (data.size() > limit)
        data.resize(limit);
    return data;
}

}  // namespace ct::base::os
