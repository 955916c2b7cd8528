#include "ct-relay-client/link/transport_entry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "capturing_reporter.hpp"
#include "ct-async/own_runtime.hpp"
#include "relay_test_kit.hpp"
#include "support/manual_clock.hpp"
#include "support/stand_in_helper.hpp"

namespace ct::relay_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::async::ShutdownFlag;
using ct::async::ShutdownObserver;
using ct::test::StandInHelper;
using test::outcome;
using test::settles;

// In milliseconds, while reports carry whole seconds: this start appears as "since":1700000000. It
// falls on a full second, so later advances of 5,000 and 7,000 ms add exactly 12.
constexpr std::int64_t kStartMillis = 1'700'000'000'000;

// An empty error becomes JSON null; another text is quoted without escaping, so it must hold no
// quotes or backslashes.
std::string status_line(bool connected, const std::string& error, std::int64_t since) {
    return std::string(R"({"op":"remote.relay.status","params":{"connected":)") + (connected ? "true" : "false") +
           R"(,"last_error":)" + (error.empty() ? "null" : "\"" + error + "\"") + R"(,"since":)" +
           std::to_string(since) + "}}\n";
}

// A helper whose status answers are `{}` (or silence), and what it was sent, in order.
struct StatusHelper {
    // A plain bool that the handler reads at each request, so set it before the run starts.
    bool silent = false;
    // The handler captures this, so the object has to stay where it was built; a copy or move
    // would leave the handler reading the old one.
    StandInHelper helper{[this](const StandInHelper::Request&) {
        return silent ? StandInHelper::silence() : StandInHelper::result("{}");
    }};

    std::vector<std::string> reports() const {
        std::vector<std::string> out;
        // A line without its newline is still arriving and is not counted. The find comes first,
        // so back() is not called on an empty line.
        for (const auto& line : helper.received())
            if (line.find("remote.relay.status") != std::string::npos && line.back() == '\n')
                out.push_back(line);
        return out;
    }
};

struct LinkFixture {
    std::shared_ptr<ct::test::ManualClock> clock = std::make_shared<ct::test::ManualClock>(kStartMillis);
    StatusHelper helper;
    std::shared_ptr<LinkContext> context;

    // With the default interval of one hour the timer adds no line during a test: what follows the
    // first report comes from a change or from the end of the run.
    explicit LinkFixture(std::chrono::milliseconds report_interval = std::chrono::hours(1),
                         std::chrono::milliseconds slack = 2s) {
        HelperClientSettings limits;
        limits.deadline_slack = slack;
        HelperClient client(helper.helper.path(), helper.helper.connector(),
                            std::make_shared<test::CapturingReporter>(), limits);
        LinkSettings settings;
        settings.report_interval = report_interval;
        context = std::make_shared<LinkContext>(LinkContext{std::move(client), nullptr, nullptr, settings,
                                                            std::make_shared<LinkStatus>(clock)});
    }
    LinkStatus& status() { return *context->status; }

    // run_transport on a runtime of its own, with `pump` beside the reporter and an idle connect
    // task; its outcome text when it ends.
    std::future<std::string> start(ShutdownObserver shutdown, LinkTask pump = idle_link_task) {
        // The thread gets its own reference to the context and copies of the rest, so it does not
        // touch the fixture object. A future from std::async waits in its destructor, so the run
        // must be brought to an end before the test can leave.
        return std::async(std::launch::async, [ctx = context, shutdown, pump] {
            return outcome(
                ct::async::detail::run_on_own_runtime(run_transport(ctx, shutdown, LinkTasks{pump, idle_link_task})));
        });
    }
};

