/*
 * Runs a presence session as a coroutine on the caller's strand, with each blocking step sent to a
 * worker lane. The coroutine holds a shared pointer to its reporter, so dropping the returned
 * handle does not stop it; abort does. The abort flag and the timer have no lock, which is why
 * both belong to the strand.
 */
#include "ct-agent/presence_reporter.hpp"

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-agent/runtime.hpp"
#include "ct-base/time.hpp"
#include "ct-platform/os/hello_store.hpp"
#include "ct-platform/presence_report.hpp"

namespace ct::agent {
namespace asio = boost::asio;

namespace {

constexpr auto kTick = std::chrono::seconds(1);

class TrackedSession final : public PresenceSession {
  public:
    TrackedSession(std::unique_ptr<platform::PresenceTracker> tracker, std::string device_id,
                   platform::PipeConnector connect)
        : tracker_(std::move(tracker)), connect_(std::move(connect)) {
        state_.device_id = std::move(device_id);
    }
    // The state is moved into the step and replaced by what comes back. After a throw it may be
    // left moved-from, which is harmless because run makes no further step.
    void step() override { state_ = platform::presence_step(*tracker_, std::move(state_), connect_); }

  private:
    std::unique_ptr<platform::PresenceTracker> tracker_;
    platform::PipeConnector connect_;
    platform::PresenceReportState state_;
};

class TickingReporter final : public PresenceReporter {
  public:
    explicit TickingReporter(const asio::any_io_executor& strand) : timer_(strand) {}

    void abort() override {
        // Cancelling ends a wait in progress; the flag covers an abort that arrives while a step
        // is running.
        aborted_ = true;
        timer_.cancel();
    }

    // Ticks at once and then every second; a tick missed while a step ran comes at once.
    static asio::awaitable<void> run(std::shared_ptr<TickingReporter> self, async::BlockingLane& blocking,
                                     PresenceFactory factory, platform::SidBytes user_sid, std::string device_id) {
        std::shared_ptr<PresenceSession> session = factory(user_sid, device_id);
        auto next = std::chrono::steady_clock::now();
        while (!self->aborted_) {
            self->timer_.expires_at(next);
            // as_tuple returns a cancelled wait as a value instead of throwing, so the flag below
            // decides what happens.
            co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (self->aborted_)
                co_return;
            bool stepped = false;
            // Exceptions stay inside the job, and `stepped` tells a finished step from one that
            // threw.
            const std::function<void()> step = [session, &stepped] {
                try {
                    session->step();
                    stepped = true;
                } catch (...) {
                }
            };
            const bool ran = co_await blocking.run(step, async::LaneWork::read, true);
            if (!ran || !stepped)
                co_return;
            // Counted from the planned time, not from now. If the tick at 10 s takes 2.5 s, those
            // for 11 and 12 follow at once and 13 is on time again.
            next += kTick;
        }
    }

  private:
    asio::steady_timer timer_;
    bool aborted_ = false;
};

}  // namespace

PresenceFactory reported_presence(platform::PipeConnector connect) {
    using platform::os::HelloStore;
    // One store is shared by the sessions this factory builds; when it is empty, the hello source
    // answers false.
    auto store = std::make_shared<const std::optional<HelloStore>>(HelloStore::of_running_user());
    return [store, connect](const platform::SidBytes& user_sid,
                            const std::string& device_id) -> std::unique_ptr<PresenceSession> {
        std::function<bool()> hello = [store] { return store->has_value() && (*store)->supported(); };
        auto tracker = platform::create_presence_tracker(platform::agent_presence_sources(user_sid, std::move(hello)),
                                                         base::unix_now_secs());
        return std::make_unique<TrackedSession>(std::move(tracker), device_id, connect);
    };
}

std::shared_ptr<PresenceReporter> PresenceReporter::start(const asio::any_io_executor& strand,
                                                          async::BlockingLane& blocking,
                                                          const PresenceFactory& factory,
                                                          const platform::SidBytes& user_sid,
                                                          const std::string& device_id) {
    auto reporter = std::make_shared<TickingReporter>(strand);
    // The coroutine takes the factory, SID and device id by value, but the lane by reference, so
    // the lane must outlive the task.
    asio::co_spawn(strand, TickingReporter::run(reporter, blocking, factory, user_sid, device_id), asio::detached);
    return reporter;
}

}  // namespace ct::agent
