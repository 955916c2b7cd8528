#include "ct-platform/launch_thread.hpp"

#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ct::platform {
namespace asio = boost::asio;
using ct::base::Result;

LaunchThread::LaunchThread() : thread_([this] { loop(); }) {}

LaunchThread::~LaunchThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LaunchThread::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

asio::awaitable<Result<ProtectedProcess>> LaunchThread::run(const Launch& launch) {
    auto executor = co_await asio::this_coro::executor;
    auto done = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    // Shared with the job: when the caller has gone, the last holder releases the program.
    auto outcome = std::make_shared<std::optional<Result<ProtectedProcess>>>();
    {
        std::lock_guard lock(mutex_);
        // The runtime keeps running until the result is delivered, even to nobody.
        auto runtime = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        queue_.push_back([launch, done, outcome, runtime] {
            Result<ProtectedProcess> result = launch();
            asio::post(runtime, [done, outcome, result = std::move(result)]() mutable {
                outcome->emplace(std::move(result));
                done->cancel();
            });
        });
    }
    wake_.notify_one();
    while (!*outcome) {
        auto [error] = co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
        if (!*outcome && error != asio::error::operation_aborted)
            continue;
        if (!*outcome)
            co_return ct::base::Error::other("launch abandoned");
    }
    Result<ProtectedProcess> result = std::move(**outcome);
    outcome->reset();
    co_return result;
}

}  // namespace ct::platform
