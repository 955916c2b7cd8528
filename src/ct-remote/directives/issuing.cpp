/*
 * Takes a directive from an intent, or from a ready object, to one that is signed, stored and
 * answered. prepare_directive fills in the fields, picks the level and gets the confirmation, then
 * hands over to issue_directive_and_wait, which signs and records. From there another device's
 * answer is collected from the shared directive_results map, while a directive to this device is
 * applied in the process and its result written to the same ledger row. Each database step enters
 * the remote state anew, so what one step read may have changed by the next. The ledger row has to
 * be committed before the result step, which updates it by id.
 */
#include "ct-remote/directives/issuing.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-base/saturating.hpp"
#include "ct-core/signed_objects.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/state/change_subscription.hpp"
#include "ct-remote/directives/application.hpp"
#include "ct-remote/directives/ledger.hpp"
#include "ct-remote/directives/operations.hpp"
#include "ct-remote/grants/recipients.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::Directive;
using ct::records::DirectiveResult;
using store::SqlValue;

namespace {

// Returned from two places: before the confirmation when the audience resolves to several devices,
// and before signing when it does not reach exactly one.
constexpr std::string_view kSinglePeer = "directive_requires_single_peer";

// Decodes the device value the runtime holds. Every decoding failure becomes "invalid_key", so
// callers do not see the underlying cause.
Result<ct::records::DeviceRecord> own_record(const RemoteRuntime& runtime) {
    auto record = ct::records::from_value<ct::records::DeviceRecord>(runtime.own_device());
    if (!record)
        return ct::base::coded_error("invalid_key");
    return record;
}

std::string_view level_name(ct::records::ApprovalLevel level) { return level == ct::records::ApprovalLevel::strong ? "strong" : "quick"; }


// The one device `aud` reaches among the account's trusted devices that execute.
Result<ct::records::DeviceRecord> single_recipient(RemoteRuntime& runtime, StateGuard& state, std::string_view aud) {
    // The trusted list is read from the store at issue time, so the answer does not depend on what
    // prepare_directive resolved before the owner was asked.
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::vector<ct::records::DeviceRecord> trusted,
                        store::list_trusted_devices(sqlite->db(), runtime.account_id()));
    std::vector<ct::records::DeviceRecord> reached = filter_recipient_devices(trusted, aud);
    // An audience that reaches no device is refused with the same code as one that reaches two.
    // front() below needs the one element this check leaves.
    if (reached.size() != 1)
        return ct::base::coded_error(kSinglePeer);
    return std::move(reached.front());
}

// The ledger rows, the envelope for another device and the "directive_issued" entry, in one
// transaction.
Status record_issued_directive(RemoteRuntime& runtime, StateGuard& state, const Directive& directive,
                               const ct::records::DeviceRecord& recipient, bool to_self) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    CT_ASSIGN_OR_RETURN(const std::string op_name, ct::records::enumeration_name(directive.op));
    // Serialised once, after the caller has set the signature. The same bytes go into
    // issued_directive_objects and into directive_hash below, so an audit entry can be matched to
    // its stored row.
    CT_ASSIGN_OR_RETURN(const std::string object_json, ct::records::canonical_json_bytes(directive));
    if (!store::execute_sql_params(db, "INSERT INTO issued_directives (id, peer, op, issued_at) VALUES (?1, ?2, ?3, ?4)",
                                   {SqlValue(directive.id), SqlValue(recipient.device_id), SqlValue(op_name),
                                    SqlValue(runtime.now_unix_secs())}) ||
        !store::execute_sql_params(db, "INSERT INTO issued_directive_objects(id,object_json) VALUES(?1,?2)",
                                   {SqlValue(directive.id), SqlValue(object_json)}))
        return store::state_unavailable();
    // A directive to this device needs no envelope, because the caller applies it directly. For
    // any other device the envelope takes the directive's own id and expiry, and is queued in the
    // transaction that writes the ledger rows.
    if (!to_self) {
        CT_ASSIGN_OR_RETURN(const ct::records::Envelope envelope,
                            seal_for_device(sqlite->outbound(), recipient, ct::records::EnvelopeType::parse("directive"),
                                            directive.id, directive.exp, directive));
        CT_TRY(store::enqueue_outbox_envelope(db, envelope));
    }
    Json members = Json::object();
    members["id"] = ct::base::json::text(directive.id);
    members["directive_op"] = ct::base::json::text(op_name);
    members["peer"] = ct::base::json::text(recipient.device_id);
    members["directive_hash"] = ct::base::json::text(ct::records::sha256_hex(object_json));
    // Appended before the commit: if the audit entry fails, the function returns without
    // committing the ledger rows or the queued envelope.
    CT_TRY(runtime.append_remote_audit(state, "directive_issued", members));
    return store::commit_state_transaction(std::move(tx));
}

