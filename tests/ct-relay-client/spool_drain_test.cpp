#include "ct-relay-client/link/spool_drain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-async/own_runtime.hpp"
#include "ct-relay-client/records/envelope_views.hpp"
#include "ct-relay-client/records/link_bodies.hpp"
#include "support/manual_clock.hpp"
#include "support/staged_root.hpp"
#include "support/stand_in_helper.hpp"
#include "support/test_relay.hpp"
#include "capturing_reporter.hpp"
#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::test::StandInHelper;
using ct::test::TestRelay;
using test::CapturingReporter;
using test::envelope_text;
using test::outcome;
using test::settles;

// The helper's answers to the drain's acknowledgements: the retired count of each `inspect`
// call in turn (0 once the list is used up) and 0 for `accepted`; every stage recorded with
// the number of envelopes it named.
class AckDesk {
  public:
    // With `{2}` the first `inspect` is answered with 2 and later ones with 0, so a test lists
    // just the calls that retire something.
    explicit AckDesk(std::vector<int> inspect_counts = {})
        : inspect_(std::move(inspect_counts)), helper_([this](const StandInHelper::Request& r) {
              // The stage is read from the raw request line, so whatever does not carry the
              // inspect stage is booked as `accepted`.
              const bool inspect = r.line.find(R"("stage":"inspect")") != std::string::npos;
              // The helper calls this handler while the test may be reading the record, so the
              // list and the index share one lock.
              std::lock_guard lock(mutex_);
              // Stage and request line are kept in one string with a space between. The stage word
              // has no space itself, so the first space is the separator even when an envelope
              // contains spaces, and `stages` and `line` both cut there.
              stages_.push_back(std::string(inspect ? "inspect" : "accepted") + " " + r.line);
              int count = 0;
              // Only an `inspect` call uses up a count; an `accepted` call in between does not
              // shift the list.
              if (inspect && next_ < inspect_.size())
                  count = inspect_[next_++];
              return StandInHelper::result(R"({"retired_count":)" + std::to_string(count) + "}");
          }) {}

    // A new client for the desk's socket on each call, with a reporter of its own, so what the
    // client reports does not show up in `DrainRig::events`.
    HelperClient client() const {
        return HelperClient(helper_.path(), helper_.connector(), std::make_shared<CapturingReporter>());
    }
    // "inspect" or "accepted" for each call, in order.
    std::vector<std::string> stages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& s : stages_)
            out.push_back(s.substr(0, s.find(' ')));
        return out;
    }
    // The request line of call `i`.
    std::string line(std::size_t i) const {
        // `at` throws for a call that never came, so a test first asserts the number of stages.
        std::lock_guard lock(mutex_);
        return stages_.at(i).substr(stages_.at(i).find(' ') + 1);
    }

  private:
    std::vector<int> inspect_;
    std::size_t next_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> stages_;
    // Declared last, so that it is built after the lock and the lists its handler uses and
    // destroyed before them.
    StandInHelper helper_;
};

// The exact request line the drain must send, members in this order: the tests compare text, not
// parsed JSON.
std::string ack_line(const std::vector<std::string>& envelopes, const char* stage) {
    return R"({"op":"remote.relay.outbound.ack","params":{"envelopes":)" + test::json_array(envelopes) +
           R"(,"stage":")" + stage + R"("}})";
}

// A drain over a real queue, the ack desk and the test relay, its initial-pull flag and its
// shutdown held by the test.
class DrainRig {
  public:
    // The context gets the same queue object the test holds, so the test sees entries vanish as
    // the drain removes them. Clock and reporter are set afterwards on the finished context.
    explicit DrainRig(AckDesk& desk) {
        queue_ = queue_open_now(dir_.path(), reporter_).value();
        auto api = std::make_shared<RelayApi>(RelayApi{relay.url(), "dev-1", "acc-1", {}});
        context_ = std::make_unique<LinkContext>(LinkContext{desk.client(), std::move(api), queue_, LinkSettings{},
                                                             std::make_shared<LinkStatus>(clock_)});
        context_->clock = clock_;
        context_->events = events_;
    }
    // Ends a drain that is still running, wherever it waits: the shutdown flag stops one that
    // sleeps on an empty queue, and dropping the pull flag releases one that still waits for the
    // pull. Both must come before the wait, because otherwise a test that returned early on a
    // failed assertion would hang here. The future is invalid if the drain was never started or
    // its result was already taken, hence the check.
    ~DrainRig() {
        shutdown_.set();
        pull_.reset();
        if (result_.valid())
            result_.wait();
    }

