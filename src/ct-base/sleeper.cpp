/*
 * Waits on a timer made for each call and turns the outcome into a bool.
 */
#include "ct-base/sleeper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::base {

boost::asio::awaitable<bool> TimerSleeper::sleep(std::chrono::milliseconds duration) const {
    namespace asio = boost::asio;
    if (duration <= std::chrono::milliseconds::zero())
        co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple hands the error code back as a value, so a cancelled wait yields false instead of
    // throwing.
    const auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

}  // namespace ct::base
