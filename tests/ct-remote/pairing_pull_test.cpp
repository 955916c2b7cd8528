// The pairing pull loop over a real runtime and approvals database, its relay jobs answered by
// the scripted relay client through the real queue and pipe. The runtime's clock is moved by
// hand and every pause between passes is held until the test lets it go, so each pass is one
// step of the test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-records/relay.hpp"
#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/pairing/ops.hpp"
#include "ct-remote/pairing/relay.hpp"
#include "relay_fixture.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::records::RelayControlOp;
using ct::test::relay_code;
using namespace std::chrono_literals;

// Expiry times in the tests are set relative to this second, so a case is placed exactly at the
// boundary or one second past it.
constexpr std::int64_t kPullNow = 1'700'000'000;
constexpr const char* kPairingId = "pair-1";

// Every pause is held until the test releases it; the test can wait for the n-th pause.
class GateSleeper final : public ct::base::Sleeper {
  public:
    // The duration is ignored. Each call registers a channel of its own and suspends until
    // next_pass sends on it, so a pass can begin only when the test says so. The result is true
    // for a normal release and false if the receive ends with an error.
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds) const override {
        // Capacity 1 matters: the test may see the pause and release it before async_receive below
        // has started. The buffered message then waits in the channel; with no buffer try_send
        // would find no receiver and the loop would stay held.
        auto channel = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
        {
            // The count and the channel change under one lock, so a test that has seen
            // await_pauses(n) succeed finds the channel of that pause already in place for
            // next_pass.
            std::lock_guard lock(mutex_);
            ++begun_;
            waiting_ = channel;
        }
        changed_.notify_all();
        auto [ec] = co_await channel->async_receive(ct::async::use_tuple);
        co_return !ec;
    }
    // The count covers the sleeper's whole life and is never reset. A test that runs a second loop
    // has to count on from the first, as in await_pauses(2) after one earlier pause. A loop that
    // never pauses makes this return false after a minute.
    bool await_pauses(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 1min, [&] { return begun_ >= count; });
    }
    std::size_t pauses() const {
        std::lock_guard lock(mutex_);
        return begun_;
    }
    // Lets the pause being waited go; false when none is.
    bool next_pass() {
        std::shared_ptr<Channel> waiting;
        {
            std::lock_guard lock(mutex_);
            // Taking the pointer out makes each pause releasable once; a second call before the
            // loop pauses again returns false. The send happens after the lock is dropped, on a
            // channel kept alive by the local pointer.
            waiting = std::exchange(waiting_, nullptr);
        }
        if (!waiting)
            return false;
        (void)waiting->try_send(boost::system::error_code{});
        return true;
    }

  private:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // The members are mutable because the sleep override is const and still has to record each
    // pause.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::size_t begun_ = 0;
    mutable std::shared_ptr<Channel> waiting_;
};

// Builds the JSON by plain joining, so the arguments must not need escaping. The fixed exp of 2
// lies far behind kPullNow: the engine's own handler refuses such an envelope as expired, while
// scripted_handler does not look at it.
std::string envelope_text(const char* type, const char* id, const char* account = "acct-1") {
    return std::string(R"({"v":1,"type":")") + type + R"(","id":")" + id + R"(","account":")" + account +
           R"(","from":"phone-1","to":"helper","created_at":1,"exp":2,"enc":"E","ct":"C","sig":"S"})";
}

// Joins ready-made JSON texts with commas. An empty vector gives "value":[], a successful pull
// with nothing in it.
std::string pending_result(const std::vector<std::string>& envelopes) {
    std::string list;
    for (const auto& e : envelopes)
        list += (list.empty() ? "" : ",") + e;
    return R"({"kind":"pending","value":[)" + list + "]}";
}

// The account matches the default of envelope_text, so only a test that passes another account
// gets an envelope the engine refuses as wrong_account.
const char* const kAuthenticated = R"({"kind":"authenticated","value":{"account_id":"acct-1"}})";
const char* const kAcked = R"({"kind":"ok","value":{"ok":true}})";

