// Vault reads and writes of the proxy's asynchronous operations run through the caller's
// blocking runner, so that the caller's thread never waits on the vault's file or its lock.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

namespace ct::proxy {

// Runs `job` (a vault read, or a write when `writes`) off the caller's thread; false when the
// caller was cancelled before it began, which then did not run.
using BlockingStep = std::function<boost::asio::awaitable<bool>(const std::function<void()>& job, bool writes)>;

// Runs `fn` through `blocking` (in place without one) and hands back its result; nothing when
// the caller was cancelled before it began.
template <typename Fn>
boost::asio::awaitable<std::optional<std::invoke_result_t<const Fn&>>> run_blocking_step(const BlockingStep& blocking,
                                                                                         bool writes, const Fn& fn) {
    std::optional<std::invoke_result_t<const Fn&>> out;
    if (!blocking) {
        out.emplace(fn());
        co_return out;
    }
    const std::function<void()> job = [&out, &fn] { out.emplace(fn()); };
    const bool ran = co_await blocking(job, writes);
    if (!ran)
        out.reset();
    co_return out;
}

}  // namespace ct::proxy
