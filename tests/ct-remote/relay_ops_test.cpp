// The relay client's operations on a real runtime over a real approvals database: the outbox
// poll and its wait on a hand-driven clock, the acknowledgement rule of inbound envelopes sealed
// by a paired device's own key, status reports, and the identity key's challenge signatures.
#include "ct-remote/ops/relay_ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/approvals/wait.hpp"
#include "ct-remote/ops/dispatch.hpp"
#include "engine_fixture.hpp"
#include "envelope_fixtures.hpp"
#include "support/held_sleeper.hpp"
#include "support/key_signer.hpp"
#include "support/manual_sleeper.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::Envelope;

// Equal arguments build equal envelopes, since the other members are fixed, so a test can rebuild
// a queued envelope to acknowledge it. `enc`, `ct` and `sig` are single-letter fillers rather than
// real ciphertext, and `ct_size` lengthens the stored text by one byte per 'C'.
Envelope outbox_envelope(const std::string& id, std::int64_t exp, std::size_t ct_size = 1) {
    Envelope e;
    e.type = ct::records::EnvelopeType::parse("grant");
    e.id = id;
    e.account = "acct-1";
    e.from = std::string(kOwnDevice);
    e.to = "dev-a";
    e.created_at = kEngineStart;
    e.exp = exp;
    e.enc = "E";
    e.ct = std::string(ct_size, 'C');
    e.sig = "S";
    return e;
}

// A failed answer becomes the one entry "error <code>", so a single list comparison covers both
// outcomes. An empty list therefore means a poll that succeeded with nothing to hand out.
std::vector<std::string> ids_of(const RemoteAnswer& answer) {
    std::vector<std::string> out;
    if (!answer.ok)
        return {"error " + answer.code};
    for (const Json& e : answer.result.at("envelopes"))
        out.push_back(std::string(ct::base::json::text_member(e, "id").value_or("?")));
    return out;
}

std::string answer_code(const RemoteAnswer& answer) { return answer.ok ? "ok" : answer.code; }

// `params` is taken by value so that it lives in this coroutine's frame while the poll is
// suspended, after the caller that built it has returned.
boost::asio::awaitable<void> poll_into(std::shared_ptr<RemoteRuntime> runtime, Json params, PollTiming timing,
                                       std::shared_ptr<std::promise<RemoteAnswer>> promise) {
    promise->set_value(co_await relay_outbound_poll(std::move(runtime), params, timing));
}

// Both outcomes reach the test as one string: the status's text when the wait succeeds, the
// error's code when it fails.
boost::asio::awaitable<void> wait_into(std::shared_ptr<RemoteRuntime> runtime, std::string id,
                                       std::shared_ptr<std::promise<std::string>> promise) {
    auto outcome = co_await wait_for_decision(std::move(runtime), std::move(id), 3'600'000, 86400, kAgentUid, kAgentPid);
    promise->set_value(outcome ? std::string(ct::records::enum_text(outcome->status)) : *outcome.error().code);
}

class RelayOps : public EngineTest {
  protected:
    // The peer gets both the `approve_quick` capability and the public half of `peer_quick`,
    // because decisions made by `allow_of` claim the quick level and are signed with that key. The
    // check is an EXPECT because GoogleTest's fatal assertions cannot be used in a constructor.
    RelayOps() {
        peer_key = std::make_unique<ct::test::TestIdentityKey>();
        ct::records::DeviceRecord peer = peer_key->record("dev-a");
        peer.caps.emplace_back(ct::records::DeviceCapabilityName::approve_quick);
        peer.ak_q = peer_quick.record_key();
        EXPECT_EQ(code_of(insert_device(store(), peer, kAccount, 1)), "ok");
    }

    // A failed ASSERT here returns from this helper alone; the calling test records the failure
    // and goes on.
    void enqueue(const Envelope& e) { ASSERT_TRUE(enqueue_outbox_envelope(store(), e).ok()); }

