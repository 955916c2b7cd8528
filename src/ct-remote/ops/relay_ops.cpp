/*
 * Carries envelopes between the relay client and this device's state, and answers the client's
 * questions about link, identity and signatures. An inbound envelope is handled on the blocking
 * lane, then followed by an execution or an owner dialog, and its answer decides whether the relay
 * drops it or delivers it again. Outbound envelopes are read from the outbox by a poll that
 * changes no row there; they stop being handed out once a receipt has moved them past the pending
 * stage or they expire. State is touched under the state lock, while work that may block goes to
 * the lane.
 */
#include "ct-remote/ops/relay_ops.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-base/base64url.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/approvals/execute.hpp"
#include "ct-remote/state/change_subscription.hpp"
#include "ct-remote/ops/dispatch.hpp"
#include "ct-remote/state/envelope_refusals.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "ct-remote/relay/outbox_receipts.hpp"
#include "ct-remote/relay/owner_dialogs.hpp"
#include "ct-remote/state/relay_control.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::Envelope;
using ct::records::EnvelopeTypeName;

namespace {

// The code fills both arguments of the failure, so an error's own message text does not reach the
// relay client.
RemoteAnswer relay_op_failure(std::string_view code) {
    return RemoteAnswer::failure(std::string(code), std::string(code));
}

// An error without a code is reported as "state_unavailable", which inbound_failure_acknowledged
// counts as worth a retry.
RemoteAnswer relay_op_failure(const ct::base::Error& error) {
    return relay_op_failure(error.code.value_or("state_unavailable"));
}

// Refused envelopes get this answer too: it says that the relay need not deliver the envelope
// again, not that it was accepted.
RemoteAnswer acknowledged() {
    Json result = Json::object();
    result["ack"] = true;
    return RemoteAnswer::success(std::move(result));
}

// One look at the outbox: what the poll hands out now (possibly nothing). The rows are read in
// `seq` order as the walk goes and the walk stops where the poll's answer is full, so a poll
// reads only the rows it looks at, not the whole outbox. Under the state lock nothing writes
// the outbox meanwhile, so the rows are those a read of all of them first would give.
Result<std::vector<Json>> take_pending_envelopes(StateGuard& state, std::int64_t now) {
    auto sqlite = store::sqlite_store_of(state.store());
    if (!sqlite)
        return sqlite.error();
    store::RemoteStore& db = (*sqlite)->db();
    // An envelope whose expiry equals `now` is still handed out; expired rows are passed over
    // here, not deleted.
    auto rows = db.db().prepare("SELECT seq, envelope_json FROM remote_outbox WHERE exp>=?1 ORDER BY seq");
    if (!rows || !rows->bind_int64(1, now))
        return ct::base::coded_error("state_unavailable");
    std::vector<Json> out;
    std::size_t budget = kOutboxPollBudgetStart;
    for (;;) {
        auto more = rows->step();
        if (!more)
            return ct::base::coded_error("state_unavailable");
        if (!*more)
            break;
        auto seq = rows->column_int64(0);
        auto text = rows->column_text(1);
        if (!seq || !text)
            return ct::base::coded_error("state_unavailable");
        // Receipts are found by the hash of the stored text, so the text is hashed exactly as
        // read. JSON written out again from the parsed envelope could differ in a byte and match
        // no receipt.
        auto stage = store::query_texts(db, "SELECT stage FROM remote_outbox_receipts WHERE envelope_hash=?1",
                                        {store::SqlValue(ct::records::sha256_hex(*text))});
        if (!stage)
            return ct::base::coded_error("state_unavailable");
        // No receipt and a "pending" one both mean that the envelope still has to go out. A
        // skipped row uses up neither the size budget nor the envelope count.
        if (!stage->empty() && stage->front() != "pending")
            continue;
        // Each envelope counts its text plus one byte, enough for the comma between two array
        // elements. From 256, a text of 1000 bytes brings the budget to 1257; a second one of
        // 1047317 bytes reaches exactly 1048575 and still fits, while one byte more ends the walk.
        budget += text->size() + 1;
        // The walk stops instead of trying the next row, so a smaller, later envelope never
        // overtakes this one.
        if (budget > kOutboxPollBudgetLimit)
            break;
        auto envelope = ct::records::parse_json_record<Envelope>(*text);
        if (!envelope)
            return ct::base::coded_error("invalid_json");
        out.push_back(ct::records::to_value(*envelope));
        if (out.size() == kOutboxPollEnvelopeLimit)
            break;
    }
    return out;
}

}  // namespace

