/*
 * Runs blocking work on detached threads and reports its end through an eventfd. The thread holds
 * one descriptor of the counter and the waiter the other, so either side can close its own first.
 * After the work is destroyed the thread adds one to the counter, which ends a coroutine's wait on
 * the reactor or a plain thread's wait in poll. The exception-carrying form at the end builds on
 * this by making the exception the call's result.
 */
#include "ct-async/detached_call.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ct::async::detail {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::UniqueFd;

ct::base::Result<EndSignal> make_end_signal(const std::string& failure) {
    EndSignal out;
    out.ended = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!out.ended)
        return Error::from_errno(failure);
    // The duplicate shares the counter and the non-blocking flag with the first descriptor, and
    // the counter lives until both are closed.
    out.signal = UniqueFd(::fcntl(out.ended.get(), F_DUPFD_CLOEXEC, 0));
    if (!out.signal)
        return Error::from_errno(failure);
    return out;
}

void raise_end_signal(const UniqueFd& signal) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(signal.get(), &one, sizeof one);
}

ct::base::Result<UniqueFd> start_detached_thread(std::function<void()> work) {
    // The thread signals through a descriptor of its own: the caller's may be closed by then.
    auto ends = make_end_signal("cannot start a blocking call");
    if (!ends)
        return std::move(ends).error();
    try {
        std::thread([work = std::move(work), signal = std::move(ends->signal)]() mutable {
            work();
            // Destroying the callable before the signal means a woken waiter never runs alongside
            // the destructors of what it captured.
            work = nullptr;
            raise_end_signal(signal);
        }).detach();
    } catch (const std::system_error& e) {
        return Error::os(e.code().value(), std::string("cannot start a blocking call: ") + e.what());
    }
    return std::move(ends->ended);
}

asio::awaitable<bool> wait_readable(UniqueFd& ended) {
    asio::posix::stream_descriptor waiter(co_await asio::this_coro::executor, ended.release());
    for (;;) {
        const auto [error] = co_await waiter.async_wait(asio::posix::stream_descriptor::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
        if (error)
            co_return false;
        // A readiness report is no proof: on a runtime of several threads, with many such
        // descriptors joining and leaving the reactor, one was seen reported ready before its
        // call had ended. Only the counter tells; nobody else reads it, and the call's thread
        // raises it once.
        std::uint64_t raised = 0;
        // A raised counter gives all eight bytes and drops to zero; one still at zero fails with
        // EAGAIN, which sends the loop back to waiting.
        const ssize_t got = ::read(waiter.native_handle(), &raised, sizeof raised);
        if (got == static_cast<ssize_t>(sizeof raised))
            co_return true;
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            co_return false;
    }
}

}  // namespace ct::async::detail

namespace ct::async::detail {

bool wait_readable_for(const UniqueFd& ended, std::chrono::milliseconds limit) {
    if (!ended)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Rounding up keeps the wait from ending early: 0.4 ms left polls for 1 ms, not 0. Time
        // already past is clamped to 0, since poll takes a negative timeout as no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{ended.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0)
            return (entry.revents & POLLIN) != 0;
        // An interrupted poll goes round again with the time left to the fixed deadline, so
        // signals don't extend the limit.
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace ct::async::detail

namespace ct::async {

namespace asio = boost::asio;

asio::awaitable<void> run_on_own_thread(const std::function<void()>& work) {
    // An exception leaving a thread's function would terminate the process, so it travels back as
    // a value, with null for success.
    auto call = DetachedCall<std::exception_ptr>::start([work]() -> std::exception_ptr {
        try {
            work();
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    });
    if (!call)
        throw std::system_error(call.error().os_errno, std::system_category(), call.error().message);
    // Two levels of empty: no optional means the wait ended without a result, a null pointer
    // inside means the work returned normally.
    const std::optional<std::exception_ptr> failure = co_await call->result();
    if (!failure)
        throw boost::system::system_error(asio::error::operation_aborted);
    if (*failure)
        std::rethrow_exception(*failure);
}

}  // namespace ct::async
