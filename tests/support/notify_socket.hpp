// A datagram socket standing in for systemd's notification socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ct::test {

class NotifySocket {
  public:
    NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    ~NotifySocket();

    const std::string& path() const { return path_; }
    // The next datagram, or nothing when `limit` passes first.
    std::optional<std::string> receive(std::chrono::milliseconds limit);
    // Every datagram already queued.
    std::vector<std::string> drain();

  private:
    std::string dir_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace ct::test
