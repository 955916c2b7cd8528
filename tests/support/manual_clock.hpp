// A clock that tests set and advance by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "ct-base/clock.hpp"

namespace ct::test {

class ManualClock final : public ct::base::Clock {
  public:
    explicit ManualClock(std::int64_t unix_millis = 0) : now_(unix_millis) {}
    std::int64_t now_unix_millis() const override { return now_.load(); }
    void set(std::int64_t unix_millis) { now_.store(unix_millis); }
    void advance(std::int64_t millis) { now_.fetch_add(millis); }

  private:
    std::atomic<std::int64_t> now_;
};

}  // namespace ct::test
