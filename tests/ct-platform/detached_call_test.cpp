// A blocking call on a thread of its own: its result reaches the caller; an abandoned call
// outlives its caller's runtime and ends on its own, letting go of what it holds.
#include "ct-platform/detached_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace ct::platform {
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

}  // namespace
}  // namespace ct::platform
