// Vault reads and write-backs of asynchronous operations (the token engine, the proxy's calls)
// run through the caller's blocking step, so that the caller's thread never waits on the
// vault's file, its decryption or its cross-process write lock.
#pragma once

#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/result.hpp"

namespace ct::protocols {

using async::BlockingStep;
using async::LaneWork;

// "The request was cancelled" in the process language: the failure of a step whose caller
// gave up before it began.
ct::base::Error blocking_step_cancelled();

// async::run_blocking_step for a step that gives a Result or Status: a step that never ran
// gives blocking_step_cancelled().
template <typename Fn>
boost::asio::awaitable<std::invoke_result_t<const Fn&>> vault_step(const BlockingStep& blocking, LaneWork kind,
                                                                  const Fn& fn) {
    auto out = co_await async::run_blocking_step(blocking, kind, fn);
    if (!out)
        co_return blocking_step_cancelled();
    co_return std::move(*out);
}

}  // namespace ct::protocols
