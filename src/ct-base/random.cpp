/*
 * Fills buffers with random bytes from the kernel and converts bytes to and from hexadecimal.
 * random_bytes and random_secret allocate a buffer of the wanted size and hand it to fill_random,
 * which falls back to the device when the system call is unavailable. They return the buffer only
 * once it is full; otherwise the caller gets the error alone.
 */
#include "ct-base/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ct-base/unique_fd.hpp"

namespace ct::base {

namespace {

// For kernels without getrandom(2) and sandboxes that forbid it: the kernel's generator
// through its device, refused unless the path really is a character device.
Status fill_from_urandom(std::span<std::uint8_t> out) {
    const UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return Error::from_errno("cannot read random bytes");
    // The check is made on the open descriptor, so the file examined is the one read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error::from_errno("cannot read random bytes");
    if (!S_ISCHR(st.st_mode))
        return Error::os(EINVAL, "cannot read random bytes: /dev/urandom is not a character device");
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of zero bytes sets no errno, so it gets EIO of its own instead of a stale value.
        if (n <= 0)
            return n == 0 ? Error::os(EIO, "cannot read random bytes: /dev/urandom ended")
                          : Error::from_errno("cannot read random bytes");
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Only the part not yet filled goes to the device; the first `done` bytes stay.
            if (errno == ENOSYS || errno == EPERM)
                return fill_from_urandom(out.subspan(done));
            return Error::from_errno("cannot read random bytes");
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    CT_TRY(fill_random(out));
    return out;
}

Result<SecretBuffer> random_secret(std::size_t n) {
    SecretBuffer out(n);
    CT_TRY(fill_random(out.span()));
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    // Written into a string of its final size: a hash chain check turns a digest a row into hex,
    // and appending a character at a time showed there.
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high half comes first: 0xa7 gives 'a', then '7'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    // An even length also keeps text[i + 1] inside the text below. Empty text decodes to an empty
    // vector, not nullopt.
    if (text.size() % 2)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        // Tested before the halves are joined, since a -1 would corrupt the byte. For "a7", 10 <<
        // 4 | 7 is 167.
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace ct::base