class PairingPull : public ct::test::RelayRoadTest {
  protected:
    // Sets up a relay on which every call succeeds and nothing is pending. Tests override the
    // pending answers before they spawn the loop, since its first pass runs without waiting for a
    // release.
    void SetUp() override {
        RelayRoadTest::SetUp();
        relay.answer(RelayControlOp::authenticate, {kAuthenticated});
        relay.answer(RelayControlOp::pending, {pending_result({})});
        relay.answer(RelayControlOp::ack, {kAcked});
        runtime_holder->runtime->add_waiter([this] { ++woken; });
    }
    // The order matters: the runtime goes first, so the pass released afterwards finds none and
    // ends. Releasing first could let the loop run a normal pass and pause again, and await_end
    // would then time out.
    void TearDown() override {
        // A loop still running ends at its next pass once the runtime is gone.
        runtime_holder->runtime.reset();
        if (started_flag.load() && !ended()) {
            sleeper->next_pass();
            EXPECT_TRUE(await_end());
        }
        RelayRoadTest::TearDown();
    }

    RemoteRuntime& runtime() { return *runtime_holder->runtime; }

    // Replaces whatever pairing was pending, which is also how a test swaps pair-1 for pair-2
    // under a waiting loop. With nullopt the relay part stays unset, giving a pairing that does
    // not run through the relay.
    void install_pairing(std::int64_t expires_at, std::optional<std::string> pairing_id = kPairingId) {
        auto state = runtime().lock_remote_state().value();
        PendingPairing pending;
        pending.token = ct::base::SecretBuffer(16);
        if (pairing_id)
            pending.relay = RelayPairing{*pairing_id, false};
        pending.expires_at = expires_at;
        state.maps().pairing.pending = std::move(pending);
    }
    void set_relay_connected(bool connected) {
        auto state = runtime().lock_remote_state().value();
        state.maps().relay_connected = connected;
    }
    bool pairing_pending() {
        auto state = runtime().lock_remote_state().value();
        return state.maps().pairing.pending.has_value();
    }
    // Returned by value, so the outcome can be compared after the state guard taken here is gone.
    Json last_outcome() {
        auto state = runtime().lock_remote_state().value();
        return state.maps().pairing.last_outcome;
    }

    // An empty handler leaves the messages to the engine's own one. The ended callback looks up
    // ended_promise only when the loop ends, and a promise can be fulfilled once, so a test that
    // runs a second loop must install a new promise and future after the first loop has ended and
    // before spawning again.
    void spawn(InboundEnvelopeHandler handler = {}) {
        RelayPullOptions options;
        options.sleeper = sleeper;
        // Has no effect on timing here, as GateSleeper ignores the length it is given.
        options.pause = 10ms;
        options.handler = std::move(handler);
        options.started = [this] { started_flag = true; };
        options.ended = [this] { ended_promise->set_value(); };
        run(spawn_relay_task(runtime_holder->runtime, link, std::move(options)));
    }
    // Polls without consuming the future, so this and await_end can be called repeatedly, also
    // from TearDown after the test body has already waited.
    bool ended() { return ended_future.wait_for(0s) == std::future_status::ready; }
    bool await_end() { return ended_future.wait_for(1min) == std::future_status::ready; }

    // A handler that records the envelopes it is given and answers from `codes` in turn
    // ("ok" applies the envelope), the last code for every later one. A SAS mismatch ends the
    // pairing first, as the engine's handler does for a refusal of the peer's own message.
    InboundEnvelopeHandler scripted_handler(std::vector<std::string> codes) {
        // The lock is needed because the handler runs as part of the loop while the test reads the
        // same list through handled_list.
        return [this, codes = std::move(codes)](RemoteRuntime& rt, const ct::records::Envelope& envelope) -> ct::base::Status {
            std::lock_guard lock(handled_mutex);
            handled.push_back(std::string(envelope.type.text()) + " " + envelope.id);
            // The current message is already in the list, so its size is at least 1 and the first
            // call uses index 0. With two codes the third call gives min(3, 2) - 1 = 1, the last
            // code again. The list of codes must not be empty, or the index would wrap below zero.
            const std::string& code = codes[std::min(handled.size(), codes.size()) - 1];
            if (code == "ok")
                return {};
            if (code == "pair_sas_mismatch") {
                // The state guard lives only in this block, so it is released before the error is
                // returned to the loop.
                auto state = rt.lock_remote_state();
                auto pairing = BoundPairing::bind(rt, *state);
                (void)fail_pairing((*pairing)->runtime(), (*pairing)->slot(), code);
            }
            return ct::base::coded_error(code);
        };
    }
    std::vector<std::string> handled_list() {
        std::lock_guard lock(handled_mutex);
        return handled;
    }
    // Gives one line per ack job, in the order the relay client received them: the request's JSON,
    // a space, then the device id the job was sent under, or "-" if it had none. The params of an
    // ack job must hold an AckMessagesRequest, otherwise std::get throws.
    std::vector<std::string> ack_texts() {
        std::vector<std::string> out;
        for (const auto& job : relay.jobs())
            if (job.command.op() == RelayControlOp::ack) {
                const auto& ack = std::get<ct::records::AckMessagesRequest>(job.command.params);
                out.push_back(ct::base::json::to_std(ct::records::to_json(ack)) + " " + job.device_id.value_or("-"));
            }
        return out;
    }

