/*
 * Records each wait, then moves the shared clock instead of suspending, so the coroutine finishes
 * with true.
 */
#include "support/manual_sleeper.hpp"

namespace ct::test {

boost::asio::awaitable<bool> ManualSleeper::sleep(std::chrono::milliseconds duration) const {
    {
        const std::lock_guard lock(mutex_);
        waits_.push_back(duration);
    }
    // A zero or negative wait is recorded but leaves the clock alone.
    if (duration > std::chrono::milliseconds::zero())
        clock_.advance(duration.count());
    co_return true;
}

std::vector<std::chrono::milliseconds> ManualSleeper::waits() const {
    const std::lock_guard lock(mutex_);
    return waits_;
}

}  // namespace ct::test
