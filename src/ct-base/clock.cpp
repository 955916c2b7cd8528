/*
 * Reads the wall clock as Unix milliseconds and derives whole seconds from any Clock.
 */
#include "ct-base/clock.hpp"

#include <ctime>

namespace ct::base {

std::int64_t SystemClock::now_unix_millis() const {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::int64_t unix_now_secs(const Clock& clock) {
    const std::int64_t ms = clock.now_unix_millis();
    // A time before 1970 gives 0; 1999 ms gives 1.
    return ms < 0 ? 0 : ms / 1000;
}

}  // namespace ct::base