TEST(LinkStatus, TheUpdateRuleAndWhatEachChangeReports) {
    LinkFixture f;
    ShutdownFlag shutdown;
    auto run = f.start(shutdown.observer());
    const auto start_s = kStartMillis / 1000;
    ASSERT_TRUE(settles([&] { return f.helper.reports().size() == 1; }));

    const RelayClientError unreachable(RelayClientErrorCode::relay_unreachable);
    // Time passes, but the link was already down and stays down, so the second and third reports
    // keep the starting second.
    f.clock->advance(5'000);
    f.status().set(false, &unreachable);
    ASSERT_TRUE(settles([&] { return f.helper.reports().size() == 2; }));
    f.status().set(false, &unreachable);
    // Setting the same state and the same error again is no change: the version stays at 1 and no
    // report follows.
    EXPECT_EQ(f.status().snapshot().version, 1u);
    // The 120 s given here do not reach the report, which shows just the code text relay_http_503.
    const auto http503 = RelayClientError::relay_http(503, 120s);
    f.status().set(false, &http503);
    ASSERT_TRUE(settles([&] { return f.helper.reports().size() == 3; }));

    f.clock->advance(7'000);
    // Going from false to true renews since: 5,000 + 7,000 ms after the start is start_s + 12.
    f.status().set(true);
    ASSERT_TRUE(settles([&] { return f.helper.reports().size() == 4; }));
    EXPECT_EQ(f.status().snapshot().since, static_cast<std::uint64_t>(start_s + 12));
    // The same `connected` with an error keeps `since`.
    f.status().record_error(unreachable);
    ASSERT_TRUE(settles([&] { return f.helper.reports().size() == 5; }));

    // Shutdown adds the sixth line, disconnected and without an error. The clock has not moved
    // since the connect, so it also shows start_s + 12.
    shutdown.set();
    EXPECT_EQ(run.get(), "ok");
    EXPECT_EQ(f.helper.reports(), (std::vector<std::string>{
                                      status_line(false, "", start_s),
                                      status_line(false, "relay_unreachable", start_s),
                                      status_line(false, "relay_http_503", start_s),
                                      status_line(true, "", start_s + 12),
                                      status_line(true, "relay_unreachable", start_s + 12),
                                      status_line(false, "", start_s + 12),
                                  }));
}

TEST(LinkStatus, WithoutChangesAReportGoesOutAtStartAndEveryInterval) {
    LinkFixture f(20ms);
    ShutdownFlag shutdown;
    auto run = f.start(shutdown.observer());
    // At least 4, not exactly 4, because another interval may pass between two looks.
    ASSERT_TRUE(settles([&] { return f.helper.reports().size() >= 4; }));
    shutdown.set();
    EXPECT_EQ(run.get(), "ok");
    const auto reports = f.helper.reports();
    // The last line is left out because it is the final report sent at shutdown, not one of the
    // interval's.
    for (std::size_t i = 0; i + 1 < reports.size(); ++i)
        EXPECT_EQ(reports[i], status_line(false, "", kStartMillis / 1000)) << i;
}

TEST(LinkStatus, SinceIsZeroBefore1970) {
    // The result is unsigned, so a time before 1970 is held at 0; converting -5 directly would
    // wrap to a huge number. Part seconds are cut off: 999 ms gives 0 and 1,999 ms gives 1.
    EXPECT_EQ(unix_seconds(ct::test::ManualClock(-5'000)), 0u);
    EXPECT_EQ(unix_seconds(ct::test::ManualClock(999)), 0u);
    EXPECT_EQ(unix_seconds(ct::test::ManualClock(1'999)), 1u);
    LinkStatus status(std::make_shared<ct::test::ManualClock>(-1));
    EXPECT_EQ(status.snapshot().since, 0u);
    EXPECT_FALSE(status.snapshot().connected);
    EXPECT_FALSE(status.snapshot().last_error.has_value());
}

asio::awaitable<RelayStatus> failing_pump(const LinkContext&, ShutdownObserver) {
    // The wait suspends the coroutine once, so the other tasks get a chance to run before this one
    // fails.
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return RelayClientErrorCode::queue_corrupt;
}

TEST(RelayTransportEntry, AFailingTaskEndsTheLinkAndIsReportedAndReturned) {
    LinkFixture f;
    ShutdownFlag shutdown;
    f.status().set(true);
    auto run = f.start(shutdown.observer(), failing_pump);
    EXPECT_EQ(run.get(), "queue_corrupt");
    const auto reports = f.helper.reports();
    ASSERT_FALSE(reports.empty());
    // Looks at the last line because the number of reports before the failure is not fixed.
    EXPECT_EQ(reports.back(), status_line(false, "queue_corrupt", kStartMillis / 1000));
    // The failure ends the other tasks without setting the caller's flag, so the caller can tell
    // it from a requested shutdown.
    EXPECT_FALSE(shutdown.is_set());
}

TEST(RelayTransportEntry, ShutdownEndsEveryTaskWithSuccessAndAFinalReport) {
    LinkFixture f;
    ShutdownFlag shutdown;
    f.status().set(true);
    auto run = f.start(shutdown.observer());
    ASSERT_TRUE(settles([&] { return f.helper.reports().size() == 1; }));
    shutdown.set();
    EXPECT_EQ(run.get(), "ok");
    // Exactly two: one at the start and one at the end.
    ASSERT_EQ(f.helper.reports().size(), 2u);
    EXPECT_EQ(f.helper.reports()[1], status_line(false, "", kStartMillis / 1000));
}

TEST(RelayTransportEntry, AHelperThatNeverAnswersTheFinalReportDoesNotHoldTheExit) {
    LinkFixture f(std::chrono::hours(1), 200ms);
    f.helper.silent = true;
    ShutdownFlag shutdown;
    // Set before the run starts, so an idle task cannot be what keeps the run waiting, just the
    // unanswered report.
    shutdown.set();
    auto run = f.start(shutdown.observer());
    // The report's own deadline (shortened here from 5 s) ends the wait.
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    // A final report that fails does not turn a requested shutdown into an error.
    EXPECT_EQ(run.get(), "ok");
}

}  // namespace
}  // namespace ct::relay_client