// This device's own answer, recorded at once as a peer's would be.
Status record_own_result(RemoteRuntime& runtime, StateGuard& state, const DirectiveResult& result) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(const ct::records::DeviceRecord own, own_record(runtime));
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    // Fills the result columns of the row record_issued_directive inserted. result_ok becomes 1 or
    // 0, and result_summary takes the error text, or NULL when the result carries none.
    if (!store::execute_sql_params(db, "UPDATE issued_directives SET result_ok=?1,result_summary=?2 WHERE id=?3",
                                   {SqlValue(std::int64_t{result.ok ? 1 : 0}),
                                    result.error ? SqlValue(*result.error) : SqlValue(nullptr), SqlValue(result.id)}))
        return store::state_unavailable();
    // Runs after the row update and within the same transaction, as apply_directive_result
    // expects. This device is passed as the peer, so its own revocations and renamings go through
    // the ledger code used for other devices.
    CT_TRY(apply_directive_result(runtime, state, own, result));
    Json members = Json::object();
    members["id"] = ct::base::json::text(result.id);
    members["peer"] = ct::base::json::text(runtime.own_device_id());
    members["ok"] = result.ok;
    CT_TRY(runtime.append_remote_audit(state, "directive_result", members));
    return store::commit_state_transaction(std::move(tx));
}

// Each round looks for the result under the state lock, then sleeps without the lock until
// something changes or the time runs out.
asio::awaitable<Result<DirectiveResult>> wait_for_result(RemoteRuntime& runtime, const std::string& id,
                                                         const DirectiveWaitClock& wait) {
    // Fixed once, so wake-ups for other changes do not extend the wait: after one at 4 s, the next
    // sleep is at most 6 s.
    const auto deadline = wait.now() + kDirectiveResultWait;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Subscribed before the map is read. A result that arrives between the lookup and the
        // receive can then still signal the channel; in the opposite order it could go unnoticed
        // until the deadline.
        ChangeSubscription change(runtime, executor);
        auto taken = co_await with_remote_state(runtime, [&](StateGuard& state) -> Result<std::optional<DirectiveResult>> {
            auto& results = state.maps().directive_results;
            const auto entry = results.find(id);
            if (entry == results.end())
                return std::optional<DirectiveResult>();
            // Moved out and erased under one lock, so a result is handed out once and does not
            // stay in the map.
            DirectiveResult result = std::move(entry->second.result);
            results.erase(entry);
            return std::optional<DirectiveResult>(std::move(result));
        });
        if (!taken)
            co_return taken.error();
        if (*taken)
            co_return std::move(**taken);
        // Checked only after the lookup, so a result already in the map when the deadline passes
        // is returned, not reported as a timeout.
        const auto now = wait.now();
        if (now >= deadline)
            co_return ct::base::coded_error("directive_result_timeout");
        using namespace asio::experimental::awaitable_operators;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        (void)co_await (change.channel().async_receive(ct::async::use_tuple) || wait.sleeper->sleep(left));
        // Which of the two operations finished first is ignored, since the next round checks the
        // map and the clock again. A cancellation would be lost that way, so it is read from the
        // coroutine state.
        const auto cancelled = co_await asio::this_coro::cancellation_state;
        if (cancelled.cancelled() != asio::cancellation_type::none)
            co_return ct::base::coded_error("cancelled");
    }
}

}  // namespace

