#include "ct-async/shutdown_signal.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::async {

namespace asio = boost::asio;

void ShutdownSignal::raise() {
    std::unique_lock lock(mutex_);
    if (raised_)
        return;
    raised_ = true;
    wake_all(std::move(lock));
}

void ShutdownSignal::close() {
    std::unique_lock lock(mutex_);
    if (closed_)
        return;
    closed_ = true;
    wake_all(std::move(lock));
}

void ShutdownSignal::wake_all(std::unique_lock<std::mutex> lock) {
    std::map<std::uint64_t, std::function<void()>> to_wake;
    to_wake.swap(waiters_);
    lock.unlock();
    for (auto& [id, wake] : to_wake)
        wake();
}

bool ShutdownSignal::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool ShutdownSignal::is_raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

std::uint64_t ShutdownSignal::on_raise(std::function<void()> wake) {
    {
        std::lock_guard lock(mutex_);
        if (!raised_ && !closed_) {
            const std::uint64_t id = next_waiter_++;
            waiters_.emplace(id, std::move(wake));
            return id;
        }
    }
    wake();
    return 0;
}

void ShutdownSignal::forget(std::uint64_t waiter) {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    if (auto it = waiters_.find(waiter); it != waiters_.end()) {
        dropped = std::move(it->second);
        waiters_.erase(it);
    }
}

asio::awaitable<void> wait_raised(ShutdownSignal& signal) {
    if (signal.is_raised() || signal.is_closed())
        co_return;
    // The waker may run on any thread; a concurrent channel is safe to send on from there.
    using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto channel = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
    struct Forget {
        ShutdownSignal& signal;
        std::uint64_t waiter;
        ~Forget() { signal.forget(waiter); }
    } forget{signal, signal.on_raise([channel] { channel->try_send(boost::system::error_code{}); })};
    co_await channel->async_receive(asio::use_awaitable);
}

asio::awaitable<void> shutdown_wait(ShutdownObserver observer) {
    // The observer is this wait's own copy, so the cell outlives it whatever the caller drops.
    co_await wait_raised(*observer.signal_);
}

}  // namespace ct::async
