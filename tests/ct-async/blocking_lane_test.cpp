// The helper's blocking lane with real threads: reads pass waiting writers, results come back
// on the caller's executor, and a cancelled caller's job is skipped, waited for or left to
// finish on its own.
#include "ct-async/blocking_lane.hpp"
#include "ct-async/idle_release.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace ct::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A job that blocks until the test opens the gate. The lane's callers borrow the job, so it
// lives as long as the gate.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> entered{0};
    const std::function<void()> job = [this] {
        ++entered;
        opened.wait();
    };
};

// Runs the context until `done` holds (a few seconds at most, so a fault fails instead of hanging).
template <typename Pred>
bool run_until(asio::io_context& io, Pred done) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
        io.run_for(10ms);
        io.restart();
    }
    return done();
}

TEST(BlockingLane, ReadsPassWritersWaitingForTheLockAndResultsComeBack) {
    BlockingLane lane(3, 2);
    asio::io_context io;
    Gate writers;
    int writes_done = 0;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(io, lane.run(writers.job, LaneWork::write), [&](std::exception_ptr, bool ran) {
            EXPECT_TRUE(ran);
            ++writes_done;
        });
    ASSERT_TRUE(run_until(io, [&] { return writers.entered == 2; }));

    // Two writes hold two threads and a third waits for a slot; a read still runs at once.
    install_blocking_lane(&lane);
    std::optional<std::thread::id> read_on;
    std::optional<int> value;
    auto read = [&]() -> asio::awaitable<void> {
        const auto work = [] { return std::make_pair(std::this_thread::get_id(), 42); };
        auto out = co_await run_blocking(work);
        read_on = out->first;
        value = out->second;
    };
    asio::co_spawn(io, read(), asio::detached);
    ASSERT_TRUE(run_until(io, [&] { return value.has_value(); }));
    install_blocking_lane(nullptr);
    EXPECT_EQ(value, 42);
    EXPECT_NE(read_on, std::this_thread::get_id());
    EXPECT_EQ(writers.entered, 2);
    EXPECT_EQ(writes_done, 0);

    writers.open.set_value();
    ASSERT_TRUE(run_until(io, [&] { return writes_done == 3; }));
    EXPECT_EQ(writers.entered, 3);
}

