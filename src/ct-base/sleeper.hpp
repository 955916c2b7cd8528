// Waiting a while, behind an interface, so that retry intervals and polling loops can be tested
// at once on a hand-driven clock instead of in real time.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace ct::base {

class Sleeper {
  public:
    virtual ~Sleeper() = default;
    // Waits `duration` (not at all when it is zero or less). False when the awaiting operation
    // was cancelled first, which ends the wait at once.
    virtual boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const = 0;
};

// A steady_timer on the awaiting coroutine's executor.
class TimerSleeper final : public Sleeper {
  public:
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override;
};

}  // namespace ct::base
