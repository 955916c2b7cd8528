// The client's end of a socket pair in tests of the helper's sessions: bytes sent whole, and
// the replies read back one line at a time with a limit.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

namespace ct::test {

class LineClient {
  public:
    LineClient() = default;
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;
    ~LineClient() { close(); }

    // Takes `fd` over; it is closed by close() or at the end.
    void adopt(int fd) {
        close();
        fd_ = fd;
    }
    int fd() const { return fd_; }

    // Stops early when the other end has closed the connection meanwhile.
    void send(const std::string& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    // The next line without its LF; "[closed]" at the end, "[timeout]" when none came.
    std::string line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto lf = pending_.find('\n'); lf != std::string::npos) {
                std::string out = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return out;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return "[timeout]";
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0)
                return pending_.empty() ? "[closed]" : "[closed after " + pending_ + "]";
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    void close() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

  private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace ct::test
