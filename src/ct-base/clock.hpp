// The wall clock behind an interface, so that every time rule (certificate validity, token
// lifetimes, one-time-password steps) can be tested at a time the test chooses.
#pragma once

#include <cstdint>

namespace ct::base {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since 1970-01-01T00:00:00Z (negative before it).
    virtual std::int64_t now_unix_millis() const = 0;
};

// CLOCK_REALTIME.
class SystemClock final : public Clock {
  public:
    std::int64_t now_unix_millis() const override;
};

// The clock's time in whole seconds since 1970; 0 when the clock is earlier.
std::int64_t unix_now_secs(const Clock& clock);

}  // namespace ct::base