    // Each call is a push of its own, so two calls with new texts make two entries, numbered 1 and
    // 2. It does not ring the queue's wake-up; a test with a sleeping drain does that itself.
    void spool(std::vector<std::string> batch) {
        ASSERT_TRUE(ct::async::detail::run_on_own_runtime(queue_->push_back(std::move(batch))).ok());
    }
    void start() {
        // The session is built in the capture, on the calling thread, so its observer exists
        // before `start` returns. A test may therefore call `session_gone` right afterwards
        // without the new thread touching a destroyed flag.
        result_ = std::async(std::launch::async, [this, session = session()] {
            return ct::async::detail::run_on_own_runtime(spool_drain(*context_, session, shutdown_.observer()));
        });
    }
    // Needs the pull flag to be there still, so it cannot be called after `session_gone`. The
    // token is handed over by address and lives as long as the rig.
    DrainSession session() const { return DrainSession{pull_->observer(), &token_}; }
    void pull_delivered() { pull_->set(); }
    // Destroys the flag without setting it, which is how the drain learns that the session ended
    // before its pull was delivered.
    void session_gone() { pull_.reset(); }
    // Takes the result out of the future, so after a real outcome neither `ended` nor `running`
    // may be called again. On a timeout the future is left as it was and the destructor can still
    // wait for it.
    std::string ended() {
        if (result_.wait_for(30s) != std::future_status::ready)
            return "still running";
        return outcome(result_.get());
    }
    std::string stop() {
        shutdown_.set();
        return ended();
    }
    // A wait of zero only asks for the state. The drain is launched with `async`, so the answer is
    // never `deferred`, which would read as running.
    bool running() const { return result_.wait_for(0s) != std::future_status::ready; }

    SpoolQueue& queue() { return *queue_; }
    LinkContext& context() { return *context_; }
    ct::async::ShutdownFlag& shutdown() { return shutdown_; }
    std::vector<TestRelay::Recorded> uploads() const { return relay.requests(); }
    std::vector<CapturingReporter::Event> events() const { return events_->events(); }

    TestRelay relay;

  private:
    ct::test::TempDir dir_{"ct-drain"};
    // Hears only the opening of the queue. What the drain reports goes to `events_`, so the
    // expected event lists hold nothing from the open.
    CapturingReporter reporter_;
    std::shared_ptr<CapturingReporter> events_ = std::make_shared<CapturingReporter>();
    std::shared_ptr<ct::test::ManualClock> clock_ = std::make_shared<ct::test::ManualClock>(1'700'000'000'000);
    std::shared_ptr<SpoolQueue> queue_;
    std::unique_ptr<LinkContext> context_;
    ct::base::SecretString token_{"tok-1"};
    std::unique_ptr<ct::async::ShutdownFlag> pull_ = std::make_unique<ct::async::ShutdownFlag>();
    ct::async::ShutdownFlag shutdown_;
    // Declared last and so destroyed first: the future of an async launch blocks until its thread
    // ends, while the members that thread uses still exist.
    std::future<RelayStatus> result_;
};

// Returns the first header with exactly this spelling. A missing header and an empty one both give
// an empty string.
std::string header(const TestRelay::Recorded& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
        if (k == name)
            return v;
    return "";
}

TEST(SpoolDrain, NothingGoesUpBeforeThePullWasDelivered) {
    AckDesk desk;
    DrainRig rig(desk);
    rig.spool({envelope_text("m1")});
    rig.relay.script("POST /v1/messages", {.body = R"({"accepted":1})"});
    // Driven on this thread: once nothing is left to run, the drain waits for the flag.
    asio::io_context runtime;
    // An optional, so that a drain that has not ended can be told from one that ended with either
    // outcome.
    std::optional<RelayStatus> result;
    asio::co_spawn(runtime, spool_drain(rig.context(), rig.session(), rig.shutdown().observer()),
                   [&result](std::exception_ptr, RelayStatus status) { result.emplace(std::move(status)); });
    while (runtime.poll() > 0) {
    }
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(desk.stages().empty());
    EXPECT_TRUE(rig.uploads().empty());

    rig.pull_delivered();
    // The upload's exchange runs on this thread too: run until the entry is gone.
    while (!rig.queue().pending().empty() && runtime.run_one_for(20s) > 0) {
    }
    EXPECT_EQ(rig.uploads().size(), 1u);
    EXPECT_EQ(desk.stages(), (std::vector<std::string>{"inspect", "accepted"}));
    // With its queue empty the drain would sleep on, and `run` would not return; the shutdown lets
    // the coroutine finish and the runtime run out of work.
    rig.shutdown().set();
    runtime.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
}

