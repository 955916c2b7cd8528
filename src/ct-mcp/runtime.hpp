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
// Callers pass a named work object (GCC 12 destroys temporaries of a co_await twice).
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<const Work&>> run_blocking(const boost::asio::any_io_executor& blocking,
                                                                       const Work& work) {
    using Value = std::invoke_result_t<const Work&>;
    auto on_pool = [work]() -> boost::asio::awaitable<Value> { co_return work(); };
    co_return co_await boost::asio::co_spawn(blocking, std::move(on_pool), boost::asio::use_awaitable);
}

}  // namespace ct::mcp
