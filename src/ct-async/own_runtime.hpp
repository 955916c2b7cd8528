// Runs one asynchronous task to its end on a single-threaded runtime of its own, blocking
// the calling thread: the synchronous forms of the client library. Include only in
// sources, it pulls in the runtime.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ct::async::detail {

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
}

// The task's value; an exception the task threw (only allocation failures) is rethrown.
template <typename T>
T run_on_own_runtime(boost::asio::awaitable<T> task) {
    boost::asio::io_context runtime(1);
    std::optional<T> out;
    std::exception_ptr failure;
    boost::asio::co_spawn(runtime, store_result(std::move(task), out),
                          [&failure](std::exception_ptr e) { failure = e; });
    runtime.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

}  // namespace ct::async::detail
