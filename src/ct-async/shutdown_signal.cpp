#include "ct-async/shutdown_signal.hpp"

#include <memory>
#include <thread>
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
    const std::thread::id self = std::this_thread::get_id();
    for (const auto& entry : to_wake)
        waking_.emplace(entry.first, self);
    lock.unlock();
    // A waker is destroyed right after its call, and only then is its waiter let go: what it
    // holds (a channel bound to the waiter's runtime) must not outlive that runtime, which may
    // end as soon as the wait does.
    while (!to_wake.empty()) {
        auto node = to_wake.extract(to_wake.begin());
        const std::uint64_t id = node.key();
        node.mapped()();
        node = {};
        {
            std::lock_guard relock(mutex_);
            waking_.erase(id);
        }
        woken_.notify_all();
    }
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
    std::unique_lock lock(mutex_);
    if (auto it = waiters_.find(waiter); it != waiters_.end()) {
        dropped = std::move(it->second);
        waiters_.erase(it);
        return;
    }
    // Being woken on another thread: wait until that waker is gone. On the waking thread itself
    // (a waker that resumed its waiter inline) there is nothing to wait for.
    const std::thread::id self = std::this_thread::get_id();
    woken_.wait(lock, [&] {
        const auto it = waking_.find(waiter);
        return it == waking_.end() || it->second == self;
    });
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
