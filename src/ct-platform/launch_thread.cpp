#include "ct-platform/launch_thread.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "ct-async/detached_call.hpp"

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

namespace {
// Where a launch's result waits for its caller. Plain data: whichever side lets go last
// (the launch thread, or the caller's runtime) releases what is left in it.
struct LaunchOutcome {
    std::mutex mutex;
    std::optional<Result<ProtectedProcess>> value;
};
}  // namespace

asio::awaitable<Result<ProtectedProcess>> LaunchThread::run(const Launch& launch) {
    auto ends = async::detail::make_end_signal("cannot start a launch");
    if (!ends)
        co_return std::move(ends).error();
    auto outcome = std::make_shared<LaunchOutcome>();
    {
        std::lock_guard lock(mutex_);
        // The job holds nothing of the caller's runtime: it hands the result back through the
        // cell and a descriptor of its own, so a caller, and its runtime, may end at any time.
        // When nobody waits any more, the job is the cell's last holder and releases the
        // program as soon as the launch ends.
        auto signal = std::make_shared<ct::base::UniqueFd>(std::move(ends->signal));
        queue_.push_back([launch = Launch(launch), outcome, signal]() mutable {
            Result<ProtectedProcess> result = launch();
            launch = nullptr;  // what the launch captured goes before the caller is woken
            {
                std::lock_guard held(outcome->mutex);
                outcome->value.emplace(std::move(result));
            }
            async::detail::raise_end_signal(*signal);
            outcome.reset();
        });
    }
    wake_.notify_one();
    if (!co_await async::detail::wait_readable(ends->ended))
        co_return ct::base::Error::other("launch abandoned");
    Result<ProtectedProcess> result = [&] {
        std::lock_guard held(outcome->mutex);
        Result<ProtectedProcess> out = std::move(*outcome->value);
        outcome->value.reset();
        return out;
    }();
    co_return result;
}

}  // namespace ct::platform
