#include "ct-relay-client/link/outbound_pump.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ct-async/own_runtime.hpp"
#include "ct-relay-client/records/envelope_views.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_sleeper.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"
#include "support/stand_in_helper.hpp"
#include "capturing_reporter.hpp"
#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ct::test::StandInHelper;
using test::CapturingReporter;
using test::envelope_text;
using test::outcome;
using test::settles;

std::string poll_result(const std::vector<std::string>& envelopes) {
    return R"({"envelopes":)" + test::json_array(envelopes) + "}";
}

// The request line of a `spooled` acknowledgement of `envelopes`.
std::string ack_params(const std::vector<std::string>& envelopes) {
    return R"({"op":"remote.relay.outbound.ack","params":{"envelopes":)" + test::json_array(envelopes) +
           R"(,"stage":"spooled"}})";
}

// The stand-in helper's outbox, answered by the test's function of the call's number (polls and
// acknowledgements counted apart), every request recorded.
class Outbox {
  public:
    using Script = std::function<StandInHelper::Answer(const std::string& op, int call)>;
    explicit Outbox(Script script)
        : script_(std::move(script)), helper_([this](const StandInHelper::Request& request) {
              int call = 0;
              {
                  std::lock_guard lock(mutex_);
                  call = ++calls_[request.op];
                  requests_.push_back(request);
              }
              return script_(request.op, call);
          }) {}

    HelperClient client(HelperClientSettings settings) const {
        return HelperClient(helper_.path(), helper_.connector(), std::make_shared<CapturingReporter>(), settings);
    }
    int calls(const std::string& op) const {
        std::lock_guard lock(mutex_);
        auto at = calls_.find(op);
        return at == calls_.end() ? 0 : at->second;
    }
    // The request line of every acknowledgement, as sent.
    std::vector<std::string> acks() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : requests_)
            if (r.op == "remote.relay.outbound.ack")
                out.push_back(r.line);
        return out;
    }
    const StandInHelper& helper() const { return helper_; }

  private:
    Script script_;
    mutable std::mutex mutex_;
    std::map<std::string, int> calls_;
    std::vector<StandInHelper::Request> requests_;
    StandInHelper helper_;
};

const std::string kPoll = "remote.relay.outbound.poll";
const std::string kAck = "remote.relay.outbound.ack";

StandInHelper::Answer acked(int retired = 0) {
    return StandInHelper::result(R"({"retired_count":)" + std::to_string(retired) + "}");
}

// A pump over a real queue in a temporary folder, the stand-in helper and a sleeper that takes
// no time, run on a thread of its own until the test sets the shutdown flag.
class PumpRun {
  public:
    explicit PumpRun(const Outbox& outbox, HelperClientSettings settings = {20ms, 20ms, 20ms}) {
        queue_ = queue_open_now(dir_.path(), reporter_).value();
        context_ = std::make_unique<LinkContext>(LinkContext{outbox.client(settings), nullptr, queue_, LinkSettings{},
                                                             std::make_shared<LinkStatus>(clock_), sleeper_});
        result_ = std::async(std::launch::async, [this, observer = flag_.observer()] {
            return ct::async::detail::run_on_own_runtime(run_outbound_pump(*context_, observer));
        });
    }
    ~PumpRun() {
        flag_.set();
        if (result_.valid())
            result_.wait();
    }

    // The pump's result once it ended (within a generous limit, else a failure text).
    std::string ended() {
        if (result_.wait_for(30s) != std::future_status::ready)
            return "still running";
        return outcome(result_.get());
    }
    std::string stop() {
        flag_.set();
        return ended();
    }

    std::vector<std::chrono::milliseconds> waits() const { return sleeper_->waits(); }
    std::optional<std::string> last_error() const { return context_->status->snapshot().last_error; }
    SpoolQueue& queue() { return *queue_; }
    fs::path entry(std::uint64_t seq) const { return dir_.path() / spool_file_name(seq, "json"); }
    std::size_t files() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            n += e.path().filename() != "queue.lock";
        return n;
    }

  private:
    ct::test::TempDir dir_{"ct-pump"};
    CapturingReporter reporter_;
    std::shared_ptr<ct::test::ManualClock> clock_ = std::make_shared<ct::test::ManualClock>(1'700'000'000'000);
    std::shared_ptr<ct::test::ManualSleeper> sleeper_ = std::make_shared<ct::test::ManualSleeper>(*clock_);
    std::shared_ptr<SpoolQueue> queue_;
    std::unique_ptr<LinkContext> context_;
    ct::async::ShutdownFlag flag_;
    std::future<RelayStatus> result_;
};

