/*
 * Parses an agent's presence report, checks and applies it under the runtime's state lock, and
 * answers with success or an error code. Control runs from presence_update through
 * with_remote_state into take_report, which calls forward_and_audit before it touches the kept
 * presence, so the database commit precedes the change in memory. A wake request is spawned after
 * the locked section has ended. The shared state is the local_presence slot of the state maps,
 * which read_local_presence reads under the same lock.
 */
#include "ct-remote/relay/presence_update.hpp"

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/saturating.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::PresenceHint;

namespace {

// The code doubles as the message; an error that carries no code is reported as
// "state_unavailable".
RemoteAnswer presence_failure(const ct::base::Error& error) {
    const std::string code = error.code.value_or("state_unavailable");
    return RemoteAnswer::failure(code, code);
}

// Both ends are inclusive: with now = 1000, a sent_at from 880 to 1060 passes. The saturating
// arithmetic keeps an extreme sent_at from the report from overflowing the subtraction.
bool hint_in_window(std::int64_t sent_at, std::int64_t now) {
    return sent_at <= ct::base::saturating_add(now, kPresenceAheadSeconds) &&
           ct::base::saturating_sub(now, sent_at) <= kPresenceBehindSeconds;
}

// Seals the hint for every trusted device but this one and queues it, then the audit entry,
// all in one transaction: a failure leaves no envelope and no entry.
Status forward_and_audit(StateGuard& state, const PresenceHint& hint, std::int64_t now) {
    RemoteRuntime& runtime = state.runtime();
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    CT_ASSIGN_OR_RETURN(const auto devices, store::list_trusted_devices(db, runtime.account_id()));
    // All envelopes of one hint share the same time part in their ids; the random part of new_ulid
    // tells them apart.
    const EnvelopeIdSource new_id = [now] { return new_ulid(now); };
    CT_ASSIGN_OR_RETURN(const auto envelopes, seal_presence_hint_to_peers(sqlite->outbound(), devices, hint, new_id));
    for (const auto& envelope : envelopes)
        CT_TRY(store::enqueue_outbox_envelope(db, envelope));
    Json members = Json::object();
    members["state"] = ct::base::json::text(ct::records::enum_text(hint.state));
    CT_TRY(runtime.append_remote_audit(state, "presence_updated", members));
    return store::commit_state_transaction(std::move(tx));
}

// Whether the owner has just come back, once the report was taken.
Result<bool> take_report(StateGuard& state, const PresenceHint& hint) {
    RemoteRuntime& runtime = state.runtime();
    const std::int64_t now = runtime.now_unix_secs();
    const std::optional<StoredPresence>& kept = state.maps().local_presence;
    // Worked out before the slot is overwritten, because `kept` is a reference to that slot and
    // would show the new report afterwards. A first report of "present" counts as coming back too.
    const bool came_back = hint.state == ct::records::Presence::present && (!kept || !kept->present());
    if (hint.device_id != runtime.own_device_id() || !hint_in_window(hint.sent_at, now))
        return ct::base::coded_error("invalid_presence_hint");
    // An equal sent_at is refused as well, so a repeated report is not forwarded twice.
    if (kept && hint.sent_at <= kept->hint.sent_at)
        return ct::base::coded_error("stale_presence_hint");
    // Must come before the assignment below: if it fails, the old hint stays kept and the same
    // report can be sent again without being stale.
    CT_TRY(forward_and_audit(state, hint, now));
    state.maps().local_presence = StoredPresence{hint, now};
    runtime.wake_waiters();
    return came_back;
}

// Takes the pointer by value, so the coroutine frame keeps the runtime alive after the caller has
// gone.
asio::awaitable<void> remote_wake(std::shared_ptr<RemoteRuntime> runtime) {
    // Success or failure alike, nothing waits for the agent's answer.
    (void)co_await runtime->production().open_remote_ui("remote_wake", JsonBox(Json::object()));
}

}  // namespace

void send_remote_wake(std::shared_ptr<RemoteRuntime> runtime, const asio::any_io_executor& executor) {
    asio::co_spawn(executor, remote_wake(std::move(runtime)), asio::detached);
}

asio::awaitable<RemoteAnswer> presence_update(std::shared_ptr<RemoteRuntime> runtime, const Json& params) {
    auto hint = ct::records::read_params<PresenceHint>(params);
    if (!hint)
        co_return presence_failure(ct::base::coded_error("invalid_json"));
    // The lambda borrows `hint` by reference, which holds because this coroutine's frame stays
    // suspended until the locked section is done.
    auto came_back = co_await with_remote_state(*runtime, [&](StateGuard& state) { return take_report(state, *hint); });
    if (!came_back)
        co_return presence_failure(came_back.error());
    if (*came_back && runtime->production().agent_connected())
        send_remote_wake(runtime, co_await asio::this_coro::executor);
    co_return RemoteAnswer::success(Json::object());
}

Json local_presence_value(const std::optional<StoredPresence>& presence) {
    if (!presence)
        return Json(nullptr);
    Json out = Json::object();
    out["device_id"] = ct::base::json::text(presence->hint.device_id);
    out["state"] = ct::base::json::text(ct::records::enum_text(presence->hint.state));
    out["since"] = presence->hint.since;
    out["sent_at"] = presence->hint.sent_at;
    out["received_at"] = presence->received_at;
    return out;
}

asio::awaitable<Json> read_local_presence(std::shared_ptr<RemoteRuntime> runtime) {
    if (!runtime)
        co_return Json(nullptr);
    auto read = co_await with_remote_state(*runtime, [](StateGuard& state) -> Result<Json> {
        return local_presence_value(state.maps().local_presence);
    });
    // A failure to enter the locked section also reads as null, so callers cannot tell it from "no
    // report yet".
    co_return read ? std::move(*read) : Json(nullptr);
}

}  // namespace ct::remote
