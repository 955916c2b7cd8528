#include "ct-helper/connection_limits.hpp"

#include <utility>

namespace ct::helper {

ListenerCells ListenerCells::create(std::size_t permits) {
    return ListenerCells{std::make_shared<std::atomic<std::uint64_t>>(0),
                         async::ConnectionSemaphore::create(permits)};
}

SessionBook SessionBook::create() {
    return SessionBook{std::make_shared<std::atomic<std::uint64_t>>(0),
                       std::make_shared<SessionRegistry>()};
}

}  // namespace ct::helper
