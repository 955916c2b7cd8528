#include "ct-proxy/os/awaiting_heads.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace ct::proxy {

std::shared_ptr<AwaitingHeads> AwaitingHeads::create(std::size_t limit) {
    return std::shared_ptr<AwaitingHeads>(new AwaitingHeads(limit));
}

std::optional<HeadWait> AwaitingHeads::admit(int fd) {
    base::UniqueFd held(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!held)
        return std::nullopt;
    std::lock_guard lock(mutex_);
    if (waiting_.size() >= limit_) {
        // The longest waiting connection that has nothing unread: one whose bytes wait in its
        // socket is about to be read (a client that opened several connections at once) and
        // stays. Its reads end at once; its task then ends and gives its connection permit back.
        const auto silent = std::find_if(waiting_.begin(), waiting_.end(), [](const auto& entry) {
            int unread = 0;
            return ::ioctl(entry.second.get(), FIONREAD, &unread) != 0 || unread == 0;
        });
        if (silent != waiting_.end()) {
            ::shutdown(silent->second.get(), SHUT_RDWR);
            waiting_.erase(silent);
        }
    }
    const std::uint64_t id = ++next_id_;
    waiting_.emplace_back(id, std::move(held));
    return HeadWait(shared_from_this(), id);
}

std::size_t AwaitingHeads::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void AwaitingHeads::leave(std::uint64_t id) noexcept {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const auto& entry) { return entry.first == id; });
    if (it != waiting_.end())
        waiting_.erase(it);
}

HeadWait& HeadWait::operator=(HeadWait&& other) noexcept {
    if (this != &other) {
        head_complete();
        heads_ = std::move(other.heads_);
        id_ = other.id_;
    }
    return *this;
}

void HeadWait::head_complete() noexcept {
    if (heads_)
        std::exchange(heads_, nullptr)->leave(id_);
}

}  // namespace ct::proxy
