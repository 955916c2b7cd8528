// The relay job queue with submitters as coroutines on a two-thread context, the relay
// client's three requests answered from it, and deadlines driven by a hand-moved clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "ct-remote/relay/control_pipe.hpp"
#include "support/held_sleeper.hpp"
#include "support/real_remote_runtime.hpp"
#include "support/lane_context.hpp"

namespace ct::relay_control_test {
namespace {

namespace asio = boost::asio;
using remote::DeviceKeyRelaySigner;
using remote::kRelayJobLifetime;
using remote::kRelayJobTextLimit;
using remote::RelayIdentitySigner;
using remote::RemoteAnswer;
using remote::RemoteCaller;
using remote::serve_relay_control;
using namespace std::chrono_literals;
using ct::base::Result;
using ct::base::json::Json;
using ct::records::RelayControlCommand;
using ct::records::RelayControlJob;
using ct::records::RelayControlResult;
using ct::records::RemoteOp;

// authenticate_command parses this text and replaces key_kind and dk_pub with a real key's. The
// recover_account command splices it in unchanged, so it has to stay a complete JSON object on its
// own.
const std::string kDevice =
    R"({"device_id":"d1","label":"L","os":"linux","key_kind":"tpm2","dk_pub":{"kty":"EC"},"ak_q":null,"ak_s":null,)"
    R"("caps":[],"attestation":null})";

std::string envelope_text(int n) {
    return R"({"v":1,"type":"grant","id":"m)" + std::to_string(n) +
           R"(","account":"a","from":"d1","to":"d2","created_at":1,"exp":2,"enc":"E","ct":"C","sig":"S"})";
}

// A text that can't be read is recorded as a test failure and yields a default command, so a
// failed result is never dereferenced. The caller then goes on with that default value.
RelayControlCommand command(const std::string& text) {
    auto read = ct::records::from_json<RelayControlCommand>(text);
    EXPECT_TRUE(read.ok()) << text;
    return read.ok() ? *read : RelayControlCommand{};
}

RelayControlCommand challenge_command() { return command(R"({"op":"challenge","params":{"device_id":"d1"}})"); }

// The envelopes get the ids m1 to m<count>. The count matters beyond the text: completing the job
// with an "accepted" result is checked against it, so a command of 3 takes {"accepted":3} and
// refuses {"accepted":2}.
RelayControlCommand messages_command(int count) {
    std::string list;
    for (int i = 1; i <= count; ++i)
        list += (i > 1 ? "," : "") + envelope_text(i);
    return command(R"({"op":"messages","params":{"envelopes":[)" + list + "]}}");
}

RelayControlResult result(const std::string& text) {
    auto read = ct::records::from_json<RelayControlResult>(text);
    EXPECT_TRUE(read.ok()) << text;
    return read.ok() ? *read : RelayControlResult{};
}

// Kept as text because it is used two ways: spliced raw into the params of a completion request,
// and read through result() for direct calls to the queue. It fits a challenge command only.
const char* const kChallengeResult = R"({"kind":"challenge","value":{"challenge":"c","exp":5}})";

std::shared_ptr<ct::platform::DeviceKey> identity_key() {
    return ct::test::real_runtime_identity_key();
}

// An authentication of the device whose `dk_pub` is `key`'s, with `extra` members added.
RelayControlCommand authenticate_command(const ct::platform::DeviceKey& key, Json extra = Json::object()) {
    Json jwk = ct::platform::public_jwk_value(key.public_jwk().value());
    // The extra members go into the key itself, not into the device around it. Even one makes
    // dk_pub differ from the signer's public key, which is what the identity_key_mismatch case
    // needs.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        jwk[it.key()] = it.value();
    Json device = Json::parse(kDevice);
    device["key_kind"] = "software";
    device["dk_pub"] = jwk;
    Json cmd = Json::object();
    cmd["op"] = "authenticate";
    cmd["params"] = device;
    // The command is written out and read back through command(), so it passes the same strict
    // reading as the literal commands instead of being assembled field by field.
    return command(ct::base::json::to_std(ct::base::json::write_compact(cmd)));
}

// The size counts raw bytes before encoding: 32 bytes become 43 base64url characters without
// padding. Different fill values give different challenges of the same length.
std::string challenge_of(std::size_t size, std::uint8_t fill = 7) {
    return ct::base::base64url_encode(std::vector<std::uint8_t>(size, fill));
}

