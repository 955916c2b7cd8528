/*
 * Drives coroutines that await a ShutdownSignal through a raise from another thread, through a
 * raise that came before the wait, and through runtimes that are torn down while a raise may still
 * be in progress. Where the wake-up itself is under test, poll() first runs the waiters up to
 * their suspension, so the raise meets waits already in place. The spawned coroutines are what
 * keep run() going, so a waiter that is never woken shows as a hang, not as a failed expectation.
 */
#include "ct-async/shutdown_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace ct::async {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> count_when_raised(ShutdownSignal& signal, std::atomic<int>& woken) {
    co_await wait_raised(signal);
    ++woken;
}

TEST(ShutdownSignal, RaisingFromAnotherThreadWakesEveryWaiter) {
    ShutdownSignal signal;
    std::atomic<int> woken{0};
    asio::io_context context;
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(context, count_when_raised(signal, woken), asio::detached);
    context.poll();
    EXPECT_EQ(woken.load(), 0);
    EXPECT_FALSE(signal.is_raised());

    std::vector<std::thread> runners;
    for (int i = 0; i < 2; ++i)
        runners.emplace_back([&context] { context.run(); });
    std::thread([&signal] {
        signal.raise();
        // The repeat must add nothing: woken ends at 3, one per waiter, not 6.
        signal.raise();
    }).join();
    for (auto& t : runners)
        t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_TRUE(signal.is_raised());
}

TEST(ShutdownSignal, AWaitAfterRaisingEndsAtOnce) {
    ShutdownSignal signal;
    signal.raise();
    std::atomic<int> woken{0};
    asio::io_context context;
    asio::co_spawn(context, count_when_raised(signal, woken), asio::detached);
    context.run();
    EXPECT_EQ(woken.load(), 1);

    int called = 0;
    // No context runs between this call and the check, so a callback given after the raise must
    // have run by the time on_raise() returns.
    signal.on_raise([&called] { ++called; });
    EXPECT_EQ(called, 1);
}

// Each waiter's runtime ends as soon as its wait does, while the raise may still be waking the
// others: what the raise held for a waiter must be gone by then (the sanitizers see it if not).
TEST(ShutdownSignal, AWaiterWhoseRuntimeEndsWithItsWaitOutlivesNothingOfTheRaise) {
    constexpr int kWaiters = 8;
    for (int round = 0; round < 40; ++round) {
        ShutdownSignal signal;
        std::atomic<int> waiting{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&] {
                asio::io_context context(1);
                asio::co_spawn(context, wait_raised(signal), asio::detached);
                context.poll();  // suspended in the wait: registered
                ++waiting;
                context.run();
            });
        // The count rises only after a thread's poll(), so at 8 no waiter can still arrive late
        // and find the signal already raised.
        while (waiting.load() < kWaiters)
            std::this_thread::yield();
        signal.raise();
        for (auto& t : waiters)
            t.join();
    }
}

}  // namespace
}  // namespace ct::async
