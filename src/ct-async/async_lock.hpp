// A lock with one permit for tasks on the asynchronous runtime: waiting for it suspends the
// task, not its thread. Any thread may lock and unlock it; it may outlive every runtime.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ct::async {

class AsyncLock {
  public:
    AsyncLock();
    ~AsyncLock();
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    // Completes once the permit is this caller's. Cancelling the wait takes nothing.
    boost::asio::awaitable<void> lock();
    // Takes the permit when it is free at this moment.
    bool try_lock();
    void unlock();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Holds a lock's permit until it goes (or until unlock).
class AsyncLockGuard {
  public:
    explicit AsyncLockGuard(AsyncLock& lock) : lock_(&lock) {}
    AsyncLockGuard(const AsyncLockGuard&) = delete;
    AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
    ~AsyncLockGuard() { unlock(); }
    void unlock() {
        if (lock_)
            std::exchange(lock_, nullptr)->unlock();
    }

  private:
    AsyncLock* lock_;
};

}  // namespace ct::async
