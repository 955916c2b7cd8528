/*
 * Thin wrappers over POSIX descriptor calls: a terminal test, whole-text writes, and two ways of
 * reading, in blocks up to the end or a single line byte by byte.
 */
#include "ct-cli/os/standard_streams.hpp"

#include <unistd.h>

#include <cerrno>

#include "ct-base/os/write_all.hpp"

namespace ct::cli::os {

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

base::Status write_all(int fd, std::string_view text) {
    return base::os::write_all(fd, text, fd == kStandardError ? "standard error" : "standard output");
}

base::Result<base::SecretString> read_to_end(int fd) {
    base::SecretString out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A signal that arrives before any byte gives EINTR, which is no failure: the read is
        // repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The stack buffer may still hold secret bytes from earlier reads, so it is wiped on
            // this way out as well as after the loop.
            base::secure_wipe(chunk, sizeof chunk);
            return base::Error::from_errno("standard input");
        }
        if (n == 0)
            break;
        out.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
    base::secure_wipe(chunk, sizeof chunk);
    return out;
}

std::optional<std::string> read_one_line(int fd) {
    std::string line;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0) {
            // A last line without a line feed still counts: "ab" and then the end gives "ab",
            // while the end with no byte gives nothing, which keeps it distinct from an empty
            // line.
            if (line.empty())
                return std::nullopt;
            return line;
        }
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return line;
        }
        line.push_back(c);
    }
}

}  // namespace ct::cli::os