// Carries a coroutine's outcome to a thread that blocks on a future. The promise and the task are
// taken by value so that both live in this coroutine's frame. An exception has to be caught here:
// the detached completion would drop it, and the future would report only a broken promise.
template <class T>
asio::awaitable<void> fulfil(std::shared_ptr<std::promise<T>> promise, asio::awaitable<T> task) {
    try {
        promise->set_value(co_await std::move(task));
    } catch (...) {
        promise->set_exception(std::current_exception());
    }
}

// A zero wait only looks and leaves the result in place. The future must still be valid, so this
// can't be asked again after get().
template <class T>
bool ready(const std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
}

// Both overloads reduce an outcome to one word, so a single comparison checks success or the exact
// error code, and a failing test prints the code it got.
std::string code_in(const ct::base::Status& status) { return status ? "ok" : *status.error().code; }
template <class T>
std::string code_in(const Result<T>& r) {
    return r ? "ok" : *r.error().code;
}

// Time stands still unless a test calls sleeper->advance. Tests therefore first make sure that a
// coroutine is really waiting and then move the clock. The coroutines run on the strand, while the
// test body also calls the queue directly from its own thread.
class RelayQueueHarness : public ::testing::Test {
  protected:
    void SetUp() override { context.start(2); }
    void TearDown() override { context.stop(); }

    // The strand keeps these coroutines from running at the same moment although the context has
    // two threads. The future is taken from the promise before the coroutine starts, so the caller
    // can wait however quickly the task ends.
    template <class T>
    std::future<T> spawn(asio::awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto out = promise->get_future();
        asio::co_spawn(strand, fulfil(promise, std::move(task)), asio::detached);
        return out;
    }
    // The slot is bound to the completion token, which is how an emitted signal reaches the
    // running coroutine. The signal must outlive the coroutine, and it has to be emitted on the
    // same strand, because a signal and its slot aren't synchronized.
    template <class T>
    std::future<T> spawn(asio::awaitable<T> task, asio::cancellation_signal& cancel) {
        auto promise = std::make_shared<std::promise<T>>();
        auto out = promise->get_future();
        asio::co_spawn(strand, fulfil(promise, std::move(task)), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        return out;
    }

    // A submission on the test's queue; its result once the submitter is done.
    std::future<Result<RelayControlResult>> submit(RelayControlCommand cmd,
                                                    std::shared_ptr<const RelayIdentitySigner> signer = nullptr) {
        return spawn(queue.submit("https://relay.example", std::nullopt, std::move(cmd), std::move(signer)));
    }
    // Submits and waits until the submitter waits for its result (one more held wait).
    std::future<Result<RelayControlResult>> queued(RelayControlCommand cmd,
                                                    std::shared_ptr<const RelayIdentitySigner> signer = nullptr) {
        // The count is read before the submission. Read afterwards, it could already include the
        // new wait, and await_held would then look for one more that never comes. Waiting here
        // also fixes the queue order of successive calls.
        const std::size_t before = sleeper->held();
        auto f = submit(std::move(cmd), std::move(signer));
        EXPECT_TRUE(sleeper->await_held(before + 1));
        return f;
    }
    // Looks once without waiting. An empty result means that nothing was queued or that the poll
    // failed, and the latter is also recorded as a test failure. A job returned here counts as
    // handed out, so the next call won't return it.
    std::optional<RelayControlJob> poll_now() {
        auto polled = spawn(queue.poll(0ms)).get();
        EXPECT_TRUE(polled.ok());
        return polled.ok() ? *polled : std::nullopt;
    }
    // Blocks the test thread until the answer is there. It suits requests that end at once; a poll
    // that really waits must be spawned instead, because this same thread has to advance the
    // clock.
    RemoteAnswer serve(RemoteOp op, const std::string& params, RemoteCaller caller = RemoteCaller::relay) {
        return spawn(serve_relay_control(queue, op, Json::parse(params), caller)).get();
    }
    std::size_t jobs() { return queue.jobs_held().value(); }

    // The declaration order carries the construction: the sleeper needs the clock, the queue needs
    // both, and the strand needs the context. Destruction runs in reverse, so the queue outlives
    // the context whose threads run its coroutines.
    std::shared_ptr<ct::test::ManualClock> clock = std::make_shared<ct::test::ManualClock>(7'000'000);
    std::shared_ptr<ct::test::HeldSleeper> sleeper = std::make_shared<ct::test::HeldSleeper>(clock);
    remote::RelayControlQueue queue{clock, sleeper};
    ct::test::LaneContext context;
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(context.io());
};

// Replies are compared as whole compact texts, so an additional member or another member order
// fails a test, not just a wrong value.
std::string relay_reply_text(const RemoteAnswer& answer) {
    return ct::base::json::to_std(ct::base::json::write_compact(remote::finish_remote_reply(answer).value()));
}

// The message repeats the code, and "error" stands before "ok" because the comparison is by text.
// The code is inserted without escaping, so it must not contain quotes or backslashes.
std::string failure_text(std::string_view code) {
    return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(code) + R"("},"ok":false})";
}