    // The sleeper works on `monotonic`, so a test can tell from that clock whether the poll
    // waited. The task has finished by the time its answer is returned, so the local sleeper
    // outlives it.
    RemoteAnswer poll(std::uint64_t max_wait_ms) {
        ct::test::ManualSleeper sleeper(monotonic);
        return ct::test::run_task(relay_outbound_poll(runtime, Json{{"max_wait_ms", max_wait_ms}},
                                                      PollTiming{monotonic, sleeper}));
    }
    // The acknowledgement carries whole envelopes, not ids, so what is passed must match what was
    // queued.
    RemoteAnswer ack(const std::vector<Envelope>& envelopes, std::string_view stage) {
        Json list = Json::array();
        for (const Envelope& e : envelopes)
            list.push_back(ct::records::to_value(e));
        return ct::test::run_task(relay_outbound_ack(runtime, Json{{"envelopes", list}, {"stage", stage}}));
    }
    RemoteAnswer inbound(const Json& params) { return ct::test::run_task(relay_inbound(runtime, params)); }
    RemoteAnswer status(bool connected) {
        return ct::test::run_task(
            relay_status(runtime, Json{{"connected", connected}, {"last_error", nullptr}, {"since", kEngineStart}}));
    }

    // The addresses and the account are right by default and the life is 300 seconds from the
    // engine's clock. A test that wants a refusal spoils one part, for example by passing
    // "acct-2".
    Envelope header(std::string_view type, const std::string& id, std::string account = std::string(kAccount)) {
        Envelope h;
        h.type = ct::records::EnvelopeType::parse(type);
        h.id = id;
        h.account = std::move(account);
        h.from = "dev-a";
        h.to = std::string(kOwnDevice);
        h.created_at = clock->now;
        h.exp = clock->now + 300;
        return h;
    }
    // `plaintext` sealed by dev-a's identity key for this device's.
    Envelope sealed(const Envelope& h, std::string_view plaintext) {
        // The recipient key comes from the runtime's own identity key, passed through its JWK
        // value to get the record type that sealing takes.
        const auto own = ct::records::from_value<ct::records::PublicJwk>(
                             ct::platform::public_jwk_value(runtime->identity_key()->public_jwk().value()))
                             .value();
        auto ephemeral = ct::base::crypto::generate_p256_secret_key().value();
        // This span borrows the characters of `plaintext`, which must stay alive until sealing
        // returns.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                                                  plaintext.size());
        // A failed seal is recorded and an empty envelope returned, so the test carries on and
        // reports the cause instead of dereferencing an error.
        auto out = seal_envelope(h, bytes, own, *peer_key, ephemeral);
        EXPECT_TRUE(out.ok()) << ct::test::code_of(out);
        return out ? *out : Envelope{};
    }
    Json params_of(const Envelope& e) { return Json{{"envelope", ct::records::to_value(e)}}; }

    // dev-a's signed allow of a stored request.
    std::string allow_of(const ct::records::ApprovalRequest& request) {
        // Id, digest and nonce are copied from the stored request, which ties the decision to that
        // one request.
        ct::records::ApprovalDecision decision;
        decision.approval_id = request.approval_id;
        decision.digest = request.digest;
        decision.nonce = request.nonce;
        decision.decision = ct::records::Decision::allow;
        decision.level = ct::records::ApprovalLevel::quick;
        decision.approver = "dev-a";
        decision.approver_kind = ct::records::DecisionApproverKind::parse("device");
        decision.issued_at = clock->now;
        // The signing input is taken once the other members are set and before `sig` is. A member
        // changed after this point would no longer match the signature.
        const std::string input = ct::records::decision_signing_input(decision).value();
        const auto signature =
            peer_quick
                .sign(ct::records::SignatureAlgorithm::ES256,
                      std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()))
                .value();
        decision.sig = ct::base::base64url_encode(signature);
        return ct::records::canonical_json_bytes(decision).value();
    }

    // "reason approval_id" of each entry of `op`.
    std::vector<std::string> refusals(std::string_view op) {
        // Entries come back in chain order, so tests may index them by delivery. In SQLite `||`
        // gives NULL when either side is NULL, so a text that ends in a space stands for an
        // approval id stored as an empty string.
        std::vector<std::string> out;
        for (const std::string& entry :
             texts("SELECT json_extract(entry_json,'$.reason') || ' ' || json_extract(entry_json,'$.approval_id') "
                   "FROM remote_audit WHERE json_extract(entry_json,'$.op')='" + std::string(op) + "' ORDER BY seq"))
            out.push_back(entry);
        return out;
    }

    // Two separate keys of dev-a: `peer_key` seals its envelopes as the device's identity,
    // `peer_quick` signs its approval decisions.
    std::unique_ptr<ct::test::TestIdentityKey> peer_key;
    ct::test::KeySigner peer_quick;
    // Times the poll's wait in milliseconds. It is separate from the engine's `clock`, from which
    // envelope headers take their times.
    ct::test::ManualClock monotonic{5'000'000};
};

