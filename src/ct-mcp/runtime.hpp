// ct-mcp's runtime: one I/O context, run on the main thread, holds every task and the
// session; a pool of threads takes the blocking work (the launcher's standard input and
// output, dialogs, file checks) and hands results back to it.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::mcp {

struct Runtime {
    // Two, so that a standard-input read that blocks never holds back the output direction.
    static constexpr int kBlockingThreads = 2;

    boost::asio::io_context io{1};
    boost::asio::thread_pool pool{kBlockingThreads};

    boost::asio::any_io_executor blocking() { return pool.get_executor(); }
};

// Runs `work` on a thread of `blocking` and resumes the caller on its own executor with the
// result. The work cannot be interrupted: a caller that stops waiting leaves it to finish.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(const boost::asio::any_io_executor& blocking,
                                                                 Work work) {
    using Value = std::invoke_result_t<Work&>;
    co_return co_await boost::asio::co_spawn(
        blocking, [work = std::move(work)]() mutable -> boost::asio::awaitable<Value> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace ct::mcp
