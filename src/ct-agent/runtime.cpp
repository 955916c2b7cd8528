/*
 * Runs coroutines on a fixed set of threads sharing one io_context. The work_ member keeps run()
 * from returning while nothing is queued, until the destructor resets it. Each spawned coroutine
 * gets its own strand, so its steps never overlap though they may change threads.
 */
#include "ct-agent/runtime.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-base/time.hpp"

namespace ct::agent {
namespace asio = boost::asio;

namespace {

class SystemClock final : public AgentClock {
  public:
    asio::awaitable<void> sleep_for(std::chrono::nanoseconds delay) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        // A cancelled wait comes back as an error code that is dropped, so the sleep ends early
        // without throwing.
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::int64_t unix_seconds() override { return base::unix_now_secs(); }
};

}  // namespace

std::shared_ptr<AgentClock> system_clock() { return std::make_shared<SystemClock>(); }

AgentRuntime::AgentRuntime() : work_(context_.get_executor()) {}

base::Result<std::unique_ptr<AgentRuntime>> AgentRuntime::create() {
    try {
        std::unique_ptr<AgentRuntime> runtime(new AgentRuntime());
        // If a later thread cannot start, unwinding destroys the runtime, which stops and joins
        // the earlier ones.
        for (unsigned i = 0; i < kIoThreads; ++i)
            runtime->threads_.emplace_back([context = &runtime->context_] { context->run(); });
        return runtime;
    } catch (const std::system_error& e) {
        return base::Error::os(e.code().value(), e.what());
    }
}

AgentRuntime::~AgentRuntime() {
    work_.reset();
    // Without stop(), the joins would wait for every unfinished coroutine.
    context_.stop();
    for (auto& thread : threads_)
        thread.join();
    // The lane goes next, with the members: a job still running finishes there.
}

std::future<void> AgentRuntime::spawn(std::function<asio::awaitable<void>()> make) {
    // Shared with the completion handler, so that the promise outlives its set_value call.
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    // co_spawn keeps the moved callable alive while the coroutine runs, so a lambda's captures
    // stay valid.
    asio::co_spawn(asio::make_strand(context_), std::move(make), [ended](std::exception_ptr failure) {
        if (failure)
            ended->set_exception(failure);
        else
            ended->set_value();
    });
    return done;
}

}  // namespace ct::agent