// The entry is spooled beforehand to show that the drain leaves it alone: neither the helper nor
// the relay hears of it.
TEST(SpoolDrain, ASessionThatEndsBeforeItsPullWasDeliveredEndsTheDrainUnreachable) {
    AckDesk desk;
    DrainRig rig(desk);
    rig.spool({envelope_text("m1")});
    rig.start();
    rig.session_gone();
    EXPECT_EQ(rig.ended(), "relay_unreachable");
    EXPECT_TRUE(rig.uploads().empty());
    EXPECT_TRUE(desk.stages().empty());
}

TEST(SpoolDrain, ARunOfOthersGoesUpInOnePostAndLeavesDiskOnlyAfterTheAcceptedAck) {
    AckDesk desk;
    DrainRig rig(desk);
    const std::vector<std::string> others{envelope_text("m1"), envelope_text("m2"), envelope_text("m3")};
    rig.spool(others);
    rig.relay.script("POST /v1/messages", {.body = R"({"accepted":3})"});
    // The flag stays set, so it may be raised before the drain starts and the drain passes its
    // first wait at once.
    rig.pull_delivered();
    rig.start();
    ASSERT_TRUE(settles([&] { return rig.queue().pending().empty(); }, 30s));
    const auto uploads = rig.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "POST");
    EXPECT_EQ(uploads[0].target, "/v1/messages");
    EXPECT_EQ(uploads[0].body, envelopes_body(others));
    EXPECT_EQ(header(uploads[0], "Authorization"), "Device tok-1");
    ASSERT_EQ(desk.stages(), (std::vector<std::string>{"inspect", "accepted"}));
    EXPECT_EQ(desk.line(0), ack_line(others, "inspect"));
    EXPECT_EQ(desk.line(1), ack_line(others, "accepted"));
    EXPECT_TRUE(rig.running());  // an empty queue: it waits for the pump
    EXPECT_EQ(rig.stop(), "ok");
}

// The relay must confirm exactly the number of envelopes sent: for three sent, both 2 and 4 end
// the drain. In these cases the run was inspected but not taken, so the helper hears no `accepted`
// and the whole entry stays at the front for another session.
TEST(SpoolDrain, ARelayThatTakesLessThanTheRunEndsTheDrainWithTheEntryKept) {
    struct Case {
        const char* name;
        std::vector<std::string> entry;
        std::string route;
        TestRelay::Script answer;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"accepted 2 of 3", {envelope_text("m1"), envelope_text("m2"), envelope_text("m3")}, "POST /v1/messages",
         {.body = R"({"accepted":2})"}, "relay_protocol_error"},
        {"accepted 4 of 3", {envelope_text("m1"), envelope_text("m2"), envelope_text("m3")}, "POST /v1/messages",
         {.body = R"({"accepted":4})"}, "relay_protocol_error"},
        {"a reply answered ok false", {envelope_text("d1", "approval_decision")}, "POST /v1/approvals/d1/reply",
         {.body = R"({"ok":false})"}, "relay_protocol_error"},
        {"a refusal with its status", {envelope_text("m1")}, "POST /v1/messages", {.status = 503}, "relay_http_503"},
        // Refusals a later session may not meet: the session's token, a slow request, a busy relay.
        {"a reply answered 401", {envelope_text("d1", "approval_decision")}, "POST /v1/approvals/d1/reply",
         {.status = 401}, "relay_http_401"},
        {"a cancel answered 408", {envelope_text("c1", "approval_cancel")}, "POST /v1/approvals/c1/cancel",
         {.status = 408}, "relay_http_408"},
        {"messages answered 429", {envelope_text("m1")}, "POST /v1/messages", {.status = 429}, "relay_http_429"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AckDesk desk;
        DrainRig rig(desk);
        rig.spool(c.entry);
        rig.relay.script(c.route, c.answer);
        rig.pull_delivered();
        rig.start();
        EXPECT_EQ(rig.ended(), c.outcome);
        EXPECT_EQ(rig.queue().pending(), std::vector<std::uint64_t>{1});
        // The drain has ended by now, so this peek has the queue to itself. It reads the entry
        // back to show that no part of it was taken off.
        auto front = ct::async::detail::run_on_own_runtime(rig.queue().peek_front());
        ASSERT_TRUE(front.ok() && front->has_value());
        EXPECT_EQ((*front)->envelopes, c.entry);
        EXPECT_EQ(desk.stages(), std::vector<std::string>{"inspect"});
    }
}

