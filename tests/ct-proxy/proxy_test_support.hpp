// Small helpers shared by the proxy's tests: JSON from a literal, compact JSON text, and running
// one task to its end on a fresh io_context.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"

namespace ct::proxy_test {

inline base::json::Json parse_json(std::string_view text) {
    auto doc = base::json::parse(text);
    if (!doc.ok())
        throw std::runtime_error("bad test JSON: " + std::string(text));
    return doc->release();
}

inline std::string compact_json(const base::json::Json& value) {
    return base::json::to_std(base::json::write_compact(value));
}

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