// Every check up to the signature comes before the first ledger write, so a refused or unsigned
// directive leaves no row and no envelope.
asio::awaitable<Result<DirectiveResult>> issue_directive_and_wait(std::shared_ptr<RemoteRuntime> runtime,
                                                                  Directive directive, ct::records::ApprovalLevel level,
                                                                  DirectiveWaitClock wait) {
    // The shared pointer lives in the coroutine frame and keeps the runtime alive across every
    // suspension; rt and the lambdas only borrow it.
    RemoteRuntime& rt = *runtime;
    const std::string own_id = rt.own_device_id();
    // A directive of this device names it as a device: every receiver refuses any other kind.
    if (directive.iss != own_id || directive.iss_kind.named() != ct::records::ApproverKindName::device)
        co_return ct::base::coded_error("wrong_sender");
    auto recipient = co_await with_remote_state(
        rt, [&](StateGuard& state) { return single_recipient(rt, state, directive.aud); });
    if (!recipient)
        co_return recipient.error();
    const auto own = own_record(rt);
    if (!own)
        co_return own.error();
    const auto key = ct::records::device_approval_key(*own, level);
    if (!key)
        co_return key.error();
    // iss_alg is compared, not overwritten: the caller must have set it for the key of this same
    // level, as prepare_directive does.
    if (key->alg != directive.iss_alg)
        co_return ct::base::coded_error("unsupported_algorithm");
    // Only an empty id or nonce is filled in. Those set by prepare_directive are kept, so what
    // gets signed carries the values the owner confirmed.
    if (directive.id.empty()) {
        auto id = new_ulid(rt.now_unix_secs());
        if (!id)
            co_return id.error();
        directive.id = std::move(*id);
    }
    if (directive.nonce.empty()) {
        auto nonce = random_token();
        if (!nonce)
            co_return nonce.error();
        directive.nonce = std::move(*nonce);
    }
    // Both ends are inclusive: at 1000, an exp from 1000 to 1600 passes, while 999 and 1601 are
    // refused. The saturating sum keeps the upper bound from overflowing.
    if (directive.exp < rt.now_unix_secs() ||
        directive.exp > ct::base::saturating_add(rt.now_unix_secs(), kDirectiveMaxAheadSecs))
        co_return ct::base::coded_error("expired");
    RemoteSigner* signer = level == ct::records::ApprovalLevel::strong ? rt.strong_signer() : rt.quick_signer();
    if (!signer)
        co_return ct::base::coded_error("key_unavailable");
    // A signature the caller left on the object is dropped, so signing starts from an unsigned
    // directive.
    directive.sig.clear();
    auto signature = co_await ct::async::run_blocking(
        [&]() -> Result<std::string> { return ct::core::sign_directive(directive, key->alg, *signer); },
        ct::async::LaneWork::write);
    // There are two layers of failure: the outer one means the blocking lane gave no outcome and
    // is reported as "cancelled", the inner one is the signing error itself.
    if (!signature)
        co_return ct::base::coded_error("cancelled");
    if (!*signature)
        co_return signature->error();
    directive.sig = std::move(**signature);

    const bool to_self = recipient->device_id == own_id;
    auto recorded = co_await with_remote_state(
        rt, [&](StateGuard& state) { return record_issued_directive(rt, state, directive, *recipient, to_self); });
    if (!recorded)
        co_return recorded.error();
    // Called only once recording has succeeded, so a woken waiter that reads the store finds the
    // rows already committed.
    rt.wake_waiters();
    if (!to_self)
        co_return co_await wait_for_result(rt, directive.id, wait);

    auto applied = co_await ct::async::run_blocking(
        [&]() -> Result<DirectiveResult> { return apply_local_directive(rt, directive, level); },
        ct::async::LaneWork::write);
    if (!applied)
        co_return ct::base::coded_error("cancelled");
    // Only a failure to apply ends here. A DirectiveResult with ok false is a normal answer, which
    // is recorded below and returned to the caller.
    if (!*applied)
        co_return applied->error();
    auto result_recorded =
        co_await with_remote_state(rt, [&](StateGuard& state) { return record_own_result(rt, state, **applied); });
    if (!result_recorded)
        co_return result_recorded.error();
    co_return std::move(**applied);
}