// These refusals would meet every later try as well, so keeping the entry would block all that is
// spooled behind it. The run is taken off and reported instead, and the drain goes on.
TEST(SpoolDrain, ARefusalThatNoRetryChangesTakesTheFrontRunOffAndTheEntryBehindGoesUp) {
    struct Case {
        const char* name;
        std::string refused;
        std::string route;
        unsigned status;
        std::uint32_t event;
        std::string text;
    };
    // The same status can mean different things by class. A 404 for a cancel counts as done, since
    // there is nothing left to cancel, while a 404 for plain messages is a drop. A 409 for a
    // decision is done too.
    const std::vector<Case> cases = {
        {"a reply to an approval already decided", envelope_text("d1", "approval_decision"),
         "POST /v1/approvals/d1/reply", 409, kEventSpoolRunDone,
         "spool_run_done relay_http_409 seq=1 class=decision count=1"},
        {"a cancel of an approval the relay does not hold", envelope_text("c1", "approval_cancel"),
         "POST /v1/approvals/c1/cancel", 404, kEventSpoolRunDone,
         "spool_run_done relay_http_404 seq=1 class=cancel count=1"},
        {"a reply the relay cannot read", envelope_text("d1", "approval_decision"), "POST /v1/approvals/d1/reply",
         400, kEventSpoolRunDropped, "spool_run_dropped relay_http_400 seq=1 class=decision count=1"},
        {"messages too large for the relay", envelope_text("m1"), "POST /v1/messages", 413, kEventSpoolRunDropped,
         "spool_run_dropped relay_http_413 seq=1 class=other count=1"},
        {"an approval the relay refuses", envelope_text("A", "approval_request", 1700000300, 300), "POST /v1/approvals",
         422, kEventSpoolRunDropped, "spool_run_dropped relay_http_422 seq=1 class=approval count=1"},
        {"messages of another account", envelope_text("m1"), "POST /v1/messages", 404, kEventSpoolRunDropped,
         "spool_run_dropped relay_http_404 seq=1 class=other count=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AckDesk desk;
        DrainRig rig(desk);
        const std::string behind = envelope_text("d2", "approval_decision");
        rig.spool({c.refused});
        rig.spool({behind});
        // The refusal stands for good: every later try would meet it again.
        rig.relay.script(c.route, {.status = c.status});
        rig.relay.script("POST /v1/approvals/d2/reply", {.body = R"({"ok":true})"});
        rig.pull_delivered();
        rig.start();
        // The streamed `ended` runs only when the assertion fails. On success the future stays
        // untouched, which `running` and `stop` below rely on.
        ASSERT_TRUE(settles([&] { return rig.queue().pending().empty(); }, 30s)) << rig.ended();
        EXPECT_TRUE(rig.running());
        EXPECT_EQ(rig.stop(), "ok");
        const auto uploads = rig.uploads();
        ASSERT_EQ(uploads.size(), 2u);
        // Upload 0 was the refused run. The second is the entry behind it, sent by the same drain
        // without a new session.
        EXPECT_EQ(uploads[1].target, "/v1/approvals/d2/reply");
        EXPECT_EQ(uploads[1].body, link_envelope_body(behind));
        // The helper hears `accepted` only for what the relay took.
        EXPECT_EQ(desk.stages(), (std::vector<std::string>{"inspect", "inspect", "accepted"}));
        EXPECT_EQ(desk.line(2), ack_line({behind}, "accepted"));
        EXPECT_EQ(rig.events(), (std::vector<CapturingReporter::Event>{{c.event, c.text}}));
    }
}

// The first `inspect` names m1, m2 and m3 and is answered with 2, which retires the first two. The
// shortened run [m3] is inspected again, gets 0 and goes up alone, so the relay's count of 1 is
// the right one.
TEST(SpoolDrain, StaleEnvelopesAreDroppedWithoutUploadAndTheRestInspectedAgain) {
    AckDesk desk({2});
    DrainRig rig(desk);
    const std::vector<std::string> others{envelope_text("m1"), envelope_text("m2"), envelope_text("m3")};
    rig.spool(others);
    rig.relay.script("POST /v1/messages", {.body = R"({"accepted":1})"});
    rig.pull_delivered();
    rig.start();
    ASSERT_TRUE(settles([&] { return rig.queue().pending().empty(); }, 30s));
    EXPECT_EQ(rig.stop(), "ok");
    ASSERT_EQ(desk.stages(), (std::vector<std::string>{"inspect", "inspect", "accepted"}));
    EXPECT_EQ(desk.line(0), ack_line(others, "inspect"));
    EXPECT_EQ(desk.line(1), ack_line({others[2]}, "inspect"));
    const auto uploads = rig.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].body, envelopes_body(std::vector<std::string>{others[2]}));
}

