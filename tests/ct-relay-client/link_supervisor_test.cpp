/*
 * Tests the loop that keeps starting relay sessions and the supervisor that runs this loop beside
 * a pump task. Scripted sessions stand in for real ones: each step says how long it was connected
 * and how it ended, and a manual clock and sleeper let minutes of back-off pass without real
 * waiting. The loop runs in a second thread, and the tests read the recorded waits, the status
 * seen by each session and the final outcome. Once the script is used up, a further session waits
 * for shutdown, which gives every test a stable point to stop at.
 */
#include "ct-relay-client/link/link_supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-async/own_runtime.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_sleeper.hpp"
#include "support/stand_in_helper.hpp"
#include "capturing_reporter.hpp"
#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::async::ShutdownFlag;
using ct::async::ShutdownObserver;
using ct::test::StandInHelper;
using test::outcome;
using test::settles;
using Instant = std::chrono::steady_clock::time_point;

// What one scripted session does: how long it stays connected (none: it never connects) and
// how it ends; a session beyond the script waits for shutdown.
struct SessionStep {
    std::optional<std::chrono::seconds> connected_for;
    std::optional<RelayClientErrorCode> error;
    // A value other than 0 takes precedence over the error above. With neither set, the session
    // ends with success.
    std::uint16_t http_status = 0;
    std::chrono::seconds retry_after{0};
};

// The connect loop's world: a manual clock as its monotonic time, a sleeper that advances it,
// the scripted sessions and what each saw of the link status when it began.
class LoopRig {
  public:
    explicit LoopRig(std::vector<SessionStep> script, LinkSettings settings = {},
                     std::shared_ptr<const ct::base::Sleeper> sleeper = nullptr)
        : script_(std::move(script)) {
        HelperClient client(helper_.path(), helper_.connector(), std::make_shared<test::CapturingReporter>());
        context_ = std::make_unique<LinkContext>(LinkContext{std::move(client), nullptr, nullptr, settings,
                                                             std::make_shared<LinkStatus>(clock_)});
        // A sleeper passed in takes the place of the manual one, and waits() then stays empty
        // because it reads the manual one.
        context_->sleeper = sleeper ? std::move(sleeper) : sleeper_;
        // Only differences between these instants matter, so Unix milliseconds can serve as steady
        // time. Even in nanoseconds, 1.7e12 ms becomes 1.7e18, which fits a signed 64-bit count.
        // The lambda shares ownership of the clock.
        context_->monotonic = [clock = clock_] { return Instant(std::chrono::milliseconds(clock->now_unix_millis())); };
    }
    ~LoopRig() {
        // The flag has to be set before the wait, or a session parked for shutdown would keep the
        // destructor waiting. The future is no longer valid once ended() has taken its result, and
        // not yet valid if nothing was started.
        flag_.set();
        if (result_.valid())
            result_.wait();
    }

