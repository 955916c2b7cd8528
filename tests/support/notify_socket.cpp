/*
 * Binds a Unix datagram socket in a fresh temporary folder and returns what arrives there, one
 * string per datagram. A setup step that fails is reported as a failure of the running test, not
 * thrown, so the object exists either way and the destructor undoes only what was made.
 */
#include "support/notify_socket.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace ct::test {

NotifySocket::NotifySocket() {
    char dir[] = "/tmp/ct-notify.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    dir_ = dir;
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "cannot bind " << path_ << ": " << std::strerror(errno);
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::optional<std::string> NotifySocket::receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return std::nullopt;
    char buf[4096];
    // One call takes one whole datagram, and bytes past the 4096th are dropped. An empty datagram
    // gives an empty string, which differs from nothing.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> NotifySocket::drain() {
    std::vector<std::string> all;
    // A zero limit makes the poll return at once, so the loop ends when the queue is empty.
    while (auto message = receive(std::chrono::milliseconds(0)))
        all.push_back(*message);
    return all;
}

}  // namespace ct::test
