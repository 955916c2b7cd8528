// The next line a benchmark's peer wrote, for answers of megabytes that arrive in many pieces.
#pragma once

#include <unistd.h>

#include <stdexcept>
#include <string>

namespace ct::bench {

// Reads from `fd` until `pending` holds a line feed; the text before it, taken from `pending`
// with the line feed. Only the bytes not yet searched are searched.
inline std::string read_line(int fd, std::string& pending) {
    for (std::size_t searched = 0;;) {
        if (const auto lf = pending.find('\n', searched); lf != std::string::npos) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            return line;
        }
        searched = pending.size();
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            throw std::runtime_error("the peer closed its end");
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace ct::bench