TEST_F(RelayOps, PollHandsOutPendingEnvelopesInQueueOrder) {
    // Nothing pending, no wait: at once and empty.
    EXPECT_EQ(ids_of(poll(0)), std::vector<std::string>{});
    // The unmoved clock shows that a poll with a zero wait did not sleep.
    EXPECT_EQ(monotonic.now_unix_millis(), 5'000'000);

    std::vector<Envelope> queued;
    // One more than the 64 envelopes a poll hands out. Counting from 100 keeps the ids at three
    // digits, m100 to m164.
    for (int i = 0; i < 65; ++i) {
        queued.push_back(outbox_envelope("m" + std::to_string(100 + i), kEngineStart + 600));
        enqueue(queued.back());
    }
    // m100 to m163; m164 is the one left for a later poll.
    std::vector<std::string> first64;
    for (int i = 0; i < 64; ++i)
        first64.push_back("m" + std::to_string(100 + i));
    EXPECT_EQ(ids_of(poll(0)), first64);
    // A poll writes nothing: the same envelopes again.
    EXPECT_EQ(ids_of(poll(0)), first64);

    // Spooled ones are not handed out again; accepted ones left the outbox.
    EXPECT_TRUE(ack({queued.begin(), queued.begin() + 30}, "spooled").ok);
    // The first 30 (m100 to m129) were spooled and the next 33 (m130 to m162) are accepted here,
    // which leaves two of the 65.
    EXPECT_TRUE(ack({queued.begin() + 30, queued.begin() + 63}, "accepted").ok);
    EXPECT_EQ(ids_of(poll(0)), (std::vector<std::string>{"m163", "m164"}));

    // What a poll returns is the envelope as it was queued, unknown members included.
    Envelope extra = outbox_envelope("x-extra", kEngineStart + 600);
    // A member the record type has no field for; it has to survive being stored and read back.
    extra.extra_fields["push"] = Json{{"mode", "silent"}};
    enqueue(extra);
    const RemoteAnswer answer = poll(0);
    ASSERT_TRUE(answer.ok);
    // The last entry, because m163 and m164 are still pending and were queued before it.
    EXPECT_EQ(answer.result.at("envelopes").back(), ct::records::to_value(extra));
}

TEST_F(RelayOps, AnEnvelopeWithoutAReceiptCountsAsPendingAndOnlyUnexpiredOnesGo) {
    // The expiry bound is inclusive: an envelope whose `exp` equals the current second still goes
    // out, one second less and it does not.
    const Envelope now_exp = outbox_envelope("at-now", kEngineStart);
    const Envelope past = outbox_envelope("past", kEngineStart - 1);
    const Envelope bare = outbox_envelope("bare", kEngineStart + 60);
    enqueue(past);
    enqueue(now_exp);
    enqueue(bare);
    const std::string bare_text = ct::records::canonical_json_bytes(bare).value();
    // A receipt is found by the SHA-256 of the envelope's canonical text. This removes the receipt
    // of `bare` and leaves its outbox row in place.
    exec("DELETE FROM remote_outbox_receipts WHERE envelope_hash=?1", {SqlValue(ct::records::sha256_hex(bare_text))});
    EXPECT_EQ(ids_of(poll(0)), (std::vector<std::string>{"at-now", "bare"}));
    // The expired row is gone from the table, not merely passed over. "at-now" does not count
    // here, since its `exp` is not below the start time.
    EXPECT_EQ(number("SELECT COUNT(*) FROM remote_outbox WHERE exp<?1", {SqlValue(kEngineStart)}), 0);
}

