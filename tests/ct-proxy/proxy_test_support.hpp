// Running one task of the proxy's tests to its end on a fresh io_context.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace ct::proxy_test {

template <typename T, typename MakeTask>
T run_to_end(const MakeTask& make_task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make_task()); },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    io.run();
    return std::move(*out);
}

}  // namespace ct::proxy_test
