#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::async {

// The completion token of coroutines that look at an operation's error code instead of catching
// it: `auto [ec, n] = co_await socket.async_read_some(buffer, use_tuple);`.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace ct::async