TEST_F(RelayOps, TheSizeBudgetEndsTheWalkAndTheRestComeNextTime) {
    // 256 + (text + 1) per envelope may not pass 1048575.
    const Envelope a = outbox_envelope("big-a", kEngineStart + 600, 500'000);
    const Envelope b = outbox_envelope("big-b", kEngineStart + 600, 600'000);
    const Envelope c = outbox_envelope("small-c", kEngineStart + 600);
    enqueue(a);
    enqueue(b);
    enqueue(c);
    // With big-b the total would pass 1,100,000, so the walk ends there. small-c would still have
    // fitted, but it is not taken ahead of the envelope queued before it.
    EXPECT_EQ(ids_of(poll(0)), std::vector<std::string>{"big-a"});
    EXPECT_TRUE(ack({a}, "accepted").ok);
    // Without big-a the two come to little more than 600,000 and go out together.
    EXPECT_EQ(ids_of(poll(0)), (std::vector<std::string>{"big-b", "small-c"}));

    // One text exactly at the limit fits; one byte more ends the walk before anything.
    EXPECT_TRUE(ack({b, c}, "accepted").ok);
    // The length of the canonical text with an empty ciphertext. Id and expiry are those used
    // below, so each 'C' added later makes the text exactly one byte longer.
    const std::size_t bare = ct::records::canonical_json_bytes(outbox_envelope("edge", kEngineStart + 600, 0))
                                 .value()
                                 .size();
    // The whole text becomes 1048575 - 256 - 1 = 1048318 bytes, and 256 + 1048318 + 1 lands
    // exactly on the limit.
    const std::size_t fits = kOutboxPollBudgetLimit - kOutboxPollBudgetStart - 1 - bare;
    enqueue(outbox_envelope("edge", kEngineStart + 600, fits));
    EXPECT_EQ(ids_of(poll(0)), std::vector<std::string>{"edge"});
    // Rebuilt from the same arguments, this equals the queued envelope, so the acknowledgement
    // finds it.
    EXPECT_TRUE(ack({outbox_envelope("edge", kEngineStart + 600, fits)}, "accepted").ok);
    enqueue(outbox_envelope("over", kEngineStart + 600, fits + 1));
    enqueue(outbox_envelope("after", kEngineStart + 600));
    // "over" brings the total to 1048576, one past the limit. The poll still succeeds, with an
    // empty list, and "after" is held back behind it.
    EXPECT_EQ(ids_of(poll(0)), std::vector<std::string>{});
}

// The walk reads the outbox as it goes and stops where the answer is full: a row past the
// 64th pending one, or past the budget's end, is never read, so even a row no read could take
// there leaves the poll as it is. (The rows are a fixed set under the state lock.)
TEST_F(RelayOps, APollReadsNoRowPastThoseItHandsOut) {
    std::vector<std::string> first64;
    for (int i = 0; i < 64; ++i) {
        enqueue(outbox_envelope("m" + std::to_string(100 + i), kEngineStart + 600));
        first64.push_back("m" + std::to_string(100 + i));
    }
    // The row goes in by plain SQL because it holds a blob where envelopes are stored as text. It
    // follows the 64 good rows, so it would be the 65th read.
    exec("INSERT INTO remote_outbox (envelope_json, exp) VALUES (X'00', ?1)", {SqlValue(kEngineStart + 600)});
    EXPECT_EQ(ids_of(poll(0)), first64);

    // Once the rows before it are gone the walk reaches it, and the store fails the poll.
    exec("DELETE FROM remote_outbox WHERE typeof(envelope_json)='text'", {});
    // The blob row survives the delete, which matched text rows, and is now the first one the walk
    // meets.
    EXPECT_EQ(ids_of(poll(0)), std::vector<std::string>{"error state_unavailable"});
}

// The text here is valid JSON but no envelope, hence `invalid_json`, where a column of the wrong
// type gave `state_unavailable`. The good envelope ahead of it is not handed out on its own.
TEST_F(RelayOps, AStoredTextThatDoesNotReadFailsThePollWhole) {
    enqueue(outbox_envelope("fine", kEngineStart + 600));
    exec("INSERT INTO remote_outbox (envelope_json, exp) VALUES ('{\"id\":7}', ?1)", {SqlValue(kEngineStart + 600)});
    EXPECT_EQ(ids_of(poll(0)), std::vector<std::string>{"error invalid_json"});
    EXPECT_EQ(answer_code(ct::test::run_task(relay_outbound_poll(runtime, Json{{"max_wait_ms", "soon"}},
                                                             steady_poll_timing()))),
              "invalid_json");
}

TEST_F(RelayOps, AWaitingPollEndsAtThirtySecondsOrWhenANotifyingWriterQueues) {
    // The poll's timing and the sleeper share this clock, so advancing the sleeper is what brings
    // the deadline nearer.
    auto held_clock = std::make_shared<ct::test::ManualClock>(1'000'000);
    ct::test::HeldSleeper sleeper(held_clock);
    boost::asio::io_context io;
    // Keeps `run()` from returning while no poll is queued, such as between the two polls below.
    auto work = boost::asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    // The promise is shared with the coroutine, so it outlives this lambda, which returns as soon
    // as the poll has been spawned.
    const auto start_poll = [&](std::uint64_t max_wait_ms) {
        auto promise = std::make_shared<std::promise<RemoteAnswer>>();
        boost::asio::co_spawn(io, poll_into(runtime, Json{{"max_wait_ms", max_wait_ms}}, PollTiming{*held_clock, sleeper}, promise),
                              boost::asio::detached);
        return promise->get_future();
    };

    // 60 s asked: answered once the clock passes 30 s, not a millisecond later.
    auto capped = start_poll(60'000);
    // The clock may move only once the poll is asleep; moved earlier, it could shift the start
    // from which the poll counts its deadline.
    ASSERT_TRUE(sleeper.await_held(1));
    // 1'000'000 + 29'999 is 1'029'999, one short of the deadline at 1'030'000, so the sleeper must
    // still be held. The next step of 1 reaches it.
    sleeper.advance(29'999);
    EXPECT_EQ(sleeper.held(), 1u);
    sleeper.advance(1);
    // A limit in real time, so that a poll that never answers fails the test instead of hanging
    // it.
    ASSERT_EQ(capped.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(ids_of(capped.get()), std::vector<std::string>{});
    EXPECT_EQ(held_clock->now_unix_millis(), 1'030'000);

    // A writer that notifies ends the wait before the deadline.
    auto woken = start_poll(30'000);
    ASSERT_TRUE(sleeper.await_held(1));
    {
        // The inner block gives the state lock back before the waiters are woken, since the woken
        // poll needs that lock to read the outbox.
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        ASSERT_TRUE(enqueue_outbox_envelope(*state->store().database(), outbox_envelope("late", kEngineStart + 60)).ok());
    }
    runtime->wake_waiters();
    ASSERT_EQ(woken.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(ids_of(woken.get()), std::vector<std::string>{"late"});
    // The clock has not moved since the first poll ended, so the notice ended this wait and not
    // its deadline at 1'060'000.
    EXPECT_EQ(held_clock->now_unix_millis(), 1'030'000);
    // The wait let go of its registration with the notice.
    EXPECT_TRUE(sleeper.await_held(0));

    // Dropping the guard lets `run()` return once its work is done; without this the join would
    // block forever.
    work.reset();
    thread.join();
}

TEST_F(RelayOps, InboundEnvelopesAreAcknowledgedUnlessARetryCouldHelp) {
    // Params without an envelope: audited with no approval id, acknowledged.
    const RemoteAnswer unreadable = inbound(Json{{"other", 1}});
    // `ok` with `ack` true means that the envelope is settled and need not be delivered again, not
    // that it was acted on.
    ASSERT_TRUE(unreadable.ok);
    EXPECT_EQ(unreadable.result, Json({{"ack", true}}));
    // A permanent refusal (another account) is audited and acknowledged.
    EXPECT_TRUE(inbound(params_of(sealed(header("presence_hint", "m-acct", "acct-2"), "{}"))).ok);
    // A pairing message this device does not take, also acknowledged.
    EXPECT_TRUE(inbound(params_of(sealed(header("pair_accept", "m-pair"), R"({"token":"nope"})"))).ok);
    // A decision for no approval here: acknowledged as a permanent refusal too.
    const RemoteAnswer stray = inbound(params_of(sealed(header("approval_decision", "ap-none"), "{}")));
    EXPECT_TRUE(stray.ok) << stray.code;
    // One entry for each of the four deliveries above, in the order they were made. Acknowledging
    // a refusal does not keep it out of the audit.
    const auto rejected = refusals("remote_message_rejected");
    ASSERT_EQ(rejected.size(), 4u);
    EXPECT_EQ(rejected[0], "invalid_json ");
    EXPECT_EQ(rejected[1], "wrong_account m-acct");
    // For the last two just the id after the first space is compared, which leaves the reason code
    // open. The id audited as the approval id is the envelope's own.
    EXPECT_EQ(rejected[2].substr(rejected[2].find(' ')), " m-pair");
    EXPECT_EQ(rejected[3].substr(rejected[3].find(' ')), " ap-none");
}

// The rule is given the code alone, so `unknown_token` is acknowledged whichever message type met
// it. The `type` column serves to label a failing case.
TEST(RelayInboundRule, WhichFailuresAreAcknowledged) {
    struct Case {
        const char* code;
        const char* type;
        bool acknowledged;
    } cases[] = {
        // Refusals of the envelope itself, the same on every delivery.
        {"unknown_token", "pair_accept", true},
        {"unknown_token", "pair_confirm", true},
        {"unknown_token", "approval_decision", true},
        {"wrong_account", "approval_decision", true},
        {"wrong_recipient", "approval_request", true},
        {"stale_presence_hint", "presence_hint", true},
        {"invalid_presence_hint", "presence_hint", true},
        {"not_waiting", "approval_escalate", true},
        {"already_consumed", "approval_request", true},
        {"unknown_device", "approval_decision", true},
        {"invalid_pair_expiration", "pair_accept", true},
        // What this device lacks for now: a later delivery may get past it.
        {"key_unavailable", "approval_request", false},
        {"key_operation_failed", "approval_request", false},
        {"state_unavailable", "pair_accept", false},
        {"audit_unavailable", "approval_decision", false},
        {"remote_metadata_unavailable", "grant", false},
        {"cancelled", "approval_decision", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(inbound_failure_acknowledged(c.code), c.acknowledged) << c.code << " " << c.type;
}

TEST_F(RelayOps, AnAcceptedDecisionWakesTheRequestersWait) {
    const RemoteAnswer up = status(true);
    EXPECT_TRUE(up.ok) << up.code;  // with the relay down the wait would answer at once
    const ct::records::ApprovalRequest request = created(use_input());
    ASSERT_FALSE(request.approval_id.empty());

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread thread([&] { io.run(); });
    auto waited = std::make_shared<std::promise<std::string>>();
    // Read before the decision is delivered, so that the comparison at the end counts wakes made
    // from here on.
    const int before = woken;
    boost::asio::co_spawn(io, wait_into(runtime, request.approval_id, waited), boost::asio::detached);
    auto future = waited->get_future();
    // A zero timeout just looks: no decision has been delivered, so the wait must not have
    // answered.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The envelope carries the approval id as its own id. Two signatures are involved: the
    // decision inside is signed by dev-a's quick approval key, the envelope around it by dev-a's
    // identity key.
    const RemoteAnswer accepted =
        inbound(params_of(sealed(header("approval_decision", request.approval_id), allow_of(request))));
    EXPECT_TRUE(accepted.ok) << accepted.code;
    ASSERT_EQ(future.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    // A wait that merely ran out would say "still_pending"; another text shows that the decision
    // ended it.
    EXPECT_NE(future.get(), "still_pending");
    EXPECT_GT(woken, before);
    EXPECT_TRUE(refusals("remote_message_rejected").empty());
    work.reset();
    thread.join();
}

TEST_F(RelayOps, EveryStatusReportIsKeptAndAudited) {
    const RemoteAnswer first = status(false);
    EXPECT_EQ(first.result, Json::object()) << first.code;
    EXPECT_TRUE(status(false).ok);
    EXPECT_TRUE(status(true).ok);
    // The second "disconnected" changed nothing and still has its own entry, so reports are not
    // merged.
    EXPECT_EQ(chain_ops(), (std::vector<std::string>{"relay_disconnected", "relay_disconnected", "relay_connected"}));
    {
        // The guard is confined to this block because the report further down needs the state lock
        // again.
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        EXPECT_TRUE(state->maps().relay_connected);
    }
    // A failed audit answers its code; the flag keeps the new value.
    exec("CREATE TRIGGER refuse_audit BEFORE INSERT ON remote_audit BEGIN SELECT RAISE(ABORT, 'no'); END;");
    // The trigger aborts inserts into the audit table, so this report can change the flag from
    // true to false but cannot be written to the chain.
    const RemoteAnswer refused = status(false);
    EXPECT_FALSE(refused.ok);
    auto state = runtime->lock_remote_state();
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->maps().relay_connected);
    // A text where `connected` should be a boolean is refused as `invalid_json`, even while
    // `state` above still holds the guard.
    EXPECT_EQ(answer_code(ct::test::run_task(relay_status(runtime, Json{{"connected", "yes"}, {"since", 1}}))), "invalid_json");
}

TEST_F(RelayOps, TheIdentityAndItsSignaturesOnExactly32Bytes) {
    const RemoteAnswer identity = ct::test::run_task(relay_identity(runtime));
    ASSERT_TRUE(identity.ok) << identity.code;
    std::vector<std::string> names;
    for (const auto& [name, value] : identity.result.items())
        names.push_back(ct::base::json::to_std(name));
    // The full list is compared, so a member added to the identity answer fails here until it is
    // listed on purpose.
    EXPECT_EQ(names, (std::vector<std::string>{"account_id", "device_id", "dk_pub"}));
    EXPECT_EQ(identity.result["account_id"], "acct-1");
    EXPECT_EQ(identity.result["device_id"], std::string(kOwnDevice));
    // Checking a signature needs no more of the record than the device id and the public key the
    // identity answer gave.
    ct::records::DeviceRecord own;
    own.device_id = std::string(kOwnDevice);
    own.dk_pub = ct::records::from_value<ct::records::PublicJwk>(identity.result["dk_pub"]).value();

    const auto sign = [&](const std::string& payload) {
        return ct::test::run_task(sign_identity(runtime, Json{{"payload_b64", payload}}));
    };
    const std::vector<std::uint8_t> challenge(32, 0x5a);
    const RemoteAnswer signed_answer = sign(ct::base::base64url_encode(challenge));
    ASSERT_TRUE(signed_answer.ok) << signed_answer.code;
    const auto signature =
        ct::base::base64url_decode(std::string(ct::base::json::text_member(signed_answer.result, "sig_b64").value()));
    ASSERT_TRUE(signature);
    // The signature covers the 32 raw bytes of the challenge, not their base64url text.
    EXPECT_EQ(ct::test::code_of(ct::records::verify_device_signature(own, challenge, *signature)), "ok");

    // Payloads of 31 and 33 bytes decode well and fail on length. The others fail earlier, on the
    // text: 32 bytes take 43 characters unpadded, and a trailing "=" is refused instead of
    // ignored.
    struct Case {
        std::string payload;
        const char* code;
    } cases[] = {
        {ct::base::base64url_encode(std::vector<std::uint8_t>(31, 1)), "invalid_identity_challenge"},
        {ct::base::base64url_encode(std::vector<std::uint8_t>(33, 1)), "invalid_identity_challenge"},
        {ct::base::base64url_encode(challenge) + "=", "invalid_encoding"},
        {"WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo=", "invalid_encoding"},
        {"not base64!", "invalid_encoding"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer_code(sign(c.payload)), c.code) << c.payload;
    // Here the expected member is absent altogether, which is a fault of the params and has a code
    // different from both payload refusals.
    EXPECT_EQ(answer_code(ct::test::run_task(sign_identity(runtime, Json{{"payload", "x"}}))), "invalid_json");
}

}  // namespace
}  // namespace ct::remote::store::testing
