// A blocking thread's way into an asynchronous runtime: the task runs there, on a strand of
// its own (a task that races two waits on a context of several threads needs one), and the
// calling thread sleeps until it ends. Include only in sources, it pulls in the runtime.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace ct::async {

namespace detail {

template <typename T>
boost::asio::awaitable<void> deliver_to(std::shared_ptr<std::promise<T>> promise, boost::asio::awaitable<T> task) {
    promise->set_value(co_await std::move(task));
}

}  // namespace detail

// The task's value; none when the runtime dropped the task unfinished (its context was
// destroyed) or the task ended by an exception. Never call it on a thread of that runtime:
// the task could then wait for the very thread that waits for it.
template <typename T>
std::optional<T> wait_on_runtime(const boost::asio::any_io_executor& runtime, boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto done = promise->get_future();
    // The strand is made, and let go, on a thread of the runtime: a strand dropped after its
    // context reaches into the destroyed context, and the context may go while this thread
    // waits. A handler the context drops unrun takes the promise with it, which ends the wait.
    boost::asio::post(runtime, [runtime, promise = std::move(promise), task = std::move(task)]() mutable {
        boost::asio::co_spawn(boost::asio::make_strand(runtime), detail::deliver_to(std::move(promise), std::move(task)),
                              [](const std::exception_ptr&) {});
    });
    try {
        return done.get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace ct::async