TEST(OutboundPump, AFailingHelperIsAskedAgainAfterDoublingPausesResetByAGoodCycle) {
    const std::string a = envelope_text("a");
    Outbox outbox([&](const std::string& op, int call) {
        if (op == kAck)
            return acked();
        return call == 9 ? StandInHelper::result(poll_result({a})) : StandInHelper::silence();
    });
    PumpRun pump(outbox);
    ASSERT_TRUE(settles([&] { return pump.waits().size() >= 10; }, 30s));
    EXPECT_EQ(pump.stop(), "ok");
    const auto waits = pump.waits();
    const std::vector<std::chrono::milliseconds> expected{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 1s, 2s};
    EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 10), expected);
    // The good cycle spooled and acknowledged its batch and left the last error standing.
    EXPECT_EQ(pump.last_error(), "helper_unavailable");
    EXPECT_EQ(outbox.acks(), std::vector<std::string>{ack_params({a})});
    EXPECT_EQ(pump.queue().pending(), std::vector<std::uint64_t>{1});
}

TEST(OutboundPump, AnEmptyPollIsFollowedByAShortPauseAndNoAcknowledgement) {
    Outbox outbox([](const std::string& op, int) {
        return op == kPoll ? StandInHelper::result(poll_result({})) : acked();
    });
    PumpRun pump(outbox);
    ASSERT_TRUE(settles([&] { return pump.waits().size() >= 3; }, 30s));
    EXPECT_EQ(pump.stop(), "ok");
    for (const auto wait : pump.waits())
        EXPECT_EQ(wait, 25ms);
    EXPECT_EQ(outbox.calls(kAck), 0);
    EXPECT_EQ(pump.files(), 0u);
    EXPECT_EQ(pump.last_error(), std::nullopt);
}

