// What a listener shares with its connection tasks: the connection semaphore and its
// permits, the active-session counter, the session numbers and the SessionRegistry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ct-helper/session_registry.hpp"

namespace ct::helper {

class ConnectionPermit;

// Bounds the live connection tasks of one listener. Permits are only ever taken without
// waiting: a connection that finds none free is dropped.
class ConnectionSemaphore : public std::enable_shared_from_this<ConnectionSemaphore> {
  public:
    static std::shared_ptr<ConnectionSemaphore> create(std::size_t permits);

    std::optional<ConnectionPermit> try_acquire();
    std::size_t available() const { return available_.load(); }

  private:
    explicit ConnectionSemaphore(std::size_t permits) : available_(permits) {}
    friend class ConnectionPermit;
    void give_back() { available_.fetch_add(1); }

    std::atomic<std::size_t> available_;
};

// One permit of a ConnectionSemaphore, given back when the permit goes.
class ConnectionPermit {
  public:
    ConnectionPermit(ConnectionPermit&&) noexcept = default;
    ConnectionPermit& operator=(ConnectionPermit&& other) noexcept;
    ConnectionPermit(const ConnectionPermit&) = delete;
    ConnectionPermit& operator=(const ConnectionPermit&) = delete;
    ~ConnectionPermit() { release(); }

    void release();

  private:
    friend class ConnectionSemaphore;
    explicit ConnectionPermit(std::shared_ptr<ConnectionSemaphore> semaphore)
        : semaphore_(std::move(semaphore)) {}

    std::shared_ptr<ConnectionSemaphore> semaphore_;
};

// Made by run_helper for each listener: the active-session counter (the control command
// "sessions" reports the helper pipe's) and the connection semaphore.
struct ListenerCells {
    std::shared_ptr<std::atomic<std::uint64_t>> active_sessions;
    std::shared_ptr<ConnectionSemaphore> connections;

    static ListenerCells create(std::size_t permits);
};

// Made by each listener when it starts; only the helper pipe's are used.
struct SessionBook {
    std::shared_ptr<std::atomic<std::uint64_t>> next_number;
    std::shared_ptr<SessionRegistry> registry;

    static SessionBook create();
};

}  // namespace ct::helper