bool inbound_failure_acknowledged(std::string_view code) {
    // What this device lacks for now: its store, its audit, its keys, its lane. Every other
    // refusal is the envelope's own against this device's state, and the same on every try.
    const bool transient = code.ends_with("_unavailable") || code == "key_operation_failed" || code == "cancelled";
    // "state_unavailable" and "key_unavailable" match the suffix and give false; "invalid_json"
    // gives true.
    return !transient;
}

PollTiming steady_poll_timing() {
    // PollTiming holds only references, so the sleeper must outlive this call; a plain local would
    // leave the returned struct dangling.
    static const ct::base::TimerSleeper sleeper;
    return PollTiming{*steady_millis_clock(), sleeper};
}

asio::awaitable<RemoteAnswer> relay_inbound(std::shared_ptr<RemoteRuntime> runtime, const Json& params) {
    auto read = ct::records::read_params<ct::records::RelayInboundParams>(params);
    // Unreadable parameters would fail the same way on every delivery, so they are audited without
    // an envelope id and acknowledged. Only a failed audit write is answered as an error.
    if (!read) {
        auto written = co_await with_remote_state(*runtime, [](StateGuard& state) -> Status {
            return audit_approval_rejection(state.store(), "remote_message_rejected", "invalid_json", "");
        });
        if (!written)
            co_return relay_op_failure(written.error());
        co_return acknowledged();
    }
    const Envelope& envelope = read->envelope;
    // The one status that decides the answer. It starts as success and is replaced by the result
    // of the refusal audit, of a failed scheduling's audit or of the dialog lookup.
    Status pending;
    auto handled = co_await on_remote_lane([&]() -> Status { return handle_inbound_envelope(*runtime, envelope); });
    if (!handled) {
        const std::string op = "remote_message_rejected";
        const std::string code = handled.error().code.value_or("state_unavailable");
        // From here on the result of the audit step, not `handled` itself, decides between
        // acknowledging and failing.
        pending = co_await audit_envelope_refusal(runtime, op, code, envelope.id);
    } else {
        // Woken before the follow-up work, so a failure there does not keep waiters from seeing
        // what the envelope changed.
        runtime->wake_waiters();
        if (envelope.type == EnvelopeTypeName::approval_decision) {
            // The decision itself has been handled by now, so a failure to schedule it is audited
            // under its own operation name and not as a rejected message.
            if (auto followed = co_await schedule_approval_execution(runtime, envelope.id); !followed) {
                const std::string op = "approval_execution_rejected";
                const std::string code = followed.error().code.value_or("state_unavailable");
                pending = co_await audit_envelope_refusal(runtime, op, code, envelope.id);
            }
        } else if (envelope.type == EnvelopeTypeName::approval_request ||
                   envelope.type == EnvelopeTypeName::approval_escalate) {
            // The owner's dialog opens while the agent is connected; its failure is pending
            // for the relay client, not audited.
            if (runtime->production().agent_connected())
                pending = co_await lookup_inbound_request(runtime, envelope.id,
                                                          envelope.type == EnvelopeTypeName::approval_escalate);
        }
    }
    if (pending)
        co_return acknowledged();
    const std::string code = pending.error().code.value_or("state_unavailable");
    // The test covers the follow-up steps as well: a dialog lookup refused for good is
    // acknowledged, one that failed for something lacking now is delivered again.
    if (inbound_failure_acknowledged(code))
        co_return acknowledged();
    co_return relay_op_failure(code);
}

asio::awaitable<RemoteAnswer> relay_outbound_poll(std::shared_ptr<RemoteRuntime> runtime, const Json& params,
                                                  PollTiming timing) {
    auto read = ct::records::read_params<ct::records::RelayOutboundPollParams>(params);
    if (!read)
        co_return relay_op_failure("invalid_json");
    // The smaller value is taken while both are unsigned, so a huge `max_wait_ms` becomes 30000
    // before the cast and can turn neither negative nor overflow the deadline.
    const auto bound = static_cast<std::int64_t>(std::min(read->max_wait_ms, kOutboxPollWaitLimitMs));
    // With `max_wait_ms` 0 the deadline is already reached after the first look, so the poll
    // answers without waiting.
    const std::int64_t deadline = timing.clock.now_unix_millis() + bound;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Subscribed before the outbox is looked at, so a change that comes between the look and
        // the wait below is not missed. Each round takes a new subscription.
        ChangeSubscription change(*runtime, executor);
        // Timers run before each look, so the outbox is read in the state they leave behind.
        if (auto ticked = co_await tick_remote_timers(*runtime); !ticked)
            co_return relay_op_failure(ticked.error());
        auto taken = co_await with_remote_state(*runtime, [&](StateGuard& state) {
            // Envelope expiry is judged by the runtime's Unix seconds, the waiting time by the
            // poll's own forward-only clock. A changed system time therefore does not stretch or
            // cut the wait.
            return take_pending_envelopes(state, runtime->now_unix_secs());
        });
        if (!taken)
            co_return relay_op_failure(taken.error());
        // Read again because the timers and the lock may have taken time. Past the check below,
        // `deadline - now` is always above zero, so the sleep never gets a negative span.
        const std::int64_t now = timing.clock.now_unix_millis();
        // Reaching the deadline is a normal end: the answer is a success with an empty list.
        if (!taken->empty() || now >= deadline) {
            Json result = Json::object();
            result["envelopes"] = Json(std::move(*taken));
            co_return RemoteAnswer::success(std::move(result));
        }
        using namespace asio::experimental::awaitable_operators;
        (void)co_await (change.channel().async_receive(ct::async::use_tuple) ||
                        timing.sleeper.sleep(std::chrono::milliseconds(deadline - now)));
    }
}

