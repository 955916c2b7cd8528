// An owned file descriptor, closed when its owner goes.
#pragma once

#include <utility>

#include "ct-base/result.hpp"

namespace ct::helper::os {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// A second descriptor of the same open socket or file (close-on-exec).
base::Result<UniqueFd> duplicate_fd(int fd);

// Ends both directions of a socket, so that every pending read on any descriptor of it
// returns; closing one duplicate alone would not. Errors are ignored.
void shutdown_socket(int fd) noexcept;

}  // namespace ct::helper::os