asio::awaitable<Result<DirectiveResult>> prepare_directive(std::shared_ptr<RemoteRuntime> runtime,
                                                           ct::records::DirectiveIntent intent, DirectiveWaitClock wait) {
    RemoteRuntime& rt = *runtime;
    auto recipients = co_await ct::async::run_blocking(
        [&]() { return resolve_recipients(rt, intent.aud); }, ct::async::LaneWork::write);
    if (!recipients)
        co_return ct::base::coded_error("cancelled");
    if (!*recipients)
        co_return recipients->error();
    // Checks only for too many. front() below needs at least one device, so this relies on
    // resolve_recipients returning an error when there is none.
    if ((*recipients)->size() > 1)
        co_return ct::base::coded_error(kSinglePeer);
    const std::string peer = (*recipients)->front().device_id;

    Directive directive;
    auto id = new_ulid(rt.now_unix_secs());
    if (!id)
        co_return id.error();
    directive.id = std::move(*id);
    directive.iss = rt.own_device_id();
    directive.iss_kind = ct::records::ApproverKind::parse("device");
    // The audience is copied as the intent wrote it, not replaced by the resolved peer;
    // single_recipient resolves it again when the directive is issued.
    directive.aud = intent.aud;
    directive.op = intent.op;
    directive.args = intent.args;
    auto nonce = random_token();
    if (!nonce)
        co_return nonce.error();
    directive.nonce = std::move(*nonce);
    // The lifetime starts before the confirmation, so the owner's time to answer counts against
    // it. Built at 1000, the directive has exp 1060 and is refused from 1061 on.
    directive.exp = ct::base::saturating_add(rt.now_unix_secs(), kDirectiveLifetimeSecs);

    // Reads the state that record_peer_status stores under the same key when this peer answers a
    // status query.
    auto known = co_await with_remote_state(rt, [&](StateGuard& state) -> Result<std::optional<ct::records::DirectiveStateWire>> {
        CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
        return store::store_get_setting<ct::records::DirectiveStateWire>(sqlite->db(), peer_settings_key(peer));
    });
    if (!known)
        co_return known.error();
    // Strong stands unless the peer's state yields a level. An unknown peer is passed as an empty
    // state; "missing_state" keeps strong, and any other error ends the preparation.
    ct::records::ApprovalLevel minimum = ct::records::ApprovalLevel::strong;
    if (auto required = required_directive_level(directive, known->value_or(ct::records::DirectiveStateWire{})))
        minimum = *required;
    else if (required.error().code != "missing_state")
        co_return required.error();

    const auto own = own_record(rt);
    if (!own)
        co_return own.error();
    auto key = ct::records::device_approval_key(*own, minimum);
    if (!key) {
        // This device cannot sign at the minimum: the owner confirms, and it signs, at strong.
        minimum = ct::records::ApprovalLevel::strong;
        key = ct::records::device_approval_key(*own, minimum);
        if (!key)
            co_return key.error();
    }
    // Has to follow the final choice of level, because issuing looks up the key for that level
    // again and compares its algorithm with this field.
    directive.iss_alg = key->alg;

    Json details = Json::object();
    // The owner confirms the directive with its final id, nonce and expiry, so no field may change
    // between here and the signature.
    details["directive"] = ct::records::unsigned_directive_to_value(directive);
    details["minimum_level"] = ct::base::json::text(level_name(minimum));
    auto confirmed = co_await rt.production().confirm_locally("issue_directive", JsonBox(std::move(details)));
    if (!confirmed)
        co_return confirmed.error();
    const ct::records::ApprovalLevel reached =
        *confirmed == ct::core::ApprovalLevel::strong ? ct::records::ApprovalLevel::strong : ct::records::ApprovalLevel::quick;
    // Relies on quick ordering below strong in the enumeration: a quick confirmation fails a
    // strong minimum, while a strong one satisfies either.
    if (reached < minimum)
        co_return ct::base::coded_error("insufficient_level");
    // Signs at the minimum, not at the level reached: a strong confirmation of a directive that
    // needs only quick still gives a quick signature.
    co_return co_await issue_directive_and_wait(std::move(runtime), std::move(directive), minimum, std::move(wait));
}

}  // namespace ct::remote