    // Members are initialised in the order they are declared: the key must come before
    // runtime_holder, which dereferences it, and ended_promise before ended_future.
    std::shared_ptr<ct::platform::DeviceKey> key = ct::test::real_runtime_identity_key();
    std::unique_ptr<ct::test::RealTestRuntime> runtime_holder =
        ct::test::make_real_test_runtime(kPullNow, ct::test::relay_device_value(*key, "helper"));
    RelayLink link = validate_relay_url("http://127.0.0.1:8787/", queue).value();
    std::shared_ptr<GateSleeper> sleeper = std::make_shared<GateSleeper>();
    // Atomic because the loop's callback and the runtime's waiter write these two while the test
    // reads them.
    std::atomic<bool> started_flag{false};
    std::atomic<int> woken{0};
    std::shared_ptr<std::promise<void>> ended_promise = std::make_shared<std::promise<void>>();
    std::future<void> ended_future = ended_promise->get_future();
    std::mutex handled_mutex;
    std::vector<std::string> handled;
};

// Two reasons not to start are tried: no pairing at all, then one whose relay part is unset. In
// both the loop must not report a start, send a job or reach a pause.
TEST_F(PairingPull, NothingStartsWithoutAPendingPairingThatRunsThroughTheRelay) {
    spawn();
    EXPECT_FALSE(started_flag.load());
    install_pairing(kPullNow + 600, std::nullopt);
    spawn();
    EXPECT_FALSE(started_flag.load());
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_EQ(sleeper->pauses(), 0u);
}

// The expiry second itself still counts as valid: with expires_at equal to the clock the pass
// pulls, and at expires_at + 1 the loop ends.
TEST_F(PairingPull, APairingExpiringThisSecondIsPulledAndOneSecondLaterTheLoopEndsWithoutFailingIt) {
    install_pairing(kPullNow);
    spawn();
    ASSERT_TRUE(sleeper->await_pauses(1));
    EXPECT_TRUE(started_flag.load());
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending"}));
    const auto jobs = relay.jobs();
    EXPECT_EQ(jobs[0].relay_url, "http://127.0.0.1:8787/");
    // Authentication goes out without a device id; the pull after it carries "helper", the id the
    // runtime's own device record was made with.
    EXPECT_FALSE(jobs[0].device_id.has_value());
    EXPECT_EQ(jobs[1].device_id, std::optional<std::string>("helper"));

    // The loop is held in its pause, so the new time is in place before the next pass reads it.
    // The job count staying at 2 shows that the expiry is checked before anything is sent.
    runtime_holder->clock->now = kPullNow + 1;
    ASSERT_TRUE(sleeper->next_pass());
    ASSERT_TRUE(await_end());
    EXPECT_EQ(relay.jobs().size(), 2u);
    // Running out of time here only stops the pulling: the pending entry stays and no rejection is
    // audited.
    EXPECT_TRUE(pairing_pending());
    EXPECT_TRUE(ct::test::real_audit_entries(runtime(), "pair_rejected").empty());
}

// A pass skipped because of the connection still ends in a pause, so the loop keeps running and
// notices when the connection is gone. That is why pauses 1 and 2 are reached with no job sent.
TEST_F(PairingPull, WhileTheRelayClientIsConnectedNoJobIsSentAndOnceItIsNotThePassAuthenticatesAndPulls) {
    install_pairing(kPullNow + 600);
    set_relay_connected(true);
    spawn();
    ASSERT_TRUE(sleeper->await_pauses(1));
    ASSERT_TRUE(sleeper->next_pass());
    ASSERT_TRUE(sleeper->await_pauses(2));
    EXPECT_TRUE(relay.jobs().empty());
    set_relay_connected(false);
    ASSERT_TRUE(sleeper->next_pass());
    ASSERT_TRUE(sleeper->await_pauses(3));
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending"}));
    // A pass that went well keeps the device id: the next one pulls at once.
    ASSERT_TRUE(sleeper->next_pass());
    ASSERT_TRUE(sleeper->await_pauses(4));
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending", "pending"}));
}

