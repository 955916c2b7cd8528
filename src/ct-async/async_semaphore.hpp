// A counting semaphore for tasks on the asynchronous runtime: waiting for a permit suspends
// the task, not its thread. Waiters are served first come, first served. Closing it fails
// every waiter and every later acquire, which is how a connection's senders learn that the
// connection is gone. Any thread may use it; it holds no I/O object and may outlive every
// runtime.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace ct::async {

class AsyncSemaphore {
  public:
    explicit AsyncSemaphore(std::size_t permits);
    ~AsyncSemaphore();
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // True once a permit is this caller's; false when the semaphore is (or gets) closed.
    // Cancelling the wait takes nothing (the wait ends with operation_aborted).
    boost::asio::awaitable<bool> acquire();
    // Takes a permit when one is free at this moment and the semaphore is open.
    bool try_acquire();
    // Gives a permit back: to the first waiter, else to the free count.
    void release();
    void close();
    bool closed() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace ct::async
