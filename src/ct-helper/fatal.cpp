/*
 * Sends complete lines to standard error through the raw system call, and ends the process after a
 * last prefixed line.
 */
#include "ct-helper/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace ct::helper {

void write_stderr_line(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    const char* data = whole.data();
    std::size_t left = whole.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A short write resumes after the accepted bytes: 10 of 25 written leaves 15 for the next
        // round.
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void fatal_exit(std::string_view message) {
    std::string line(kMessagePrefix);
    line.append(message);
    write_stderr_line(line);
    ::_exit(1);
}

}  // namespace ct::helper