// Two empty fixtures give the tests separate suite names over the same harness. The first shares
// its name with the queue's type, which is why that type is written with remote:: throughout.
class RelayControlQueue : public RelayQueueHarness {};
class RelayControlPipe : public RelayQueueHarness {};

TEST_F(RelayControlQueue, ASubmittedJobIsPolledCompletedAndReturnedToItsSubmitter) {
    auto submitted = queued(challenge_command());
    const RemoteAnswer polled = serve(RemoteOp::relay_control_poll, R"({"max_wait_ms":0})");
    ASSERT_TRUE(polled.ok) << polled.code;
    const Json& job_value = polled.result.at("request");
    auto job = ct::records::from_value<RelayControlJob>(job_value);
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(job->id.size(), 22u);
    EXPECT_EQ(job->relay_url, "https://relay.example");
    EXPECT_TRUE(job_value.at("device_id").is_null());
    // The answer is the job's compact text, member for member.
    const auto text = ct::base::json::to_std(ct::records::to_json(*job));
    EXPECT_EQ(job_value, Json::parse(text));
    // The submission named no device, and the text must show that as an explicit null rather than
    // leave the member out.
    EXPECT_EQ(text, R"({"id":")" + job->id +
                        R"(","relay_url":"https://relay.example","device_id":null,"command":{"op":"challenge",)"
                        R"("params":{"device_id":"d1"}}})");
    EXPECT_EQ(relay_reply_text(serve(RemoteOp::relay_control_complete,
                               R"({"id":")" + job->id + R"(","result":)" + kChallengeResult + "}")),
              R"({"ok":true,"result":{"ok":true}})");
    const auto outcome = submitted.get();
    ASSERT_TRUE(outcome.ok()) << code_in(outcome);
    EXPECT_EQ(*outcome, result(kChallengeResult));
    EXPECT_EQ(jobs(), 0u);

    // "pending" carries no params; a failure written value first fails the submitter with it.
    auto pending = queued(command(R"({"op":"pending"})"));
    // Poll parameters may also come as an array of one element, so [0] means the same as
    // {"max_wait_ms":0}.
    const RemoteAnswer second = serve(RemoteOp::relay_control_poll, "[0]");
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.result.at("request").at("command"), Json::parse(R"({"op":"pending"})"));
    const std::string id = ct::base::json::to_std(second.result.at("request").at("id").get<ct::base::json::String>());
    // Reporting a failure is itself a successful completion: the one who completes gets ok, and
    // the error code goes to the submitter.
    EXPECT_TRUE(serve(RemoteOp::relay_control_complete,
                      R"({"id":")" + id + R"(","result":{"value":"rate_limited","kind":"failure"}})")
                    .ok);
    EXPECT_EQ(code_in(pending.get()), "rate_limited");
}

TEST_F(RelayControlQueue, LimitsOfTheQueue) {
    // Eight jobs at once; the ninth is refused at once, and accepted again once one finished.
    std::vector<std::future<Result<RelayControlResult>>> eight;
    // Each queued() call returns only once its job is in place, so all eight slots are taken
    // before the ninth submission is tried.
    for (int i = 0; i < 8; ++i)
        eight.push_back(queued(challenge_command()));
    // This uses submit rather than queued, because a refused submission never starts a wait and
    // queued would look for one.
    EXPECT_EQ(code_in(submit(challenge_command()).get()), "relay_busy");
    auto first = poll_now();
    ASSERT_TRUE(first);
    ASSERT_TRUE(queue.complete(first->id, result(kChallengeResult)));
    EXPECT_TRUE(eight.front().get().ok());
    // The replacement takes the consumed future's place at the front of the vector, but its job is
    // the youngest in the queue. The next poll therefore hands out the job that belongs to
    // eight[1].
    eight.front() = queued(challenge_command());
    EXPECT_EQ(jobs(), 8u);

    // Nobody polls the others: at the deadline every submitter gets "relay_unavailable", and a
    // job handed out before that can no longer be completed.
    auto handed_out = poll_now();
    ASSERT_TRUE(handed_out);
    // The clock hasn't moved since the first submission, so all eight jobs, including the
    // replacement, share one deadline. One step short of it they still wait, and the last step
    // ends them together.
    sleeper->advance(kRelayJobLifetime.count() - 1);
    EXPECT_FALSE(ready(eight.back()));
    sleeper->advance(1);
    for (auto& f : eight)
        EXPECT_EQ(code_in(f.get()), "relay_unavailable");
    EXPECT_EQ(code_in(queue.complete(handed_out->id, result(kChallengeResult))), "unknown_control_request");
    EXPECT_EQ(jobs(), 0u);

    // The measured text: exactly 1047552 bytes is queued, one more byte is not.
    RelayControlJob probe{std::string(22, 'A'), "https://relay.example", std::nullopt, challenge_command()};
    // The probe's text is 141 bytes, so the fixed part is 139. For a total of 1047552 bytes,
    // sized() fills in 1047413 letters, and 139 + 1047413 gives exactly the limit.
    const std::size_t base = ct::records::to_json(probe).size() - 2;  // without "d1"
    const auto sized = [&](std::size_t total) {
        return command(R"({"op":"challenge","params":{"device_id":")" + std::string(total - base, 'x') + "\"}}");
    };
    auto largest = queued(sized(kRelayJobTextLimit));
    EXPECT_EQ(jobs(), 1u);
    EXPECT_EQ(code_in(submit(sized(kRelayJobTextLimit + 1)).get()), "payload_too_large");
    EXPECT_EQ(jobs(), 1u);
    // Nobody polls the large job, so it is left to expire and the test ends without a waiting
    // submitter.
    sleeper->advance(kRelayJobLifetime.count());
    EXPECT_EQ(code_in(largest.get()), "relay_unavailable");
}

