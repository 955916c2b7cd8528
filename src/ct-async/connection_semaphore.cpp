#include "ct-async/connection_semaphore.hpp"

#include <utility>

namespace ct::async {

std::shared_ptr<ConnectionSemaphore> ConnectionSemaphore::create(std::size_t permits) {
    return std::shared_ptr<ConnectionSemaphore>(new ConnectionSemaphore(permits));
}

std::optional<ConnectionPermit> ConnectionSemaphore::try_acquire() {
    std::size_t free = available_.load();
    while (free > 0) {
        if (available_.compare_exchange_weak(free, free - 1))
            return ConnectionPermit(shared_from_this());
    }
    return std::nullopt;
}

ConnectionPermit& ConnectionPermit::operator=(ConnectionPermit&& other) noexcept {
    if (this != &other) {
        release();
        semaphore_ = std::move(other.semaphore_);
    }
    return *this;
}

void ConnectionPermit::release() {
    if (auto semaphore = std::exchange(semaphore_, nullptr))
        semaphore->give_back();
}

}  // namespace ct::async