TEST_F(PairingPull, OnlyThisPairingsMessagesAreAppliedAndEachIsAcknowledgedAloneInOrder) {
    install_pairing(kPullNow + 600);
    // Five messages, two of them wanted. The first has the right id but a type that is no pairing
    // message, the second belongs to pair-2, and the fourth is a grant. Those three must be left
    // alone: not handled, not acknowledged and not audited as rejected.
    relay.answer(RelayControlOp::pending,
                 {pending_result({envelope_text("approval_request", kPairingId), envelope_text("pair_accept", "pair-2"),
                                  envelope_text("pair_accept", kPairingId), envelope_text("grant", kPairingId),
                                  envelope_text("pair_confirm", kPairingId)}),
                  pending_result({})});
    spawn(scripted_handler({"ok"}));
    ASSERT_TRUE(sleeper->await_pauses(1));
    EXPECT_EQ(handled_list(), (std::vector<std::string>{"pair_accept pair-1", "pair_confirm pair-1"}));
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending", "ack", "ack"}));
    // Both acks name the same id, pair-1, so the type is what tells the relay which of the two
    // messages is done.
    EXPECT_EQ(ack_texts(), (std::vector<std::string>{R"({"ids":["pair-1"],"type":"pair_accept"} helper)",
                                                     R"({"ids":["pair-1"],"type":"pair_confirm"} helper)"}));
    // One wake for each applied message; the skipped ones cause none.
    EXPECT_EQ(woken.load(), 2);
    EXPECT_TRUE(ct::test::real_audit_entries(runtime(), "remote_message_rejected").empty());
}

