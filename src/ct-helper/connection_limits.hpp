// What a listener shares with its connection tasks: the connection semaphore and its
// permits, the active-session counter, the session numbers and the SessionRegistry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ct-helper/session_registry.hpp"
#include "ct-async/connection_semaphore.hpp"

namespace ct::helper {

// Made by run_helper for each listener: the active-session counter (the control command
// "sessions" reports the helper pipe's) and the connection semaphore.
struct ListenerCells {
    std::shared_ptr<std::atomic<std::uint64_t>> active_sessions;
    std::shared_ptr<async::ConnectionSemaphore> connections;

    static ListenerCells create(std::size_t permits);
};

// Made by each listener when it starts; only the helper pipe's are used.
struct SessionBook {
    std::shared_ptr<std::atomic<std::uint64_t>> next_number;
    std::shared_ptr<SessionRegistry> registry;

    static SessionBook create();
};

}  // namespace ct::helper
