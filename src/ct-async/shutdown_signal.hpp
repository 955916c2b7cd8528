// The shutdown signal: one cell that goes from false to true once and wakes everyone waiting.
// A program's stop waiter (service) or Ctrl+C waiter (console) raises it; the run hands it to
// every task that ends when it is raised.
//
// A cell can also be closed: its only setter went away without raising it. Waiters wake then
// too, and learn the cell can no longer change. ShutdownFlag is the owning form: one setter,
// whose release closes the cell, and any number of copyable observers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>

namespace ct::async {

class ShutdownSignal {
  public:
    // Stores true and wakes every waiter; later calls change nothing. Any thread.
    void raise();
    bool is_raised() const;

    // Marks that nobody can raise it any more and wakes every waiter; the value stays. Any thread.
    void close();
    bool is_closed() const;

    // Calls `wake` once when the signal is raised or closed: at once (on this thread) when it
    // already is. The returned number takes it back with `forget`, which, while `wake` is being
    // called on another thread, waits until that call ended and `wake` was destroyed.
    std::uint64_t on_raise(std::function<void()> wake);
    void forget(std::uint64_t waiter);

  private:
    void wake_all(std::unique_lock<std::mutex> lock);

    mutable std::mutex mutex_;
    bool raised_ = false;
    bool closed_ = false;
    std::uint64_t next_waiter_ = 1;
    std::map<std::uint64_t, std::function<void()>> waiters_;
    std::map<std::uint64_t, std::thread::id> waking_;  // taken out by a wake, not destroyed yet
    std::condition_variable woken_;
};

// Completes when `signal` is raised or closed (at once when it already is). Cancelling the
// awaiting task ends the wait with operation_aborted and leaves the signal as it was.
boost::asio::awaitable<void> wait_raised(ShutdownSignal& signal);

// One observer of a flag's cell; copies observe the same cell.
class ShutdownObserver {
  public:
    bool is_set() const { return signal_->is_raised(); }
    bool is_closed() const { return signal_->is_closed(); }

  private:
    friend class ShutdownFlag;
    friend boost::asio::awaitable<void> shutdown_wait(ShutdownObserver observer);
    explicit ShutdownObserver(std::shared_ptr<ShutdownSignal> signal) : signal_(std::move(signal)) {}
    std::shared_ptr<ShutdownSignal> signal_;
};

// The setter of a cell that starts false and is set once. Releasing it closes the cell.
class ShutdownFlag {
  public:
    ShutdownFlag() : signal_(std::make_shared<ShutdownSignal>()) {}
    ~ShutdownFlag() {
        if (signal_)
            signal_->close();
    }
    ShutdownFlag(ShutdownFlag&&) noexcept = default;
    ShutdownFlag& operator=(ShutdownFlag&& other) noexcept {
        if (this != &other) {
            if (signal_)
                signal_->close();
            signal_ = std::move(other.signal_);
        }
        return *this;
    }
    ShutdownFlag(const ShutdownFlag&) = delete;
    ShutdownFlag& operator=(const ShutdownFlag&) = delete;

    // Any thread, any number of times; only the first changes the cell.
    void set() { signal_->raise(); }
    bool is_set() const { return signal_->is_raised(); }
    ShutdownObserver observer() const { return ShutdownObserver(signal_); }

  private:
    std::shared_ptr<ShutdownSignal> signal_;
};

// Done when the observed flag is set or its setter is gone; at once when it already is.
// Abandoning the wait leaves the observer usable for the next.
boost::asio::awaitable<void> shutdown_wait(ShutdownObserver observer);

}  // namespace ct::async