// The accept is applied and acknowledged. The first confirmation then fails the pairing, which
// stops the pass on the spot: the refused message gets no ack and the third envelope never reaches
// the handler.
TEST_F(PairingPull, ASasMismatchFailsThePairingAndEndsTheLoop) {
    install_pairing(kPullNow + 600);
    relay.answer(RelayControlOp::pending, {pending_result({envelope_text("pair_accept", kPairingId),
                                                           envelope_text("pair_confirm", kPairingId),
                                                           envelope_text("pair_confirm", kPairingId)})});
    spawn(scripted_handler({"ok", "pair_sas_mismatch"}));
    ASSERT_TRUE(await_end());
    EXPECT_EQ(handled_list(), (std::vector<std::string>{"pair_accept pair-1", "pair_confirm pair-1"}));
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending", "ack"}));
    EXPECT_FALSE(pairing_pending());
    EXPECT_EQ(last_outcome(), Json::parse(R"({"state":"failed","error":"pair_sas_mismatch"})"));
    const auto rejected = ct::test::real_audit_entries(runtime(), "remote_message_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["reason"], "pair_sas_mismatch");
    EXPECT_EQ(rejected[0]["approval_id"], kPairingId);
    // One entry under the code itself, next to the rejected message's entry: the handler has
    // already failed the pairing, and the loop must not record that failure a second time.
    EXPECT_EQ(ct::test::real_audit_entries(runtime(), "pair_sas_mismatch").size(), 1u);
    // Zero pauses means the loop ended inside its first pass rather than at the start of a second.
    EXPECT_EQ(sleeper->pauses(), 0u);
}

TEST_F(PairingPull, AMessageRefusedForGoodThatLeavesThePairingRunningIsAcknowledgedAndTheNextOneApplied) {
    install_pairing(kPullNow + 600);
    // Of another account: the engine's own handler refuses it before anything else, and the
    // accept behind it has its turn.
    relay.answer(RelayControlOp::pending, {pending_result({envelope_text("pair_accept", kPairingId, "acct-other"),
                                                           envelope_text("pair_confirm", kPairingId)}),
                                           pending_result({})});
    // No scripted handler here, since the reasons checked below come from the engine's own checks
    // of account and expiry.
    spawn();
    ASSERT_TRUE(sleeper->await_pauses(1));
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending", "ack", "ack"}));
    auto rejected = ct::test::real_audit_entries(runtime(), "remote_message_rejected");
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(rejected[0]["reason"], "wrong_account");
    EXPECT_EQ(rejected[0]["approval_id"], kPairingId);
    EXPECT_EQ(rejected[0]["ok"], false);
    // The confirmation is past its time: refused alone too.
    EXPECT_EQ(rejected[1]["reason"], "expired");
    EXPECT_TRUE(pairing_pending());
    EXPECT_TRUE(ct::test::real_audit_entries(runtime(), "pair_rejected").empty());
}

TEST_F(PairingPull, ACopyChangedOnTheWayDoesNotKeepTheIntactOneBehindItFromBeingApplied) {
    install_pairing(kPullNow + 600);
    relay.answer(RelayControlOp::pending, {pending_result({envelope_text("pair_accept", kPairingId),
                                                           envelope_text("pair_accept", kPairingId)}),
                                           pending_result({})});
    // The first copy is refused with a code that is final for that message only, so it is
    // acknowledged and the pass goes on to the second copy. The single wake checked below belongs
    // to the second.
    spawn(scripted_handler({"decryption_failed", "ok"}));
    ASSERT_TRUE(sleeper->await_pauses(1));
    EXPECT_EQ(handled_list(), (std::vector<std::string>{"pair_accept pair-1", "pair_accept pair-1"}));
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending", "ack", "ack"}));
    EXPECT_EQ(woken.load(), 1);
    EXPECT_TRUE(pairing_pending());
}

// Such a refusal stops the pass at once: the confirmation behind the accept is not tried, which
// keeps the two in order. Without an ack the accept is handed out again on the next pull, and the
// refused pass also costs the loop its authentication.
TEST_F(PairingPull, ARefusalALaterPassMayGetPastIsAuditedLeftUnacknowledgedAndPulledAgainAfterAFreshAuthentication) {
    install_pairing(kPullNow + 600);
    relay.answer(RelayControlOp::pending, {pending_result({envelope_text("pair_accept", kPairingId),
                                                           envelope_text("pair_confirm", kPairingId)})});
    spawn(scripted_handler({"state_unavailable"}));
    ASSERT_TRUE(sleeper->await_pauses(1));
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending"}));
    auto rejected = ct::test::real_audit_entries(runtime(), "remote_message_rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["reason"], "state_unavailable");

    ASSERT_TRUE(sleeper->next_pass());
    ASSERT_TRUE(sleeper->await_pauses(2));
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending", "authenticate", "pending"}));
    EXPECT_EQ(handled_list(), (std::vector<std::string>{"pair_accept pair-1", "pair_accept pair-1"}));
    // Each attempt writes its own entry, so the same message refused in two passes is audited
    // twice.
    EXPECT_EQ(ct::test::real_audit_entries(runtime(), "remote_message_rejected").size(), 2u);
    EXPECT_TRUE(pairing_pending());
    EXPECT_EQ(woken.load(), 0);
}

// The four passes are: authenticate and an empty pull; a pull answered unauthorized; authenticate
// and a pull answered relay_unreachable; authenticate and an empty pull. That makes the seven jobs
// listed at the end, with a new authentication only after a failed pass.
TEST_F(PairingPull, ARelayErrorEndsThePassAndTheNextOneAuthenticatesAgain) {
    install_pairing(kPullNow + 600);
    relay.answer(RelayControlOp::pending, {pending_result({}), R"({"kind":"failure","value":"unauthorized"})",
                                           R"({"kind":"failure","value":"relay_unreachable"})", pending_result({})});
    spawn();
    for (std::size_t pass = 1; pass <= 4; ++pass) {
        ASSERT_TRUE(sleeper->await_pauses(pass));
        // The fourth pause is not released, so no fifth pass can add jobs before the list is
        // compared.
        if (pass < 4) {
            ASSERT_TRUE(sleeper->next_pass());
        }
    }
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending", "pending", "authenticate", "pending",
                                                     "authenticate", "pending"}));
    EXPECT_TRUE(pairing_pending());
}