    RelaySessionRun session() {
        // The captured pointer lives in the lambda object and not in the coroutine's frame, so the
        // callable must outlive the sessions it starts. The last parameter is an output: it tells
        // the loop when the session connected.
        return [this](const LinkContext& context, ShutdownObserver shutdown,
                      std::optional<Instant>& connected_at) -> asio::awaitable<RelayStatus> {
            std::size_t index = 0;
            {
                // Number and snapshot are taken together, before the step changes anything, so the
                // entry shows the status the loop left behind. The inner scope releases the lock
                // before the coroutine can suspend.
                std::lock_guard lock(mutex_);
                index = started_.size();
                started_.push_back(context.status->snapshot());
            }
            if (index >= script_.size()) {
                co_await ct::async::shutdown_wait(shutdown);
                co_return RelayStatus{};
            }
            const SessionStep& step = script_[index];
            if (step.connected_for) {
                // Set before the clock moves, so the loop measures exactly the scripted time: a
                // step of 45 s looks 45 s long without any real delay.
                connected_at = context.monotonic();
                context.status->set(true);
                clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(*step.connected_for).count());
            }
            if (step.http_status != 0)
                co_return RelayClientError::relay_http(step.http_status, step.retry_after);
            if (step.error)
                co_return *step.error;
            co_return RelayStatus{};
        };
    }

    void start(LinkTask pump = idle_link_task) {
        LinkTasks tasks{std::move(pump), connect_loop_task(session())};
        // The thread gets its own copies of the tasks and the observer, but works on the rig's
        // context, so the rig must stay alive until the result is there.
        result_ = std::async(std::launch::async, [this, tasks, observer = flag_.observer()] {
            return ct::async::detail::run_on_own_runtime(run_relay_link(*context_, observer, tasks));
        });
    }
    void start_loop_only() {
        result_ = std::async(std::launch::async, [this, observer = flag_.observer()] {
            return ct::async::detail::run_on_own_runtime(connect_loop(*context_, observer, session()));
        });
    }
    std::size_t sessions() const {
        std::lock_guard lock(mutex_);
        return started_.size();
    }
    LinkStatusSnapshot seen_by(std::size_t session) const {
        std::lock_guard lock(mutex_);
        return started_.at(session);
    }
    // Waits for the scripted sessions and the one after them, then stops.
    std::string run_script_then_stop() {
        // The extra session starts only after the wait that follows the last step, so that wait is
        // recorded too: three failures mean four sessions and three waits.
        if (!settles([&] { return sessions() > script_.size(); }, 30s))
            return "the sessions did not all start";
        return stop();
    }
    std::string stop() {
        flag_.set();
        return ended();
    }
    std::string ended() {
        // The limit turns a loop that does not stop into a readable failure. Taking the result
        // uses up the future, so this works once per start.
        if (result_.wait_for(30s) != std::future_status::ready)
            return "still running";
        return outcome(result_.get());
    }
    std::vector<std::chrono::milliseconds> waits() const { return sleeper_->waits(); }
    LinkStatus& status() { return *context_->status; }
    ShutdownFlag& flag() { return flag_; }

  private:
    std::vector<SessionStep> script_;
    StandInHelper helper_{[](const StandInHelper::Request&) { return StandInHelper::result("{}"); }};
    // Declared before the sleeper, whose initializer dereferences the clock.
    std::shared_ptr<ct::test::ManualClock> clock_ = std::make_shared<ct::test::ManualClock>(1'700'000'000'000);
    std::shared_ptr<ct::test::ManualSleeper> sleeper_ = std::make_shared<ct::test::ManualSleeper>(*clock_);
    std::unique_ptr<LinkContext> context_;
    mutable std::mutex mutex_;
    std::vector<LinkStatusSnapshot> started_;
    ShutdownFlag flag_;
    std::future<RelayStatus> result_;
};

const SessionStep kUnreachable{std::nullopt, RelayClientErrorCode::relay_unreachable};

