// A sleeper for tests whose waits end only when the test moves a ManualClock past their end:
// a deadline that races another event (a wake, a result) stays pending until the test says
// the time has come, and the test can wait until a given number of waits are held.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-base/sleeper.hpp"
#include "support/manual_clock.hpp"

namespace ct::test {

class HeldSleeper final : public ct::base::Sleeper {
  public:
    explicit HeldSleeper(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override {
        if (duration <= std::chrono::milliseconds::zero())
            co_return true;
        auto channel = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
        {
            std::lock_guard lock(mutex_);
            held_.push_back(Held{clock_->now_unix_millis() + duration.count(), channel});
        }
        changed_.notify_all();
        release_due();
        auto [ec] = co_await channel->async_receive(ct::async::use_tuple);
        {
            std::lock_guard lock(mutex_);
            std::erase_if(held_, [&](const Held& h) { return h.channel == channel; });
        }
        changed_.notify_all();
        co_return !ec;
    }

    // Moves the clock on and ends every wait whose end it reached.
    void advance(std::int64_t millis) {
        clock_->advance(millis);
        release_due();
    }

    // Blocks the calling (test) thread until exactly `count` waits are held; false if that
    // does not happen within a minute (a broken test, not a slow machine).
    bool await_held(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return held_.size() == count; });
    }

    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

  private:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct Held {
        std::int64_t end = 0;
        std::shared_ptr<Channel> channel;
    };

    void release_due() const {
        std::lock_guard lock(mutex_);
        const std::int64_t now = clock_->now_unix_millis();
        for (const Held& h : held_)
            if (h.end <= now)
                (void)h.channel->try_send(boost::system::error_code{});
    }

    std::shared_ptr<ManualClock> clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::vector<Held> held_;
};

}  // namespace ct::test