asio::awaitable<RemoteAnswer> relay_outbound_ack(std::shared_ptr<RemoteRuntime> runtime, const Json& params) {
    auto read = ct::records::read_params<ct::records::RelayOutboundAckParams>(params);
    if (!read)
        co_return relay_op_failure("invalid_json");
    // The receipt is borrowed from `read`, which stays in the coroutine's frame until the lane is
    // done.
    auto retired = co_await on_remote_lane([&] { return apply_outbox_receipt(*runtime, *read); });
    if (!retired)
        co_return relay_op_failure(retired.error());
    Json result = Json::object();
    result["retired_count"] = *retired;
    co_return RemoteAnswer::success(std::move(result));
}

asio::awaitable<RemoteAnswer> relay_status(std::shared_ptr<RemoteRuntime> runtime, const Json& params) {
    auto read = ct::records::read_params<ct::records::RelayStatusParams>(params);
    if (!read)
        co_return relay_op_failure("invalid_json");
    const bool connected = read->connected;
    // Flag and audit entry share one lock hold, so the entries follow the order in which the flag
    // was set.
    auto reported = co_await with_remote_state(*runtime, [&](StateGuard& state) -> Status {
        state.maps().relay_connected = connected;
        return runtime->append_remote_audit(state, connected ? "relay_connected" : "relay_disconnected",
                                            Json::object());
    });
    if (!reported)
        co_return relay_op_failure(reported.error());
    // Woken after the lock is released, so a waiter can take it at once and finds the new flag.
    runtime->wake_waiters();
    co_return RemoteAnswer::success(Json::object());
}

asio::awaitable<RemoteAnswer> sign_identity(std::shared_ptr<RemoteRuntime> runtime, const Json& params) {
    auto read = ct::records::read_params<ct::records::SignIdentityParams>(params);
    if (!read)
        co_return relay_op_failure("invalid_json");
    const auto challenge = ct::base::base64url_decode(read->payload_b64);
    if (!challenge)
        co_return relay_op_failure("invalid_encoding");
    // The length is that of the decoded bytes: 32 bytes arrive as 43 characters of unpadded
    // base64url. The fixed size keeps longer or shorter messages from being signed with the
    // identity key.
    if (challenge->size() != kIdentityChallengeBytes)
        co_return relay_op_failure("invalid_identity_challenge");
    const auto key = runtime->identity_key();
    if (!key)
        co_return relay_op_failure("key_unavailable");
    // The key may live in a TPM, whose calls block.
    auto signature = co_await on_remote_lane([&] {
        return key->sign(ct::platform::SignatureAlgorithm::of(ct::platform::SignatureAlgorithm::es256), *challenge);
    });
    // The fallback differs from the shared helper's "state_unavailable", so an error without a
    // code still points to the key and not to the store.
    if (!signature)
        co_return relay_op_failure(signature.error().code.value_or("key_operation_failed"));
    Json result = Json::object();
    result["sig_b64"] = ct::base::json::text(ct::base::base64url_encode(*signature));
    co_return RemoteAnswer::success(std::move(result));
}

asio::awaitable<RemoteAnswer> relay_identity(std::shared_ptr<RemoteRuntime> runtime) {
    const auto key = runtime->identity_key();
    if (!key)
        co_return relay_op_failure("key_unavailable");
    // Run on the lane like the signing, since reading the public key may also have to ask the
    // device that holds it. If it fails, the identifiers are not given either.
    auto jwk = co_await on_remote_lane([&] { return key->public_jwk(); });
    if (!jwk)
        co_return relay_op_failure(jwk.error().code.value_or("key_operation_failed"));
    Json result = Json::object();
    result["account_id"] = ct::base::json::text(runtime->account_id());
    result["device_id"] = ct::base::json::text(runtime->own_device_id());
    result["dk_pub"] = ct::platform::public_jwk_value(*jwk);
    co_return RemoteAnswer::success(std::move(result));
}

}  // namespace ct::remote