TEST(LinkSupervisor, FailedSessionsWaitADoublingBackOffRaisedToTheRelaysRetryAfter) {
    // The wait doubles from 1 s after each failed session. A Retry-After can lengthen one wait but
    // not shorten it, and a failed session that was connected long enough starts the series again.
    struct Case {
        const char* name;
        std::vector<SessionStep> script;
        std::vector<std::chrono::milliseconds> waits;
        std::string last_error;
    };
    // With Retry-After 120 the third wait is max(4, 120) = 120 s, yet the next is 8 s, so the
    // doubling goes on from 4. With Retry-After 3 it stays max(4, 3) = 4 s. A failure after 45 s
    // connected starts again at 1 s, one after 29 s goes on to 2 s. At the ceiling, 32 doubled
    // would be 64 and is cut to 60.
    const std::vector<Case> cases = {
        {"three short failures", {kUnreachable, kUnreachable, kUnreachable}, {1s, 2s, 4s}, "relay_unreachable"},
        {"a 503 with Retry-After 120 at 4 s",
         {kUnreachable, kUnreachable, SessionStep{std::nullopt, std::nullopt, 503, 120s}, kUnreachable},
         {1s, 2s, 120s, 8s}, "relay_unreachable"},
        {"a Retry-After shorter than the back-off",
         {kUnreachable, kUnreachable, SessionStep{std::nullopt, std::nullopt, 429, 3s}}, {1s, 2s, 4s}, "relay_http_429"},
        {"a session of 45 s restarts the back-off",
         {kUnreachable, kUnreachable, SessionStep{45s, RelayClientErrorCode::relay_protocol_error}, kUnreachable},
         {1s, 2s, 1s, 2s}, "relay_unreachable"},
        {"a session of 29 s does not",
         {kUnreachable, SessionStep{29s, RelayClientErrorCode::relay_protocol_error}}, {1s, 2s}, "relay_protocol_error"},
        {"the ceiling",
         std::vector<SessionStep>(9, kUnreachable), {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}, "relay_unreachable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig(c.script);
        rig.start_loop_only();
        EXPECT_EQ(rig.run_script_then_stop(), "ok");
        EXPECT_EQ(rig.waits(), c.waits);
        // Read after the stop, so it also shows that the shutdown did not clear the last failure.
        EXPECT_EQ(rig.status().snapshot().last_error, c.last_error);
        EXPECT_FALSE(rig.status().snapshot().connected);
        // Each session after a failure began with that failure shown.
        EXPECT_FALSE(rig.seen_by(c.script.size()).connected);
    }
}

TEST(LinkSupervisor, ASuccessfulSessionShowsTheLinkDownWithoutAnErrorAndRestartsAtOnce) {
    // The successful session lasted just 10 s, too short to restart the back-off had it failed.
    // Success restarts it whatever the length.
    LoopRig rig({kUnreachable, SessionStep{10s, std::nullopt}, kUnreachable});
    rig.start_loop_only();
    EXPECT_EQ(rig.run_script_then_stop(), "ok");
    // The wait after the first failure, none after the success, 1 s again after the last.
    EXPECT_EQ(rig.waits(), (std::vector<std::chrono::milliseconds>{1s, 1s}));
    const auto third = rig.seen_by(2);
    EXPECT_FALSE(third.connected);
    EXPECT_EQ(third.last_error, std::nullopt);
}

TEST(LinkSupervisor, ShutdownDuringABackOffEndsTheLoopAtOnceWithoutAStatusUpdate) {
    LinkSettings settings;
    // A real timer with a wait of 60 s, while stop() gives up after 30 s. An outcome of ok is
    // therefore possible only if the shutdown cuts the wait short.
    settings.backoff_initial = 60s;
    LoopRig rig({kUnreachable}, settings, std::make_shared<ct::base::TimerSleeper>());
    rig.start_loop_only();
    // The failure is shown before the back-off begins, so the version read next already includes
    // it and should not change any more.
    ASSERT_TRUE(settles([&] { return rig.status().snapshot().last_error.has_value(); }, 30s));
    const auto version = rig.status().snapshot().version;
    EXPECT_EQ(rig.stop(), "ok");
    EXPECT_EQ(rig.sessions(), 1u);
    EXPECT_EQ(rig.status().snapshot().version, version);
}

TEST(LinkSupervisor, ShutdownDuringASessionEndsTheLoopWithoutAStatusUpdate) {
    // With an empty script the very first session waits for shutdown, so the status stays at
    // version 0.
    LoopRig rig({});
    rig.start_loop_only();
    ASSERT_TRUE(settles([&] { return rig.sessions() == 1; }, 30s));
    EXPECT_EQ(rig.stop(), "ok");
    EXPECT_EQ(rig.status().snapshot().version, 0u);
    EXPECT_TRUE(rig.waits().empty());
}

asio::awaitable<RelayStatus> pump_that_fails(const LinkContext&, ShutdownObserver) {
    // The short delay lets the other tasks of the link get going first, so the failure has
    // something running to end.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return RelayClientErrorCode::queue_corrupt;
}

TEST(LinkSupervisor, AFailingPumpEndsTheLinkAlthoughTheConnectLoopIsHealthy) {
    LoopRig rig({});
    rig.start(pump_that_fails);
    EXPECT_EQ(rig.ended(), "queue_corrupt");
    // The link stops its healthy tasks without touching the caller's flag, so whoever owns the
    // flag can still tell a failure from a shutdown.
    EXPECT_FALSE(rig.flag().is_set());
}

TEST(LinkSupervisor, ShutdownEndsAllThreeWithSuccess) {
    LoopRig rig({kUnreachable});
    rig.start();
    // The second session starts after one failure and its back-off, so the shutdown meets a loop
    // that has already gone round once.
    ASSERT_TRUE(settles([&] { return rig.sessions() == 2; }, 30s));
    EXPECT_EQ(rig.stop(), "ok");
}

TEST(LinkSupervisor, AConnectTaskThatFailsEndsTheLinkToo) {
    // The connect loop never fails; any task of the link that does ends it.
    LinkTasks tasks{idle_link_task, pump_that_fails};
    ShutdownFlag shutdown;
    HelperClient client("/nonexistent", std::make_shared<test::CapturingReporter>());
    LinkContext context{client, nullptr, nullptr, LinkSettings{},
                        std::make_shared<LinkStatus>(std::make_shared<ct::test::ManualClock>())};
    // Long enough that no periodic report falls within the test, which leaves the failing task as
    // the one thing that can end the link.
    context.settings.report_interval = std::chrono::hours(1);
    auto result = ct::async::detail::run_on_own_runtime(run_relay_link(context, shutdown.observer(), tasks));
    EXPECT_EQ(outcome(result), "queue_corrupt");
}

}  // namespace
}  // namespace ct::relay_client
