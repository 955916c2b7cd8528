// A blocking call on a thread of its own: its result reaches the caller; an abandoned call
// outlives its caller's runtime and ends on its own, letting go of what it holds. The
// awaitable form hands the work's exception to the caller, and a cancelled caller stops
// waiting at once.
#include "ct-async/detached_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

namespace ct::async {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// Reports when the last holder lets it go.
struct Held {
    explicit Held(std::promise<void>& gone) : gone(gone) {}
    ~Held() { gone.set_value(); }
    std::promise<void>& gone;
};

// The call's result, or none when `limit` passed first.
asio::awaitable<std::optional<std::string>> within(DetachedCall<std::string>& call, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto finishing = call.result();
    auto outcome = co_await (std::move(finishing) || std::move(waiting));
    std::optional<std::string> result;
    if (outcome.index() == 0)
        result = std::move(std::get<0>(outcome));
    co_return result;
}

std::optional<std::string> await_within(DetachedCall<std::string>& call, std::chrono::milliseconds limit) {
    asio::io_context io;
    auto done = asio::co_spawn(io, within(call, limit), asio::use_future);
    io.run();
    return done.get();
}

TEST(DetachedCall, AResultReachesTheCallerAndAMoveOnlyCallWorks) {
    auto token = std::make_unique<std::string>("done");
    auto call = DetachedCall<std::string>::start([token = std::move(token)] { return *token; });
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(await_within(*call, 10s), std::optional<std::string>("done"));
}

TEST(DetachedCall, AnAbandonedCallOutlivesItsCallerAndLetsGoOfWhatItHolds) {
    std::promise<void> gone;
    auto let_go = gone.get_future();
    std::promise<void> open;
    {
        auto held = std::make_shared<Held>(gone);
        auto gate = open.get_future().share();
        auto call = DetachedCall<std::string>::start([held, gate] {
            gate.wait();
            return std::string("late");
        });
        held.reset();
        ASSERT_TRUE(call) << call.error().message;
        EXPECT_EQ(await_within(*call, 20ms), std::nullopt);
        // The runtime, the wait and the call's handle are gone before the call ends.
    }
    EXPECT_EQ(let_go.wait_for(0s), std::future_status::timeout) << "the running call holds what it captured";
    open.set_value();
    EXPECT_EQ(let_go.wait_for(30s), std::future_status::ready) << "the call ends on its own";
}

// What the awaiting caller of run_on_own_thread saw: "ran", "aborted" or the exception's text.
std::string outcome_of(std::exception_ptr failure) {
    if (!failure)
        return "ran";
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted ? "aborted" : e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(RunOnOwnThread, TheWorkRunsOffTheCallersThreadAndItsExceptionReachesTheCaller) {
    asio::io_context io;
    std::thread::id ran_on;
    const std::function<void()> work = [&ran_on] { ran_on = std::this_thread::get_id(); };
    const std::function<void()> fails = [] { throw std::runtime_error("no display"); };
    std::vector<std::string> seen;
    for (const auto* job : {&work, &fails})
        asio::co_spawn(io, run_on_own_thread(*job), [&seen](std::exception_ptr failure) { seen.push_back(outcome_of(failure)); });
    io.run();
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "ran"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "no display"), seen.end());
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(RunOnOwnThread, ACancelledCallerStopsWaitingWhileTheWorkFinishesOnItsOwn) {
    asio::io_context io;
    std::promise<void> open;
    auto gate = open.get_future().share();
    const std::function<void()> work = [gate] { gate.wait(); };
    asio::cancellation_signal abandon;
    std::string seen;
    asio::co_spawn(io, run_on_own_thread(work),
                   asio::bind_cancellation_slot(abandon.slot(), [&seen](std::exception_ptr failure) { seen = outcome_of(failure); }));
    io.poll();
    EXPECT_EQ(seen, "");
    abandon.emit(asio::cancellation_type::terminal);
    // The work still waits at its gate, yet the caller is done and the context holds no work.
    io.run();
    EXPECT_EQ(seen, "aborted");
    open.set_value();
}

// Many calls awaited at once on a runtime of several threads, beside waits that give up early
// (their descriptors leave the reactor while others join it): every call that was awaited to
// its end gives its result. Each task runs on a strand of its own, as every caller that races
// two waits on a runtime of several threads must: the race's two ends must not complete at once.
TEST(DetachedCall, EveryAwaitedCallGivesItsResultAmongManyOnSeveralThreads) {
    asio::io_context io;
    std::atomic<int> missing{0};
    std::atomic<int> given{0};
    constexpr int kTasks = 64;
    constexpr int kCalls = 40;
    for (int t = 0; t < kTasks; ++t) {
        asio::co_spawn(
            asio::make_strand(io),
            [&, t]() -> asio::awaitable<void> {
                for (int i = 0; i < kCalls; ++i) {
                    auto call = DetachedCall<int>::start([i] { return i; });
                    if (!call) {
                        ++missing;
                        continue;
                    }
                    if ((t + i) % 3 == 0) {
                        // A wait that gives up at once, its call finishing on its own.
                        asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
                        (void)co_await (call->result() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
                        continue;
                    }
                    const std::optional<int> value = co_await call->result();
                    if (value && *value == i)
                        ++given;
                    else
                        ++missing;
                }
            },
            asio::detached);
    }
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&] { io.run(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_GT(given.load(), 0);
}

}  // namespace
}  // namespace ct::async