TEST_F(RelayControlQueue, JobsGoOutOldestFirstAndACancelledSubmitterFreesItsSlot) {
    auto a = queued(command(R"({"op":"challenge","params":{"device_id":"a"}})"));
    asio::cancellation_signal cancel_b;
    // The steps of queued() are repeated by hand, because this submission also needs a device and
    // a cancellation signal. Waiting before the next submission puts b between a and c.
    const std::size_t before = sleeper->held();
    auto b = spawn(queue.submit("https://relay.example", "dev-b", command(R"({"op":"challenge","params":{"device_id":"b"}})"),
                                nullptr),
                   cancel_b);
    ASSERT_TRUE(sleeper->await_held(before + 1));
    auto c = queued(command(R"({"op":"challenge","params":{"device_id":"c"}})"));
    EXPECT_EQ(jobs(), 3u);
    // Cancelled, the submitter ends without removing its entry itself (its next wait throws);
    // the closed channel lets the next purge free the slot.
    asio::post(strand, [&] { cancel_b.emit(asio::cancellation_type::terminal); });
    // wait() rather than get(), because fulfil stored the exception of the cancelled coroutine in
    // the future and get() would throw it into the test.
    b.wait();
    // No other call to the queue comes in between, so the count itself must already leave the
    // cancelled entry out.
    EXPECT_EQ(jobs(), 2u);
    const auto device_of = [](const RelayControlJob& job) {
        return std::get<ct::records::ChallengeRequest>(job.command.params).device_id;
    };
    auto first = poll_now();
    auto second = poll_now();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(device_of(*first), "a");
    EXPECT_EQ(device_of(*second), "c");
    EXPECT_FALSE(poll_now());
    EXPECT_TRUE(queue.complete(first->id, result(kChallengeResult)));
    EXPECT_TRUE(queue.complete(second->id, result(kChallengeResult)));
    EXPECT_TRUE(a.get().ok());
    EXPECT_TRUE(c.get().ok());
}

// Polls with short waits, completing each job it gets, until `all_answered`; the number of
// polls, or -1 when a poll failed and -2 when a completion was refused.
asio::awaitable<int> poll_until_answered(remote::RelayControlQueue& queue, const std::atomic<bool>& all_answered) {
    int polls = 0;
    while (!all_answered.load()) {
        ++polls;
        // Every third poll looks once, and the others wait up to 1 ms: polls 1 and 2 wait, poll 3
        // doesn't. This mixes polls that never sleep with polls that a job or a timer has to end.
        auto polled = co_await queue.poll(polls % 3 == 0 ? 0ms : 1ms);
        if (!polled)
            co_return -1;
        if (*polled && !queue.complete((*polled)->id, result(kChallengeResult)).ok())
            co_return -2;
    }
    co_return polls;
}

