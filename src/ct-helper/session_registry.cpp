#include "ct-helper/session_registry.hpp"

#include <utility>

#include "ct-helper/os/socket_fd.hpp"

namespace ct::helper {

void SessionRegistry::insert(std::uint64_t session, base::UniqueFd duplicate) {
    std::lock_guard lock(mutex_);
    sessions_.insert_or_assign(session, std::move(duplicate));
}

void SessionRegistry::remove(std::uint64_t session) {
    std::lock_guard lock(mutex_);
    sessions_.erase(session);
}

void SessionRegistry::disconnect_all() {
    std::lock_guard lock(mutex_);
    for (auto& [session, fd] : sessions_)
        os::shutdown_socket(fd.get());
    sessions_.clear();
}

std::size_t SessionRegistry::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

bool SessionRegistry::contains(std::uint64_t session) const {
    std::lock_guard lock(mutex_);
    return sessions_.contains(session);
}

}  // namespace ct::helper
