#include "ct-platform/os/process_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/ec_p256.hpp"
#include "ct-base/os/process_stamp.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/os/proc.hpp"

namespace ct::platform::os {

namespace fs = std::filesystem;
using ct::base::Error;
using ct::base::Result;
using ct::base::UniqueFd;
using ct::base::crypto::Sha256Digest;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

Error unavailable() { return Error::with_code("agent_unavailable", "agent_unavailable"); }

bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

Result<Sha256Digest> hash_bounded_file(int fd) {
    struct stat before {};
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 0 ||
        static_cast<std::uint64_t>(before.st_size) >= kImageHashLimit)
        return unavailable();
    ct::base::crypto::Sha256Stream hash;
    std::vector<std::uint8_t> buffer(kChunk);
    std::uint64_t total = 0;
    while (total < kImageHashLimit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kImageHashLimit - total));
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return unavailable();
        }
        if (n == 0)
            break;
        hash.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        total += static_cast<std::uint64_t>(n);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || !same_stamp(before, after) || after.st_size != before.st_size ||
        total != static_cast<std::uint64_t>(before.st_size))
        return unavailable();
    return hash.finish();
}

Result<Sha256Digest> hash_process_image(const fs::path& proc_root, std::uint32_t pid) {
    const fs::path exe = proc_entry(proc_root, pid, "exe");
    // O_NONBLOCK: a FIFO never stands behind an exe link, but opening one must not hang.
    const UniqueFd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return unavailable();
    return hash_bounded_file(fd.get());
}

Result<std::uint64_t> process_start_stamp(const fs::path& proc_root, std::uint32_t pid) {
    return ct::base::os::process_start_stamp(proc_root, pid);
}

}  // namespace ct::platform::os