TEST_F(PairingPull, AResultOfAnotherKindForThePullIsRefusedByTheQueueAndTheLoopGoesOn) {
    // The conversion is checked directly first, because the queue stops a result of the wrong kind
    // before the loop could ever pass it on.
    EXPECT_EQ(relay_code(pending_envelopes(
                  ct::records::from_json<ct::records::RelayControlResult>(R"({"kind":"ok","value":{"ok":true}})").value())),
              "invalid_remote_response");
    install_pairing(kPullNow + 600);
    // The relay client's `ok` for a pull does not fit it: the queue keeps the job, which the
    // client then completes with the right kind.
    relay.answer(RelayControlOp::pending, {R"({"kind":"ok","value":{"ok":true}})", pending_result({})});
    spawn();
    ASSERT_TRUE(sleeper->await_pauses(1));
    // Index 1 is the pull, after the authentication. Its first completion is refused and its
    // second accepted, yet the job appears once in the list of operations, and the next pass pulls
    // without authenticating, so the pass counted as a good one.
    EXPECT_EQ(relay.completions()[1], (std::vector<std::string>{"invalid_control_result", "ok"}));
    ASSERT_TRUE(sleeper->next_pass());
    ASSERT_TRUE(sleeper->await_pauses(2));
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pending", "pending"}));
    EXPECT_TRUE(pairing_pending());
}

TEST_F(PairingPull, TheCodesThatEndAPairingAtTheRelayFailItAndEndTheLoop) {
    for (const char* code : {"replay", "expired", "forbidden"}) {
        SCOPED_TRACE(code);
        auto holder = ct::test::make_real_test_runtime(kPullNow, ct::test::relay_device_value(*key, "helper"));
        // Each round gets its own runtime and approvals database, so the audit count of 1 below
        // holds for every code. The previous runtime lives in holder until the round ends. The
        // waiter added in SetUp stays with the first runtime, so woken means nothing here.
        std::swap(holder, runtime_holder);
        // The loop of the round before has fulfilled the old promise, and await_end has made sure
        // it no longer needs it, so replacing it here is in order.
        ended_promise = std::make_shared<std::promise<void>>();
        ended_future = ended_promise->get_future();
        install_pairing(kPullNow + 600);
        relay.answer(RelayControlOp::pending, {std::string(R"({"kind":"failure","value":")") + code + R"("})"});
        spawn();
        ASSERT_TRUE(await_end());
        EXPECT_FALSE(pairing_pending());
        Json outcome = Json::object();
        outcome["state"] = "failed";
        outcome["error"] = ct::base::json::text(code);
        EXPECT_EQ(last_outcome(), outcome);
        const auto rejected = ct::test::real_audit_entries(runtime(), "pair_rejected");
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0]["reason"], code);
        // The sleeper is shared by all rounds and its count never goes back, so zero also covers
        // the rounds before.
        EXPECT_EQ(sleeper->pauses(), 0u);
    }
}

TEST_F(PairingPull, AnotherPairingOrAGoneRuntimeEndsTheLoopAtItsNextPass) {
    install_pairing(kPullNow + 600);
    spawn();
    ASSERT_TRUE(sleeper->await_pauses(1));
    // Done while the loop waits, so its next pass finds a pending pairing under another id. It
    // must end without touching that one: pair-2 stays pending and nothing is audited as rejected.
    install_pairing(kPullNow + 600, std::string("pair-2"));
    ASSERT_TRUE(sleeper->next_pass());
    ASSERT_TRUE(await_end());
    EXPECT_TRUE(pairing_pending());
    EXPECT_TRUE(ct::test::real_audit_entries(runtime(), "pair_rejected").empty());

    ended_promise = std::make_shared<std::promise<void>>();
    ended_future = ended_promise->get_future();
    spawn();
    // The second loop's first pause is the sleeper's second, as the count runs on from the loop
    // before.
    ASSERT_TRUE(sleeper->await_pauses(2));
    // A weak pointer shows whether the reset below dropped the last owner. It expires at once only
    // if the paused loop keeps no shared pointer of its own, which is what lets a runtime go away
    // without waiting for the loop.
    std::weak_ptr<RemoteRuntime> watched = runtime_holder->runtime;
    runtime_holder->runtime.reset();
    EXPECT_TRUE(watched.expired()) << "the loop holds the runtime between passes";
    ASSERT_TRUE(sleeper->next_pass());
    ASSERT_TRUE(await_end());
}

}  // namespace
}  // namespace ct::remote
