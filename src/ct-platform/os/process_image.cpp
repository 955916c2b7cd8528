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
constexpr unsigned kTickBits = 40;

Error unavailable() { return Error::with_code("agent_unavailable", "agent_unavailable"); }

bool same_stamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The top 13 bits of the stamp: from the boot id, read once per /proc root that is the real one.
// With 40 bits of ticks the stamp stays within 53 bits, a whole number every JSON reader keeps
// exact (the remote approval records carry it as a JSON integer).
std::optional<std::uint64_t> boot_tag(const fs::path& proc_root) {
    const auto compute = [&]() -> std::optional<std::uint64_t> {
        auto id = read_small_file(proc_root / "sys/kernel/random/boot_id", 128);
        if (!id.ok())
            return std::nullopt;
        while (!id->empty() && (id->back() == '\n' || id->back() == ' '))
            id->pop_back();
        if (id->empty())
            return std::nullopt;
        const Sha256Digest digest = ct::base::crypto::sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(id->data()), id->size()));
        return (std::uint64_t{digest[0]} << 5) | (std::uint64_t{digest[1]} >> 3);
    };
    if (proc_root != fs::path("/proc"))
        return compute();
    static std::once_flag once;
    static std::optional<std::uint64_t> tag;
    std::call_once(once, [&] { tag = compute(); });
    return tag;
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
    const fs::path path = proc_entry(proc_root, pid, "stat");
    CT_ASSIGN_OR_RETURN(const std::string stat, read_small_file(path, 4096));
    // The command name in parentheses may hold anything; the fields follow the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return Error::invalid("malformed " + path.string());
    std::string_view rest = std::string_view(stat).substr(close + 1);
    // Field 3 (the state) is the first after ')'; the start time is field 22.
    std::string_view field;
    for (int index = 3; index <= 22; ++index) {
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const std::size_t end = rest.find(' ');
        field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    std::uint64_t ticks = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (field.empty() || ec != std::errc() || end != field.data() + field.size() || ticks >> kTickBits != 0)
        return Error::invalid("malformed " + path.string());
    const auto tag = boot_tag(proc_root);
    if (!tag)
        return Error::other("boot id unavailable");
    return (*tag << kTickBits) | ticks;
}

}  // namespace ct::platform::os
