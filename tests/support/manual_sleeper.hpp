// A sleeper for tests: every wait advances a ManualClock by its length at once and is recorded,
// so a retry or polling loop runs in no real time and the test can read the waits it made.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "ct-base/sleeper.hpp"
#include "support/manual_clock.hpp"

namespace ct::test {

class ManualSleeper final : public ct::base::Sleeper {
  public:
    explicit ManualSleeper(ManualClock& clock) : clock_(clock) {}

    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override;

    std::vector<std::chrono::milliseconds> waits() const;

  private:
    ManualClock& clock_;
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace ct::test
