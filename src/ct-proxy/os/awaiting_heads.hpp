// The connections of a listener that have not sent a complete request head yet. At most a
// share of the listener's connections may wait that way with nothing unread: a new connection
// beyond it ends the one among those that has waited longest (its socket shut down both ways),
// so that clients that connect and stay silent, or dribble a head, hold only that share, and a
// client that sends its request at once always finds room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ct-base/unique_fd.hpp"

namespace ct::proxy {

class HeadWait;

class AwaitingHeads : public std::enable_shared_from_this<AwaitingHeads> {
  public:
    static std::shared_ptr<AwaitingHeads> create(std::size_t limit);

    // Takes the connection on `fd` into the list, ending the longest waiting silent one when
    // the list is full. The list holds a duplicate of `fd` while the connection waits, so that the
    // descriptor it shuts down is never one the system has given to another socket meanwhile.
    // None when the descriptor cannot be duplicated.
    std::optional<HeadWait> admit(int fd);
    std::size_t waiting() const;

  private:
    explicit AwaitingHeads(std::size_t limit) : limit_(limit) {}
    friend class HeadWait;
    void leave(std::uint64_t id) noexcept;

    mutable std::mutex mutex_;
    std::size_t limit_;
    std::uint64_t next_id_ = 0;
    std::deque<std::pair<std::uint64_t, base::UniqueFd>> waiting_;  // the longest waiting first
};

// A connection's place in the list; it leaves the list once its head is complete or when the
// place goes (an ended connection).
class HeadWait {
  public:
    HeadWait(HeadWait&& other) noexcept
        : heads_(std::move(other.heads_)), id_(other.id_) {}
    HeadWait& operator=(HeadWait&& other) noexcept;
    HeadWait(const HeadWait&) = delete;
    HeadWait& operator=(const HeadWait&) = delete;
    ~HeadWait() { head_complete(); }

    void head_complete() noexcept;

  private:
    friend class AwaitingHeads;
    HeadWait(std::shared_ptr<AwaitingHeads> heads, std::uint64_t id) : heads_(std::move(heads)), id_(id) {}

    std::shared_ptr<AwaitingHeads> heads_;
    std::uint64_t id_ = 0;
};

}  // namespace ct::proxy
