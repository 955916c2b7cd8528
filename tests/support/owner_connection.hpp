// An owner's connection to a staged helper's socket, written and read line by line by a
// whole-program test.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/staged_helper.hpp"

namespace ct::test {

// An owner connection on the helper socket that the test writes and reads line by line. The
// process that connected (a `sleep` run as the owner) lives as long as the test holds the
// connection, so the helper sees a live owner peer throughout.
class OwnerConnection {
  public:
    OwnerConnection(const std::filesystem::path& socket, const Environment& env) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        holder_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sleep", "600"}, env, [&] {
            if (!drop_to(kOwner, kOwner))
                return false;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return false;
            return pass_descriptor(pair[1], fd);
        });
        ::close(pair[1]);
        fd_ = receive_descriptor(pair[0]);
        ::close(pair[0]);
    }
    ~OwnerConnection() { close(); }

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }
    // Whether a byte can be read at once (a reply has begun to arrive).
    bool readable() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    void send(const std::string& line) {
        const std::string bytes = line + "\n";
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The next reply line; "[timeout]" or "[closed]" otherwise.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return "[timeout]";
            char c;
            if (::recv(fd_, &c, 1, 0) != 1)
                return "[closed]";
            if (c == '\n')
                return line;
            line.push_back(c);
        }
    }
    std::string exchange(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        send(line);
        return read_line(limit);
    }

  private:
    // One byte carrying one descriptor.
    struct DescriptorMessage {
        char byte = 0;
        iovec io{&byte, 1};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))]{};
        msghdr header{};
        DescriptorMessage() {
            header.msg_iov = &io;
            header.msg_iovlen = 1;
            header.msg_control = space;
            header.msg_controllen = sizeof space;
        }
    };
    static bool pass_descriptor(int channel, int fd) {
        DescriptorMessage message;
        cmsghdr* header = CMSG_FIRSTHDR(&message.header);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
        return ::sendmsg(channel, &message.header, 0) == 1;
    }
    static int receive_descriptor(int channel) {
        DescriptorMessage message;
        if (::recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC) != 1)
            return -1;
        const cmsghdr* header = CMSG_FIRSTHDR(&message.header);
        if (!header || header->cmsg_type != SCM_RIGHTS)
            return -1;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
        return fd;
    }

    std::unique_ptr<ChildProcess> holder_;
    int fd_ = -1;
};

}  // namespace ct::test
