// A blocking thread waiting for a task on a runtime: the task's value comes back, and a task
// the runtime drops unfinished or that ends by an exception gives none instead of a hang.
#include "ct-async/wait_on_runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::async {
namespace {
namespace asio = boost::asio;

asio::awaitable<std::string> on_which_runtime(std::thread::id caller) {
    co_return std::this_thread::get_id() == caller ? "caller" : "runtime";
}

asio::awaitable<int> throwing() {
    throw std::runtime_error("task failed");
    co_return 0;
}

// Never resumed: its timer waits for an hour.
asio::awaitable<int> waiting_forever() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
}

TEST(WaitOnRuntime, TheTaskRunsOnTheRuntimeAndItsValueComesBack) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    const auto got = wait_on_runtime(io.get_executor(), on_which_runtime(std::this_thread::get_id()));
    EXPECT_EQ(got, std::optional<std::string>("runtime"));
    EXPECT_EQ(wait_on_runtime(io.get_executor(), throwing()), std::nullopt);
    work.reset();
    io.stop();
    runner.join();
}

TEST(WaitOnRuntime, ATaskDroppedWithItsRuntimeGivesNone) {
    auto io = std::make_unique<asio::io_context>();
    auto work = asio::make_work_guard(*io);
    std::thread runner([&] { io->run(); });
    std::promise<void> started;
    std::optional<int> got = 7;
    std::thread waiter([&] {
        got = wait_on_runtime(io->get_executor(), [](std::promise<void>& begun) -> asio::awaitable<int> {
            begun.set_value();
            co_return co_await waiting_forever();
        }(started));
    });
    started.get_future().wait();
    io->stop();
    runner.join();
    work.reset();
    io.reset();  // the unfinished task goes with its runtime
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace ct::async