TEST(BlockingLane, ACancelledCallerSkipsWaitsForOrLeavesItsJob) {
    BlockingLane lane(1, 1);
    asio::io_context io;
    Gate busy;
    bool first_ran = false;
    asio::co_spawn(io, lane.run(busy.job, LaneWork::read), [&](std::exception_ptr, bool ran) { first_ran = ran; });
    ASSERT_TRUE(run_until(io, [&] { return busy.entered == 1; }));

    struct Caller {
        asio::cancellation_signal signal;
        std::optional<bool> ran;
        std::atomic<bool> job_ran{false};
    };
    // Queued behind the busy job and cancelled before it starts: never runs.
    Caller queued;
    const std::function<void()> mark = [&] { queued.job_ran = true; };
    asio::co_spawn(io, lane.run(mark, LaneWork::read),
                   asio::bind_cancellation_slot(queued.signal.slot(),
                                                [&](std::exception_ptr, bool ran) { queued.ran = ran; }));
    io.poll();
    queued.signal.emit(asio::cancellation_type::terminal);
    // The caller learns of its cancellation on its own executor; let it before the lane frees up.
    io.poll();
    busy.open.set_value();
    ASSERT_TRUE(run_until(io, [&] { return queued.ran.has_value() && first_ran; }));
    EXPECT_FALSE(*queued.ran);
    EXPECT_FALSE(queued.job_ran);

    // Cancelled while its job runs: a borrowing caller waits for the job to end.
    Gate running;
    Caller waiting;
    asio::co_spawn(io, lane.run(running.job, LaneWork::read),
                   asio::bind_cancellation_slot(waiting.signal.slot(),
                                                [&](std::exception_ptr, bool ran) { waiting.ran = ran; }));
    ASSERT_TRUE(run_until(io, [&] { return running.entered == 1; }));
    waiting.signal.emit(asio::cancellation_type::terminal);
    io.run_for(50ms);
    io.restart();
    EXPECT_FALSE(waiting.ran.has_value());
    running.open.set_value();
    ASSERT_TRUE(run_until(io, [&] { return waiting.ran.has_value(); }));
    EXPECT_TRUE(*waiting.ran);

    // A detached job's caller goes at once; the job finishes on its own.
    Gate owned;
    Caller leaving;
    asio::co_spawn(io, lane.run_detached(owned.job, LaneWork::read),
                   asio::bind_cancellation_slot(leaving.signal.slot(),
                                                [&](std::exception_ptr, bool ran) { leaving.ran = ran; }));
    ASSERT_TRUE(run_until(io, [&] { return owned.entered == 1; }));
    leaving.signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(run_until(io, [&] { return leaving.ran.has_value(); }));
    EXPECT_FALSE(*leaving.ran);
    owned.open.set_value();
    ASSERT_TRUE(run_until(io, [&] { return lane.busy() == 0; }));
    io.poll();
}

}  // namespace
#if CT_TEST_HOOKS
// On an executor without a strand the job's end can be handled on another thread while the
// cancelled caller is between its look at the job and its next wait. The hook stands in that
// gap here: it lets the job finish and runs the finishing handler before the caller waits
// again, all on this one thread. The caller must still be woken.
TEST(BlockingLane, AJobEndingBetweenACancelledCallersLookAndItsNextWaitWakesIt) {
    BlockingLane lane(1, 1);
    asio::io_context io;
    Gate running;
    asio::cancellation_signal signal;
    std::optional<bool> ran;
    int hook_calls = 0;
    set_lane_rewait_hook_for_tests([&] {
        ++hook_calls;
        running.open.set_value();
        // The lane posts the job's end before it counts the job done.
        while (lane.busy() != 0)
            std::this_thread::yield();
        io.poll();
    });
    asio::co_spawn(io, lane.run(running.job, LaneWork::read),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, bool r) { ran = r; }));
    ASSERT_TRUE(run_until(io, [&] { return running.entered == 1; }));
    signal.emit(asio::cancellation_type::terminal);
    const bool woken = run_until(io, [&] { return ran.has_value(); });
    set_lane_rewait_hook_for_tests(nullptr);
    EXPECT_EQ(hook_calls, 1);
    ASSERT_TRUE(woken);
    EXPECT_TRUE(*ran);
}
#endif

namespace {

std::atomic<int> g_idle_releases{0};
void count_idle_release() noexcept { ++g_idle_releases; }

TEST(BlockingLane, WhatIsKeptForBurstsGoesOnceTheLaneIsIdleAfterWork) {
    set_lane_idle_release(&count_idle_release);
    g_idle_releases = 0;
    {
        BlockingLane lane(2, 1);
        asio::io_context io;
        // A lane that never ran anything has nothing to let go.
        std::this_thread::sleep_for(BlockingLane::kIdleTrimDelay + 200ms);
        EXPECT_EQ(g_idle_releases, 0);

        // After a burst of jobs the release comes, and no more while no work comes.
        int done = 0;
        const std::function<void()> job = [] {};
        for (int i = 0; i < 5; ++i)
            asio::co_spawn(io, lane.run(job, LaneWork::read), [&](std::exception_ptr, bool) { ++done; });
        ASSERT_TRUE(run_until(io, [&] { return done == 5; }));
        ASSERT_TRUE(run_until(io, [&] { return g_idle_releases > 0; }));
        const int released = g_idle_releases;
        std::this_thread::sleep_for(BlockingLane::kIdleTrimDelay + 200ms);
        EXPECT_EQ(g_idle_releases, released);
    }
    set_lane_idle_release(nullptr);
}

}  // namespace

}  // namespace ct::async
