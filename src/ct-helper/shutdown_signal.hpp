// The shutdown signal: one cell that goes from false to true once and wakes everyone waiting.
// The stop waiter (service) or the Ctrl+C waiter (console) raises it; run_helper hands it to
// every listener, which end when it is raised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace ct::helper {

class ShutdownSignal {
  public:
    // Stores true and wakes every waiter; later calls change nothing. Any thread.
    void raise();
    bool is_raised() const;

    // Calls `wake` once when the signal is raised: at once (on this thread) when it already
    // is. The returned number takes it back with `forget`.
    std::uint64_t on_raise(std::function<void()> wake);
    void forget(std::uint64_t waiter);

  private:
    mutable std::mutex mutex_;
    bool raised_ = false;
    std::uint64_t next_waiter_ = 1;
    std::map<std::uint64_t, std::function<void()>> waiters_;
};

// Completes when `signal` is raised (at once when it already is). Cancelling the awaiting
// task ends the wait with operation_aborted.
boost::asio::awaitable<void> wait_raised(ShutdownSignal& signal);

}  // namespace ct::helper
