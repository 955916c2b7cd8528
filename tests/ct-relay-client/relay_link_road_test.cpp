// A bound transport's whole link against the in-process test relay and the stand-in helper:
// the outbound pump, the spool drain inside a real relay session and the inbound delivery,
// and how the connect loop lets a connected session end at shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-async/own_runtime.hpp"
#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/link/link_supervisor.hpp"
#include "ct-relay-client/link/presence.hpp"
#include "ct-relay-client/link/transport_entry.hpp"
#include "session_fixture.hpp"
#include "support/staged_root.hpp"

namespace ct::relay_client {
namespace {

using namespace std::chrono_literals;
using ct::async::ShutdownFlag;
using ct::async::ShutdownObserver;
using ct::test::StandInHelper;
using test::envelope_text;
using test::outcome;
using test::SessionFixture;
using test::settles;
using ConnectedAt = std::chrono::steady_clock::time_point;

// The helper's outbox for the link: one batch on the first poll, nothing after; every
// acknowledgement kept as "<stage> <ids>".
class LinkOutbox {
  public:
    // The batch is taken by value, so the test can go on comparing with its own copy.
    explicit LinkOutbox(std::vector<std::string> batch) : batch_(std::move(batch)) {}

    // Picks the reply by the operation's name and records acknowledgements on the way. State is
    // touched under the lock because the test reads it while the link is still running.
    StandInHelper::Answer answer(const StandInHelper::Request& request) {
        const auto params = nlohmann::json::parse(request.params);
        std::lock_guard lock(mutex_);
        if (request.op == "remote.relay.outbound.poll") {
            // Only the first poll sees 0. Later ones get an empty array, so an envelope that
            // arrives twice at the relay was not handed out twice here.
            const bool first = polls_++ == 0;
            return StandInHelper::result(R"({"envelopes":)" + test::json_array(first ? batch_ : std::vector<std::string>{}) +
                                         "}");
        }
        if (request.op == "remote.relay.outbound.ack") {
            // Joins the ids in the order the link sent them: a `spooled` acknowledgement for m1
            // and m2 is kept as "spooled m1,m2", so order and grouping can be compared at once.
            std::string ids;
            for (const auto& envelope : params.at("envelopes"))
                ids += (ids.empty() ? "" : ",") + envelope.at("id").get<std::string>();
            acks_.push_back(params.at("stage").get<std::string>() + " " + ids);
            return StandInHelper::result(R"({"retired_count":0})");
        }
        return StandInHelper::result("{}");
    }
    // Returns a copy made under the lock, which stays valid while further acknowledgements arrive.
    std::vector<std::string> acks() const {
        std::lock_guard lock(mutex_);
        return acks_;
    }

