// Bounds on live tasks of a listener: a counting semaphore whose permits are only taken
// without waiting, each permit given back when it goes (also when its task is aborted).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace ct::async {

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

}  // namespace ct::async
