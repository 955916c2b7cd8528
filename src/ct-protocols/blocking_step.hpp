// Vault reads and write-backs of asynchronous operations (the token engine, the proxy's calls)
// run through the caller's blocking runner, so that the caller's thread never waits on the
// vault's file, its decryption or its cross-process write lock.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"

namespace ct::protocols {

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

// "The request was cancelled" in the process language: the failure of a step whose caller
// gave up before it began.
ct::base::Error blocking_step_cancelled();

// run_blocking_step for a step that gives a Result or Status: a step that never ran gives
// blocking_step_cancelled().
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<const Fn&>> vault_step(const BlockingStep& blocking, bool writes,
                                                                  const Fn& fn) {
    auto out = co_await run_blocking_step(blocking, writes, fn);
    if (!out)
        co_return blocking_step_cancelled();
    co_return std::move(*out);
}

}  // namespace ct::protocols
