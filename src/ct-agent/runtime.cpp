#include "ct-agent/runtime.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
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
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::int64_t unix_seconds() override { return base::unix_now_secs(); }
};

// Hands the waiting task its answer exactly once: whether the work ran to its end. Dropped
// without an answer (the work was dropped unrun), it answers false.
template <typename Handler>
class Delivery {
  public:
    explicit Delivery(Handler handler) : handler_(std::move(handler)) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    ~Delivery() { deliver(false); }

    void deliver(bool ran) {
        if (!handler_)
            return;
        Handler handler = std::move(*handler_);
        handler_.reset();
        const auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [handler = std::move(handler), ran]() mutable { std::move(handler)(ran); });
    }

  private:
    std::optional<Handler> handler_;
};

}  // namespace

std::shared_ptr<AgentClock> system_clock() { return std::make_shared<SystemClock>(); }

asio::awaitable<bool> run_blocking(const asio::any_io_executor& blocking, const std::function<void()>& work) {
    auto initiate = [blocking, work](auto handler) {
        auto delivery = std::make_shared<Delivery<decltype(handler)>>(std::move(handler));
        asio::post(blocking, [delivery, work] {
            bool ran = false;
            try {
                work();
                ran = true;
            } catch (...) {
            }
            delivery->deliver(ran);
        });
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(std::move(initiate),
                                                                                      asio::use_awaitable);
}

AgentRuntime::AgentRuntime() : work_(context_.get_executor()), pool_(kBlockingThreads) {}

base::Result<std::unique_ptr<AgentRuntime>> AgentRuntime::create() {
    try {
        std::unique_ptr<AgentRuntime> runtime(new AgentRuntime());
        for (unsigned i = 0; i < kIoThreads; ++i)
            runtime->threads_.emplace_back([context = &runtime->context_] { context->run(); });
        return runtime;
    } catch (const std::system_error& e) {
        return base::Error::os(e.code().value(), e.what());
    }
}

AgentRuntime::~AgentRuntime() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_)
        thread.join();
    pool_.stop();
    pool_.join();
}

std::future<void> AgentRuntime::spawn(std::function<asio::awaitable<void>()> make) {
    // Shared with the completion handler, so that the promise outlives its set_value call.
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    asio::co_spawn(asio::make_strand(context_), std::move(make), [ended](std::exception_ptr failure) {
        if (failure)
            ended->set_exception(failure);
        else
            ended->set_value();
    });
    return done;
}

}  // namespace ct::agent