// The helper's pool runs the queue's waits on several threads with no strand of the caller's:
// polls whose short waits end by their timer and by a queued job at about the same time,
// submitters woken by results completed from the pollers' threads, with real timers. Every
// submission gets its result and every wait ends (the sanitizer build checks the frames).
TEST(RelayControlQueueThreads, WaitsOnAnExecutorOfSeveralThreadsEndByTheirWakeOrTheirTimer) {
    remote::RelayControlQueue queue(remote::steady_millis_clock(), std::make_shared<ct::base::TimerSleeper>());
    // Declared after the queue and the sleeper it uses, so it is destroyed before them.
    ct::test::LaneContext context;
    context.start(4);
    constexpr int kSubmissions = 120;
    constexpr int kPollers = 4;
    std::atomic<bool> all_answered{false};
    std::vector<std::future<int>> pollers;
    for (int i = 0; i < kPollers; ++i) {
        auto promise = std::make_shared<std::promise<int>>();
        pollers.push_back(promise->get_future());
        // Spawned on the context itself and not on a strand, unlike the fixture's coroutines, so
        // the pollers and submitters can run at the same moment on the four threads.
        asio::co_spawn(context.io(), fulfil(promise, poll_until_answered(queue, all_answered)), asio::detached);
    }
    // In rounds that stay below the queue's limit, with a pause between them so that some polls
    // wait empty and end by their timer.
    constexpr int kRound = 6;
    for (int round = 0; round < kSubmissions / kRound; ++round) {
        std::vector<std::future<Result<RelayControlResult>>> submitted;
        for (int i = 0; i < kRound; ++i) {
            auto promise = std::make_shared<std::promise<Result<RelayControlResult>>>();
            submitted.push_back(promise->get_future());
            auto task = queue.submit("https://relay.example", std::nullopt, challenge_command());
            asio::co_spawn(context.io(), fulfil(promise, std::move(task)), asio::detached);
        }
        for (auto& f : submitted) {
            // The bound turns a lost wake into a failed test instead of one that hangs in get().
            ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
            const auto outcome = f.get();
            EXPECT_TRUE(outcome.ok()) << code_in(outcome);
        }
        // The pause alternates between 1 and 3 ms. The longer one outlasts a poll's 1 ms wait,
        // which gives polls time to end by their timer while the queue is empty.
        std::this_thread::sleep_for(round % 2 == 0 ? 1ms : 3ms);
    }
    all_answered.store(true);
    for (auto& f : pollers) {
        ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
        // Both error returns of a poller are negative, so this one comparison catches a failed
        // poll and a refused completion.
        EXPECT_GT(f.get(), 0);
    }
    EXPECT_EQ(queue.jobs_held().value(), 0u);
    context.stop();
}

