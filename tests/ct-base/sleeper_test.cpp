// The timer sleeper waits on the awaiting coroutine's executor and gives way to cancellation;
// the test sleeper moves the hand-driven clock instead of waiting.
#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "ct-base/sleeper.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_sleeper.hpp"

namespace ct::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs one sleep to its end on an io_context of its own and tells how it ended: true for a full
// wait, false for one cut short, nothing if the coroutine threw. The handler captures locals by
// reference, so they must outlive io.run().
std::optional<bool> sleep_on(const Sleeper& sleeper, std::chrono::milliseconds duration,
                             std::optional<std::chrono::milliseconds> cancel_after = std::nullopt) {
    asio::io_context io;
    std::optional<bool> slept;
    asio::cancellation_signal signal;
    // The slot bound to the completion handler is what carries signal.emit() into the running
    // coroutine; without it the emit would reach nobody.
    asio::co_spawn(io, sleeper.sleep(duration),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr error, bool done) {
                       if (!error)
                           slept = done;
                   }));
    asio::steady_timer canceller(io);
    // A timer that nobody waits on gives the context no work, so without cancel_after io.run()
    // ends with the sleep itself.
    if (cancel_after) {
        canceller.expires_after(*cancel_after);
        canceller.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
    }
    io.run();
    return slept;
}

TEST(Sleeper, TheTimerSleeperWaitsAndGivesWayToCancellation) {
    const TimerSleeper sleeper;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sleep_on(sleeper, 50ms), true);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

    EXPECT_EQ(sleep_on(sleeper, 0ms), true);
    EXPECT_EQ(sleep_on(sleeper, -5ms), true);

    started = std::chrono::steady_clock::now();
    // The cancel comes after 20 ms of an hour's sleep; the 10 s bound leaves room for a slow
    // machine.
    EXPECT_EQ(sleep_on(sleeper, 1h, 20ms), false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Sleeper, TheTestSleeperAdvancesTheClockAtOnceAndRecordsTheWaits) {
    ct::test::ManualClock clock(1'000);
    const ct::test::ManualSleeper sleeper(clock);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sleep_on(sleeper, 1h), true);
    EXPECT_EQ(sleep_on(sleeper, 0ms), true);
    EXPECT_EQ(sleep_on(sleeper, 5s), true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(clock.now_unix_millis(), 1'000 + 3'600'000 + 5'000);
    // The zero wait is recorded although it leaves the clock where it was.
    EXPECT_EQ(sleeper.waits(), (std::vector<std::chrono::milliseconds>{1h, 0ms, 5s}));
}

}  // namespace
}  // namespace ct::base