// One entry with four envelopes splits into three runs in spooled order: the decision, the two
// approval requests that share id and expiry, and the cancel. Each run has its own `inspect` and
// `accepted`, which makes six helper calls.
TEST(SpoolDrain, EachClassGoesToItsOwnRelayCall) {
    AckDesk desk;
    DrainRig rig(desk);
    const std::string decision = envelope_text("d1", "approval_decision");
    // The space in the id shows that ids are percent-encoded in the path, as `c%201`.
    const std::string cancel = envelope_text("c 1", "approval_cancel");
    // The sizes 300 and 301 make the two texts differ. With equal texts the queue would leave the
    // second out as a copy.
    const std::vector<std::string> requests{envelope_text("A", "approval_request", 1700000300, 300),
                                            envelope_text("A", "approval_request", 1700000300, 301)};
    rig.spool({decision, requests[0], requests[1], cancel});
    rig.relay.script("POST /v1/approvals/d1/reply", {.body = R"({"ok":true})"});
    rig.relay.script("POST /v1/approvals/c%201/cancel", {.body = R"({"ok":true})"});
    rig.relay.script("POST /v1/approvals", {.body = R"({"accepted":2})"});
    rig.pull_delivered();
    rig.start();
    ASSERT_TRUE(settles([&] { return rig.queue().pending().empty(); }, 30s));
    EXPECT_EQ(rig.stop(), "ok");
    const auto uploads = rig.uploads();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0].target, "/v1/approvals/d1/reply");
    EXPECT_EQ(uploads[0].body, link_envelope_body(decision));
    EXPECT_EQ(uploads[1].target, "/v1/approvals");
    EXPECT_EQ(uploads[1].body, approval_envelopes_body("A", 1700000300, requests));
    EXPECT_EQ(uploads[2].target, "/v1/approvals/c%201/cancel");
    EXPECT_EQ(uploads[2].body, link_envelope_body(cancel));
    EXPECT_EQ(desk.stages().size(), 6u);
}

TEST(SpoolDrain, AnEmptyQueueSleepsUntilThePumpRingsTheWakeUp) {
    AckDesk desk;
    DrainRig rig(desk);
    rig.relay.script("POST /v1/messages", {.body = R"({"accepted":1})"});
    rig.pull_delivered();
    rig.start();
    // Spooled as the pump spools: without the wake-up nobody looks.
    rig.spool({envelope_text("m1")});
    // A wake-up with nobody waiting is kept for the next waiter, so it does not matter whether the
    // drain is already asleep at this point.
    rig.queue().wakeup().notify();
    ASSERT_TRUE(settles([&] { return rig.queue().pending().empty(); }, 30s));
    EXPECT_EQ(rig.uploads().size(), 1u);
    EXPECT_EQ(rig.stop(), "ok");
}

// Retiring 3 of 2 would reach beyond the run, so the answer is refused as a whole: nothing is
// taken off and nothing goes up.
TEST(SpoolDrain, AHelperThatAnswersOutsideTheRulesEndsTheDrain) {
    // More retired than the run holds.
    AckDesk desk({3});
    DrainRig rig(desk);
    rig.spool({envelope_text("m1"), envelope_text("m2")});
    rig.pull_delivered();
    rig.start();
    EXPECT_EQ(rig.ended(), "helper_protocol_error");
    EXPECT_EQ(rig.queue().pending(), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(rig.uploads().empty());
}

}  // namespace
}  // namespace ct::relay_client