TEST(OutboundPump, TheLargestBatchIsSpooledWakesTheDrainAndIsAcknowledgedWhole) {
    std::vector<std::string> batch;
    for (int i = 0; i < 12; ++i)
        batch.push_back(envelope_text("m" + std::to_string(i), "message", 100, kEnvelopeTextLimit));
    Outbox outbox([&](const std::string& op, int call) {
        if (op == kAck)
            return acked();
        return StandInHelper::result(poll_result(call == 1 ? batch : std::vector<std::string>{}));
    });
    PumpRun pump(outbox, HelperClientSettings{});
    ASSERT_TRUE(settles([&] { return outbox.calls(kPoll) >= 2; }, 30s));
    EXPECT_EQ(pump.stop(), "ok");
    EXPECT_EQ(fs::file_size(pump.entry(1)), 983'053u);
    // Compared whole, not shown: the line is nearly a megabyte.
    EXPECT_TRUE(outbox.acks() == std::vector<std::string>{ack_params(batch)});
    EXPECT_TRUE(pump.queue().wakeup().kept());
}

TEST(OutboundPump, ABatchTheSpoolRefusesEndsThePumpUnacknowledged) {
    const std::string bad = envelope_text("m1", "message", 100, kEnvelopeTextLimit + 1);
    Outbox outbox([&](const std::string& op, int) {
        return op == kPoll ? StandInHelper::result(poll_result({envelope_text("m0"), bad})) : acked();
    });
    PumpRun pump(outbox);
    EXPECT_EQ(pump.ended(), "helper_protocol_error");
    EXPECT_EQ(pump.files(), 0u);
    EXPECT_EQ(outbox.calls(kAck), 0);
    EXPECT_FALSE(pump.queue().wakeup().kept());
}

TEST(OutboundPump, ThirteenLargestEnvelopesNeverReachTheSpool) {
    // They do not fit in one reply line of the helper, so the poll itself fails and is retried.
    std::vector<std::string> batch;
    for (int i = 0; i < 13; ++i)
        batch.push_back(envelope_text("m" + std::to_string(i), "message", 100, kEnvelopeTextLimit));
    Outbox outbox([&](const std::string& op, int) {
        return op == kPoll ? StandInHelper::result(poll_result(batch)) : acked();
    });
    PumpRun pump(outbox, HelperClientSettings{});
    ASSERT_TRUE(settles([&] { return pump.waits().size() >= 2; }, 30s));
    EXPECT_EQ(pump.stop(), "ok");
    EXPECT_EQ(pump.last_error(), "helper_protocol_error");
    EXPECT_EQ(pump.files(), 0u);
    EXPECT_EQ(outbox.calls(kAck), 0);
}

TEST(OutboundPump, ARetiredCountForSpooledFailsTheCycleAndTheBatchIsAcknowledgedAgainNotSpooledAgain) {
    const std::vector<std::string> batch{envelope_text("a"), envelope_text("b")};
    Outbox outbox([&](const std::string& op, int call) {
        if (op == kAck)
            return acked(call == 1 ? 1 : 0);
        return StandInHelper::result(poll_result(call <= 2 ? batch : std::vector<std::string>{}));
    });
    PumpRun pump(outbox);
    ASSERT_TRUE(settles([&] { return outbox.calls(kPoll) >= 3; }, 30s));
    EXPECT_EQ(pump.stop(), "ok");
    EXPECT_EQ(pump.last_error(), "helper_protocol_error");
    ASSERT_FALSE(pump.waits().empty());
    EXPECT_EQ(pump.waits().front(), 1s);
    EXPECT_EQ(outbox.acks(), (std::vector<std::string>{ack_params(batch), ack_params(batch)}));
    EXPECT_EQ(pump.queue().pending(), std::vector<std::uint64_t>{1});
    EXPECT_EQ(pump.files(), 1u);
}

TEST(OutboundPump, ShutdownDuringTheLongPollEndsThePumpAtOnce) {
    Outbox outbox([](const std::string&, int) { return StandInHelper::silence(); });
    PumpRun pump(outbox, HelperClientSettings{});
    ASSERT_TRUE(settles([&] { return outbox.calls(kPoll) == 1; }, 30s));
    EXPECT_EQ(pump.stop(), "ok");
    EXPECT_TRUE(pump.waits().empty());
    EXPECT_EQ(pump.last_error(), std::nullopt);
    EXPECT_TRUE(settles([&] { return outbox.helper().closed_by_client() == 1; }));
}

// The pump in a child process killed once the helper was told its batch is spooled: the
// reopened queue holds that batch, once.
TEST(SpoolCrash, AProcessKilledAfterTheSpooledAcknowledgementKeepsTheBatchOnce) {
    ct::test::TempDir dir("ct-pump");
    const std::vector<std::string> batch{envelope_text("a"), envelope_text("b"), envelope_text("a")};
    const auto child = ct::test::run_in_child([&](int out) {
        Outbox outbox([&](const std::string& op, int call) {
            if (op == kAck) {
                ct::test::write_all(out, "acked\n");
                return acked();
            }
            if (call > 1)
                ::raise(SIGKILL);
            return StandInHelper::result(poll_result(batch));
        });
        CapturingReporter reporter;
        auto queue = queue_open_now(dir.path(), reporter);
        if (!queue.ok())
            return 3;
        LinkContext context{outbox.client({}), nullptr, *queue, LinkSettings{},
                            std::make_shared<LinkStatus>(std::make_shared<ct::test::ManualClock>())};
        ct::async::ShutdownFlag flag;
        (void)ct::async::detail::run_on_own_runtime(run_outbound_pump(context, flag.observer()));
        return 4;
    });
    EXPECT_EQ(child.exit_code, -1);
    EXPECT_EQ(child.output, "acked\n");
    CapturingReporter reporter;
    auto queue = queue_open_now(dir.path(), reporter);
    ASSERT_EQ(outcome(queue), "ok");
    EXPECT_EQ((*queue)->pending(), std::vector<std::uint64_t>{1});
    auto front = ct::async::detail::run_on_own_runtime((*queue)->peek_front());
    ASSERT_TRUE(front.ok() && front->has_value());
    EXPECT_EQ((*front)->envelopes, (std::vector<std::string>{batch[0], batch[1]}));
    EXPECT_TRUE(reporter.events().empty());
}

}  // namespace
}  // namespace ct::relay_client