TEST_F(RelayControlQueue, OnlyAnAuthenticationCarriesTheIdentitySignerAndOnlyItsOwnKey) {
    const auto key = identity_key();
    const auto signer = std::make_shared<DeviceKeyRelaySigner>(key);
    struct Case {
        const char* name;
        RelayControlCommand cmd;
        std::shared_ptr<const RelayIdentitySigner> signer;
        const char* code;
    };
    Json extra = Json::object();
    // The key material stays the signer's own; the additional member alone must be enough to make
    // the keys count as different.
    extra["kid"] = "one more member";
    const Case cases[] = {
        {"authentication without a signer", authenticate_command(*key), nullptr, "forbidden"},
        {"messages with a signer", messages_command(1), signer, "forbidden"},
        {"a key with an extra member", authenticate_command(*key, extra), signer, "identity_key_mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal must arrive without any movement of the clock, since nothing here advances it.
        // The check after it shows that the refused submission didn't keep a slot.
        EXPECT_EQ(code_in(submit(c.cmd, c.signer).get()), c.code);
        EXPECT_EQ(jobs(), 0u);
    }
}

TEST_F(RelayControlQueue, AQueueWhoseLockHolderThrewIsUnavailableFromThenOn) {
    // This submission is already waiting when the queue is poisoned. It notices only when its wait
    // ends, and then it must report state_unavailable rather than the relay_unavailable of an
    // ordinary expiry.
    auto waiting = queued(challenge_command());
    queue.poison_for_tests();
    EXPECT_EQ(code_in(submit(challenge_command()).get()), "state_unavailable");
    EXPECT_EQ(code_in(spawn(queue.poll(0ms)).get()), "state_unavailable");
    // No job has the id "x". The expected code shows that the broken lock is reported before the
    // id is looked up, which would give unknown_control_request.
    EXPECT_EQ(code_in(queue.answer_identity_challenge("x", challenge_of(32))), "state_unavailable");
    EXPECT_EQ(code_in(queue.complete("x", result(kChallengeResult))), "state_unavailable");
    EXPECT_EQ(relay_reply_text(serve(RemoteOp::relay_control_poll, R"({"max_wait_ms":0})")),
              failure_text("state_unavailable"));
    sleeper->advance(kRelayJobLifetime.count());
    EXPECT_EQ(code_in(waiting.get()), "state_unavailable");
}

TEST_F(RelayControlPipe, PollWaitsAtMostThirtySecondsAndReadsItsParamsStrictly) {
    // 60000 is cut to 30 s.
    auto long_poll = spawn(serve_relay_control(queue, RemoteOp::relay_control_poll,
                                               Json::parse(R"({"max_wait_ms":60000})"), RemoteCaller::relay));
    // The poll must be waiting before time moves. Advanced too early, the clock would be ahead
    // when the poll set its deadline, and 30000 ms in total would no longer reach it.
    ASSERT_TRUE(sleeper->await_held(1));
    sleeper->advance(29'999);
    EXPECT_FALSE(ready(long_poll));
    sleeper->advance(1);
    EXPECT_EQ(relay_reply_text(long_poll.get()), R"({"ok":true,"result":{"request":null}})");

    // 0 looks once: a queued job at once, else none.
    EXPECT_EQ(relay_reply_text(serve(RemoteOp::relay_control_poll, R"({"max_wait_ms":0})")),
              R"({"ok":true,"result":{"request":null}})");
    auto submitted = queued(challenge_command());
    const RemoteAnswer at_once = serve(RemoteOp::relay_control_poll, R"({"max_wait_ms":0})");
    ASSERT_TRUE(at_once.ok);
    EXPECT_FALSE(at_once.result.at("request").is_null());
    // That answer never reached the client: the job stays handed out until its deadline.
    EXPECT_EQ(relay_reply_text(serve(RemoteOp::relay_control_poll, R"({"max_wait_ms":0})")),
              R"({"ok":true,"result":{"request":null}})");
    sleeper->advance(kRelayJobLifetime.count());
    EXPECT_EQ(code_in(submitted.get()), "relay_unavailable");

    // Every text here is well-formed JSON, so the refusal comes from reading the parameters: an
    // extra member, a missing one, a negative number, a number in quotes, arrays of the wrong
    // length, and values that are neither object nor array.
    for (const char* bad : {R"({"max_wait_ms":500,"x":1})", "{}", R"({"max_wait_ms":-1})", R"({"max_wait_ms":"5"})",
                            "[]", "[1,2]", "null", R"("500")"})
        EXPECT_EQ(relay_reply_text(serve(RemoteOp::relay_control_poll, bad)), failure_text("invalid_json")) << bad;
    auto array_form = spawn(serve_relay_control(queue, RemoteOp::relay_control_poll, Json::parse("[500]"),
                                                RemoteCaller::relay));
    ASSERT_TRUE(sleeper->await_held(1));
    sleeper->advance(500);
    EXPECT_EQ(relay_reply_text(array_form.get()), R"({"ok":true,"result":{"request":null}})");
}

TEST_F(RelayControlPipe, OfTwoWaitingPollsOneGetsTheJobAndTheOtherWaitsOn) {
    // These polls go to the queue directly and ask for 60 s, yet one of them ends after 30 s
    // below. The cut is therefore made by the queue's own poll and not only by the request
    // handler.
    auto p1 = spawn(queue.poll(60s));
    auto p2 = spawn(queue.poll(60s));
    ASSERT_TRUE(sleeper->await_held(2));
    // This uses submit rather than queued, because the winning poll gives up its wait as the
    // submitter starts one. The number of held waits need not reach three.
    auto submitted = submit(challenge_command());
    while (!ready(p1) && !ready(p2))
        std::this_thread::yield();
    // Either poll may win. With a single job and a clock that stands still, the other one has
    // nothing that could end it, so these two checks can't disagree.
    auto& winner = ready(p1) ? p1 : p2;
    auto& other = ready(p1) ? p2 : p1;
    const auto job = winner.get();
    ASSERT_TRUE(job.ok() && job->has_value());
    // The other waits again, to its own deadline.
    ASSERT_TRUE(sleeper->await_held(2));  // the submitter and the other poll
    EXPECT_FALSE(ready(other));
    // The clock hasn't moved before this, so 30000 ms reaches the deadline the other poll set at
    // its start; being woken in between didn't extend it. The handed-out job has to outlive this
    // step for the completion below to succeed.
    sleeper->advance(30'000);
    const auto none = other.get();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(queue.complete((*job)->id, result(kChallengeResult)));
    EXPECT_TRUE(submitted.get().ok());
}

TEST_F(RelayControlPipe, SigningAnAuthenticationsChallenge) {
    const auto key = identity_key();
    const auto signer = std::make_shared<DeviceKeyRelaySigner>(key);
    auto authenticating = queued(authenticate_command(*key), signer);
    auto sending = queued(messages_command(1));
    const auto sign = [&](const std::string& id, const std::string& payload) {
        return relay_reply_text(serve(RemoteOp::relay_control_sign,
                                R"({"id":")" + id + R"(","payload_b64":")" + payload + R"("})"));
    };
    auto first = poll_now();
    ASSERT_TRUE(first);
    const std::string auth_id = first->id;
    EXPECT_EQ(first->command.op(), ct::records::RelayControlOp::authenticate);
    const std::string x = challenge_of(32, 1);
    // The messages job is handed out as well, so that its forbidden reply below comes from the
    // kind of command. A job still in the queue would be refused with the same code.
    auto messages_job = poll_now();
    ASSERT_TRUE(messages_job);

    // The first signature binds the job to this challenge, and the cases below rely on it: the
    // same challenge must return the same signature text, and another one of 32 bytes is refused.
    const RemoteAnswer signed_once = serve(RemoteOp::relay_control_sign,
                                           R"({"id":")" + auth_id + R"(","payload_b64":")" + x + R"("})");
    ASSERT_TRUE(signed_once.ok) << signed_once.code;
    const std::string sig = ct::base::json::to_std(signed_once.result.at("sig_b64").get<ct::base::json::String>());
    struct Case {
        const char* name;
        std::string id;
        std::string payload;
        std::string reply;
    };
    // The 31 and 33 byte challenges also differ from the one already signed, yet they must be
    // refused for their length, so the length is checked before the comparison.
    const Case cases[] = {
        {"the same challenge again", auth_id, x, R"({"ok":true,"result":{"sig_b64":")" + sig + R"("}})"},
        {"another challenge", auth_id, challenge_of(32, 2), failure_text("identity_challenge_changed")},
        {"31 bytes", auth_id, challenge_of(31), failure_text("invalid_identity_challenge")},
        {"33 bytes", auth_id, challenge_of(33), failure_text("invalid_identity_challenge")},
        {"padded", auth_id, x + "=", failure_text("invalid_encoding")},
        {"a messages job", messages_job->id, x, failure_text("forbidden")},
        {"no such job", "AAAAAAAAAAAAAAAAAAAAAA", x, failure_text("unknown_control_request")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sign(c.id, c.payload), c.reply) << c.name;
    // The signature is the device's identity signature over the 32 bytes.
    const auto device = std::get<ct::records::DeviceRecord>(authenticate_command(*key).params);
    const auto challenge = ct::base::base64url_decode(x).value();
    EXPECT_TRUE(ct::records::verify_device_signature(device, challenge, ct::base::base64url_decode(sig).value()));

    // None of the refused requests above may have ended or changed the jobs, so both still
    // complete.
    ASSERT_TRUE(queue.complete(auth_id, result(R"({"kind":"authenticated","value":{"account_id":"acc"}})")));
    ASSERT_TRUE(queue.complete(messages_job->id, result(R"({"kind":"accepted","value":{"accepted":1}})")));
    EXPECT_TRUE(authenticating.get().ok());
    EXPECT_TRUE(sending.get().ok());
}

TEST_F(RelayControlPipe, AJobNotHandedOutYetCannotBeSignedForOrCompleted) {
    const auto key = identity_key();
    auto authenticating = queued(authenticate_command(*key), std::make_shared<DeviceKeyRelaySigner>(key));
    // The id has to come from the queue's test access. Polling would reveal it too, but would hand
    // the job out and end the state under test.
    const auto waiting = queue.waiting_ids_for_tests();
    ASSERT_EQ(waiting.size(), 1u);
    const std::string id = waiting.front();
    EXPECT_EQ(relay_reply_text(serve(RemoteOp::relay_control_sign,
                               R"({"id":")" + id + R"(","payload_b64":")" + challenge_of(32) + R"("})")),
              failure_text("forbidden"));
    const std::string authenticated = R"({"kind":"authenticated","value":{"account_id":"acc"}})";
    // The very same result is accepted further down once the job was polled, so this refusal is
    // about the job's state and not about the content.
    EXPECT_EQ(relay_reply_text(serve(RemoteOp::relay_control_complete, R"({"id":")" + id + R"(","result":)" + authenticated + "}")),
              failure_text("invalid_control_result"));
    // Both refusals left it queued, and it still goes out and completes.
    auto job = poll_now();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, id);
    EXPECT_TRUE(queue.complete(id, result(authenticated)));
    EXPECT_TRUE(authenticating.get().ok());
}

TEST_F(RelayControlPipe, CompletingAJobChecksTheResultAgainstItsCommand) {
    // The result text is pasted in as it is, so a case can also add a sibling member: a text
    // ending in ,"x":1 after the result's closing brace puts "x" next to "id" and "result" in the
    // request.
    const auto complete = [&](const std::string& id, const std::string& result_text) {
        return relay_reply_text(
            serve(RemoteOp::relay_control_complete, R"({"id":")" + id + R"(","result":)" + result_text + "}"));
    };
    const std::string ok = R"({"ok":true,"result":{"ok":true}})";
    const std::string refused = failure_text("invalid_control_result");

    auto sending = queued(messages_command(3));
    auto acking = queued(command(R"({"op":"ack","params":{"ids":["m1"]}})"));
    auto recovering = queued(command(
        R"({"op":"recover_account","params":{"account_id":"acc","recovery_code":"old","new_recovery_code":"new",)"
        R"("device":)" +
        kDevice + R"(,"nonce":"n","sig":"s"}})"));
    auto messages = poll_now();
    auto ack = poll_now();
    ASSERT_TRUE(messages && ack);
    // Left open on purpose: each use appends the recovery code and the two closing braces.
    const std::string recovered = R"({"kind":"recovered","value":{"ok":true,"account_id":"acc","device_id":"d1",)";
    struct Case {
        const char* name;
        std::string id;
        std::string result;
        std::string reply;
    };
    // The order matters. Refused results leave their job handed out, so the accepted ones can
    // follow for the same ids, and the last case needs the ack to be completed already.
    const Case cases[] = {
        {"accepted 2 of 3", messages->id, R"({"kind":"accepted","value":{"accepted":2}})", refused},
        {"the wrong kind", messages->id, R"({"kind":"ok","value":{"ok":true}})", refused},
        {"ok false for an ack", ack->id, R"({"kind":"ok","value":{"ok":false}})", refused},
        {"an unreadable result", ack->id, R"({"kind":"ok","value":"yes"})", failure_text("invalid_json")},
        {"an unknown member", ack->id, R"({"kind":"ok","value":{"ok":true}},"x":1)", failure_text("invalid_json")},
        {"accepted 3 of 3", messages->id, R"({"kind":"accepted","value":{"accepted":3}})", ok},
        {"ok true for an ack", ack->id, R"({"kind":"ok","value":{"ok":true}})", ok},
        {"done already", ack->id, R"({"kind":"ok","value":{"ok":true}})", failure_text("unknown_control_request")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(complete(c.id, c.result), c.reply) << c.name;
    EXPECT_TRUE(sending.get().ok());
    EXPECT_TRUE(acking.get().ok());

    // The recovery's result must name the request's account, device and new code.
    auto recovery = poll_now();
    ASSERT_TRUE(recovery);
    // Each wrong result differs from the request in one member, first the code and then the
    // device, and neither ends the job: the matching result is still accepted afterwards.
    EXPECT_EQ(complete(recovery->id, recovered + R"("recovery_code":"other"}})"), refused);
    EXPECT_EQ(complete(recovery->id, R"({"kind":"recovered","value":{"ok":true,"account_id":"acc","device_id":"d2",)"
                                     R"("recovery_code":"new"}})"),
              refused);
    EXPECT_EQ(complete(recovery->id, recovered + R"("recovery_code":"new"}})"), ok);
    EXPECT_TRUE(recovering.get().ok());
}

TEST_F(RelayControlPipe, OtherCallersAreRefusedBeforeTheirParamsAreRead) {
    // All 36 combinations of caller, operation and parameters must give the same reply. If the
    // parameters were read first, the texts that don't fit would answer invalid_json instead of
    // forbidden.
    for (const RemoteCaller caller : {RemoteCaller::mcp, RemoteCaller::hook, RemoteCaller::cli, RemoteCaller::agent})
        for (const RemoteOp op : {RemoteOp::relay_control_poll, RemoteOp::relay_control_sign,
                                  RemoteOp::relay_control_complete})
            for (const char* params : {R"({"max_wait_ms":0})", R"("not params")", "{}"})
                EXPECT_EQ(relay_reply_text(serve(op, params, caller)), failure_text("forbidden"))
                    << ct::records::enum_text(op) << " " << params;
    // Here the caller is the relay, the default of serve(), so the refusal comes from the
    // operation, which isn't one of the three that this handler answers.
    EXPECT_EQ(relay_reply_text(serve(RemoteOp::status, "{}")), failure_text("forbidden"));
}

}  // namespace
}  // namespace ct::relay_control_test