  private:
    std::vector<std::string> batch_;
    mutable std::mutex mutex_;
    int polls_ = 0;
    std::vector<std::string> acks_;
};

// Returns the size of the list when the event is missing. A missing event on the left of a
// less-than check makes it fail, but one on the right makes it pass, so the right-hand index needs
// its own check against the size.
std::size_t event_index(const std::vector<std::string>& events, const std::string& event) {
    return static_cast<std::size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

TEST(RelayLink, PolledEnvelopesAreSpooledDrainedAfterThePullAndPushedOnesAcknowledged) {
    SessionFixture f;
    // The recipient has to exist at the relay before the link starts, since the test waits for
    // both envelopes in its mailbox.
    ASSERT_TRUE(f.relay.register_device("d2", f.account_id, test::RelayDeviceKey().dk_pub()).ok());
    const std::vector<std::string> batch{envelope_text("m1"), envelope_text("m2")};
    LinkOutbox outbox(batch);
    f.on_other = [&outbox](const StandInHelper::Request& request) { return outbox.answer(request); };
    ct::test::TempDir dir("ct-link-road");
    test::CapturingReporter reporter;
    // The queue is opened before the transport starts, because the link spools into it and the
    // test watches it run empty.
    f.context->queue = queue_open_now(dir.path(), reporter).value();
    // The transport shares the fixture's context without owning it.
    std::shared_ptr<LinkContext> context(std::shared_ptr<LinkContext>{}, f.context.get());

    ShutdownFlag shutdown;
    // The link runs on a second thread until shutdown, which leaves this one free to watch and to
    // push. The observer is taken before that thread starts.
    auto run = std::async(std::launch::async, [&, observer = shutdown.observer()] {
        return outcome(ct::async::detail::run_on_own_runtime(run_transport(context, observer, relay_link_tasks())));
    });

    // Out: spooled, checked with the helper, sent, confirmed, and only then gone from disk.
    ASSERT_TRUE(settles([&] { return f.relay.mailbox("d2").size() == 2 && f.context->queue->pending().empty(); }, 30s));
    EXPECT_EQ(f.relay.mailbox("d2"), batch);
    // Three stages for one batch: stored on disk, checked again before sending, and taken by the
    // relay. An exact list also rules out a repeated or split acknowledgement.
    EXPECT_EQ(outbox.acks(), (std::vector<std::string>{"spooled m1,m2", "inspect m1,m2", "accepted m1,m2"}));
    const auto events = f.events();
    const auto pull = event_index(events, "relay GET /v1/approvals");
    const auto upload = event_index(events, "relay POST /v1/messages");
    // Without this check a missing upload would count as later than the pull, and the next line
    // would pass.
    ASSERT_LT(upload, events.size());
    EXPECT_LT(pull, upload);
    EXPECT_TRUE(f.context->status->snapshot().connected);

    // In: an envelope the relay pushes reaches the helper and is acknowledged to the relay.
    const std::string pushed = test::test_envelope("in-1", f.device_id);
    ASSERT_TRUE(f.relay.push_envelope(f.device_id, pushed).ok());
    ASSERT_TRUE(settles([&] { return f.relay.mailbox(f.device_id).empty() && !f.delivered().empty(); }, 30s));
    // Both sides are compared as dumped JSON, so whitespace and member order in the pushed text do
    // not matter.
    EXPECT_EQ(f.delivered(), (std::vector<std::string>{nlohmann::json::parse(pushed).dump()}));
    // A new snapshot, since `events` was taken before the push.
    const auto later = f.events();
    EXPECT_LT(event_index(later, "helper remote.relay.inbound"), event_index(later, "relay POST /v1/messages/ack"));
    // Makes the comparison above count: the acknowledgement really happened.
    EXPECT_LT(event_index(later, "relay POST /v1/messages/ack"), later.size());

    // Shutdown ends the session by itself, so the relay sees its Close frame.
    shutdown.set();
    // Waits with a limit first, as `get` alone would block without one if the link failed to stop.
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(run.get(), "ok");
    const auto sockets = f.relay.presence();
    ASSERT_EQ(sockets.size(), 1u);
    // Compared as an optional, so a socket for which no close code was recorded fails too.
    EXPECT_EQ(sockets[0].close_code, std::optional<int>(0));
    EXPECT_FALSE(f.context->status->snapshot().connected);
}

// Sessions driven by the test, under the real connect loop.
struct SessionLoopRun {
    SessionFixture f;
    ShutdownFlag shutdown;
    // Declared last and therefore destroyed first. The destructor of a future from `std::async`
    // waits for its task, so the fixture and the flag are still there while the loop's thread uses
    // them.
    std::future<std::string> result;

    // Moves the session into the task, which keeps a lambda's captures alive for as long as the
    // loop may run the coroutine made from it.
    void start(RelaySessionRun session) {
        result = std::async(std::launch::async, [this, session = std::move(session), observer = shutdown.observer()] {
            return outcome(ct::async::detail::run_on_own_runtime(connect_loop(*f.context, observer, session)));
        });
    }
    // Returns a text instead of hanging when the loop does not stop within 30 s. It takes the
    // result out of the future, so it can be called once per run.
    std::string ended() {
        if (result.wait_for(30s) != std::future_status::ready)
            return "still running";
        return result.get();
    }
};

TEST(ConnectLoop, AtShutdownAConnectedSessionIsLetEndByItself) {
    SessionLoopRun loop;
    std::atomic<bool> saw_shutdown = false;
    std::atomic<bool> finished = false;
    ShutdownFlag release;
    loop.start([&, released = release.observer()](const LinkContext& context, ShutdownObserver shutdown,
                                                   std::optional<ConnectedAt>& connected_at) -> boost::asio::awaitable<RelayStatus> {
        // Filling `connected_at` and setting the status make this a connected session. The session
        // in the next test does neither and is dropped.
        connected_at = context.monotonic();
        context.status->set(true);
        co_await ct::async::shutdown_wait(shutdown);
        saw_shutdown = true;
        // Stands for the Close frame still being written.
        co_await ct::async::shutdown_wait(released);
        finished = true;
        co_return RelayStatus{};
    });
    ASSERT_TRUE(settles([&] { return loop.f.context->status->snapshot().connected; }, 30s));
    loop.shutdown.set();
    // Once this holds, the session has noticed the shutdown and is held back by `release` alone.
    ASSERT_TRUE(settles([&] { return saw_shutdown.load(); }, 30s));
    EXPECT_FALSE(finished);
    release.set();
    EXPECT_EQ(loop.ended(), "ok");
    // Set only if the coroutine was resumed after `release`; a dropped session would leave it
    // false although the loop ended well.
    EXPECT_TRUE(finished);
}

TEST(ConnectLoop, AtShutdownASessionStillSigningInIsDropped) {
    SessionLoopRun loop;
    std::atomic<bool> started = false;
    loop.start([&](const LinkContext&, ShutdownObserver,
                   std::optional<ConnectedAt>&) -> boost::asio::awaitable<RelayStatus> {
        started = true;
        // Does not complete by itself, so the loop has to drop the session for the run to end. The
        // error below gives the coroutine a return value and must not become the outcome.
        co_await until_dropped();
        co_return RelayClientErrorCode::relay_unreachable;
    });
    // Waits until the session runs; otherwise the shutdown could come before it and the test would
    // show nothing about dropping one.
    ASSERT_TRUE(settles([&] { return started.load(); }, 30s));
    loop.shutdown.set();
    EXPECT_EQ(loop.ended(), "ok");
    EXPECT_FALSE(loop.f.context->status->snapshot().connected);
}

}  // namespace
}  // namespace ct::relay_client
