/*
 * Guards the remote approval state with one mutex per runtime and keeps the installed runtime in a
 * process-wide slot. Work enters through lock_remote_state, which refuses a poisoned or replaced
 * runtime and otherwise hands out a StateGuard giving access to the store and maps. An exception
 * unwinding past that guard sets the poison flag the next lock attempt sees. Changes are announced
 * through wake_waiters, which has a mutex of its own. Installing and swapping write the slot under
 * an exclusive lock, while the handle functions copy pointers out under a shared one.
 */
#include "ct-remote/state/remote_runtime.hpp"

#include <chrono>
#include <exception>
#include <limits>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "ct-base/protocol_error.hpp"
#include "ct-base/time.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

namespace {

// Separate from the slot's lock, so the device id can be read while a runtime is being installed
// or swapped.
std::mutex g_device_id_mutex;
std::optional<std::string> g_device_id;

// Every remote operation reads the slot; only installation and replacement write it.
std::shared_mutex g_remote_mutex;
InstalledRemote g_remote;

Error unavailable() { return Error::with_code("remote_unavailable", "remote_unavailable"); }
Error state_unavailable() { return Error::with_code("state_unavailable", "state_unavailable"); }

Error identity_changed() { return Error::with_code("remote_identity_changed", "remote_identity_changed"); }

// Returns a copy of the chosen pointer made under the shared lock. The caller's reference keeps
// the object alive even if a swap replaces it right afterwards, so a handle may refer to a runtime
// that is no longer installed.
template <typename T>
std::shared_ptr<T> installed(std::shared_ptr<T> InstalledRemote::*member) {
    std::shared_lock lock(g_remote_mutex);
    return g_remote.*member;
}

}  // namespace

std::string_view pending_state_name(PendingState state) noexcept {
    switch (state) {
        case PendingState::waiting: return "waiting";
        case PendingState::approved: return "approved";
        case PendingState::approved_unused: return "approved_unused";
        case PendingState::executed: return "executed";
        case PendingState::denied: return "denied";
        case PendingState::expired: return "expired";
        case PendingState::cancelled: return "cancelled";
    }
    // Reached when the value matches no enumerator, for example after a cast from a bad integer.
    return "waiting";
}

// Inverts pending_state_name by comparing its output for each listed state, so both directions
// share one spelling. A new state has to be added to this list too, or its name will be rejected
// here. The match is exact and case-sensitive.
Result<PendingState> pending_state_from_name(std::string_view text) {
    for (const PendingState state : {PendingState::waiting, PendingState::approved, PendingState::approved_unused,
                                     PendingState::executed, PendingState::denied, PendingState::expired,
                                     PendingState::cancelled})
        if (pending_state_name(state) == text)
            return state;
    return Error::with_code("invalid_pending_state", "invalid_pending_state", ct::base::ErrorKind::invalid_data);
}

// Reads `exp` from the request JSON as signed seconds. A request that is not an object, a missing
// member and a non-integer value such as 12.5 or "12" all give 0, while a negative integer is
// returned unchanged.
std::int64_t approval_exp(const PendingApproval& row) {
    const Json& request = *row.approval_request;
    if (!request.is_object())
        return 0;
    const auto it = request.find("exp");
    if (it == request.end())
        return 0;
    // Must come before the signed test, because the JSON library also answers true to
    // is_number_integer for unsigned values. Values above the signed maximum are clamped:
    // 9223372036854775808 becomes 9223372036854775807 instead of wrapping to a negative time.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    return 0;
}

// Keeps the parser's message but replaces its code with the protocol's invalid_json.
Error json_error_to_invalid_json(const Error& error) {
    return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json, error.message);
}

Status audit_approval_rejection(ApprovalStore& store, std::string_view op, std::string_view reason,
                                std::string_view approval_id) {
    Json fields = Json::object();
    fields["ok"] = false;
    fields["reason"] = ct::base::json::String(reason.data(), reason.size());
    fields["approval_id"] = ct::base::json::String(approval_id.data(), approval_id.size());
    return store.append_remote_audit(op, fields);
}

// Reconciles the checkpoint with the last stored audit row before the receipts are verified; a
// failure there skips the verification. A store without rows is compared against the genesis head.
Status open_store_checks(ct::vault::AuthenticatedMetadataStore& metadata,
                         const std::optional<ct::vault::AuditHead>& last_row, const std::vector<Json>& chain_rows) {
    CT_TRY(metadata.reconcile_audit_checkpoint(last_row.value_or(ct::vault::AuditHead::genesis())));
    return metadata.verify_audit_receipts(chain_rows);
}

// Brackets a database commit with an audit checkpoint: begin, commit the database, then commit the
// checkpoint. A failed database commit is reported as state_unavailable whatever its own error
// was. If the last step fails, its error is returned although the database has already committed,
// so an error here does not prove that nothing was written.
Status commit_with_checkpoint(ct::vault::AuthenticatedMetadataStore& metadata, const ct::vault::AuditHead& from,
                              const ct::vault::AuditHead& to, const std::function<Status()>& database_commit) {
    // An unchanged head means no audit row was added, so there is no checkpoint to move.
    if (from == to)
        return database_commit() ? Status{} : Status(state_unavailable());
    if (auto begun = metadata.begin_audit_checkpoint(from, to); !begun) {
        (void)metadata.abort_audit_checkpoint(from);
        return begun;
    }
    if (!database_commit()) {
        (void)metadata.abort_audit_checkpoint(from);
        return state_unavailable();
    }
    return metadata.commit_audit_checkpoint(to);
}

std::int64_t SystemClock::now_unix_secs() const { return ct::base::unix_now_secs(); }

PresenceSnapshot ServicePresence::presence_snapshot() {
    PresenceSnapshot snapshot;
    snapshot.taken_at = clock_->now_unix_secs();
    return snapshot;
}

// Leaves `executions` alone, so an operation still running keeps its in-progress mark while its
// staged bytes and any stored results go.
void RemoteMaps::drop_executions() {
    // The bytes are wiped while the entries still exist; clearing the map first would leave
    // nothing to reach them through.
    for (auto& [id, binding] : retries)
        binding.bytes.wipe();
    retries.clear();
    results.clear();
    result_exp.clear();
}

void RemoteMaps::drop_staged(std::string_view approval_id) {
    if (const auto staged = retries.find(std::string(approval_id)); staged != retries.end()) {
        staged->second.bytes.wipe();
        retries.erase(staged);
    }
}

// Resets the approval, presence and pairing state but leaves relay_connected as it is, since that
// flag mirrors the relay link and not an approval.
void RemoteMaps::clear() {
    drop_executions();
    executions.clear();
    grant_confirmations.clear();
    inbound_requests.clear();
    presence_hints.clear();
    directive_results.clear();
    open_dialogs.clear();
    local_presence.reset();
    successors.clear();
    pairing.drop();
}

bool insert_or_wipe(std::map<std::string, ExecutionBinding>& map, const std::string& key, ExecutionBinding&& value) {
    // Tested before emplace because emplace may move from its argument even when the key exists,
    // and the wipe below needs `value` intact.
    if (!map.contains(key)) {
        map.emplace(key, std::move(value));
        return true;
    }
    ct::base::secure_wipe(value.bytes.data(), value.bytes.size());
    value.bytes.wipe();
    value.bytes = ct::base::SecretBuffer();
    value.label.clear();
    return false;
}

// Records how many exceptions are in flight at construction. A guard created during unwinding, say
// from a destructor, starts at 1 and ends normally at 1, so it does not poison; a guard that
// starts at 0 and is destroyed at 1 does.
StateGuard::StateGuard(RemoteRuntime& runtime, std::unique_lock<std::mutex> lock)
    : runtime_(&runtime), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

StateGuard::~StateGuard() {
    // A holder unwinding past its guard may have left the store and maps half changed.
    if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_)
        runtime_->poisoned_ = true;
}

ApprovalStore& StateGuard::store() noexcept { return *runtime_->store_; }
RemoteMaps& StateGuard::maps() noexcept { return runtime_->maps_; }
RemoteRuntime& StateGuard::runtime() noexcept { return *runtime_; }

// The initializers rely on the members' declaration order: identity_key_ reads the store_ already
// moved in, and the default presence source is built on clock_, which by then holds either the
// given clock or the system one.
RemoteRuntime::RemoteRuntime(RuntimeParts parts)
    : store_(std::move(parts.store)),
      identity_key_(store_ ? store_->identity_key() : nullptr),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<SystemClock>()),
      production_(std::move(parts.production)),
      presence_(parts.presence ? std::move(parts.presence) : std::make_shared<ServicePresence>(clock_)),
      quick_signer_(std::move(parts.quick_signer)),
      strong_signer_(std::move(parts.strong_signer)),
      own_device_(std::move(parts.own_device)),
      account_id_(std::move(parts.account_id)),
      approval_config_(std::move(parts.approval_config)),
      local_audit_(std::move(parts.local_audit)),
      default_unlock_ttl_s_(parts.default_unlock_ttl_s),
      gateway_in_call_budget_s_(parts.gateway_in_call_budget_s),
      pairing_timer_step_(std::move(parts.pairing_timer_step)) {}

Result<StateGuard> RemoteRuntime::lock_remote_state() {
    std::unique_lock lock(mutex_);
    // Poison is tested first, so a runtime that is both poisoned and replaced answers
    // state_unavailable.
    if (poisoned_) {
        maps_.clear();
        // The lock is let go before the audit write, so other callers do not wait behind the log.
        lock.unlock();
        Json record = Json::object();
        record["reason"] = "state_unavailable";
        record["ok"] = false;
        write_local_audit("remote_state_rejected", std::move(record));
        return state_unavailable();
    }
    if (identity_changed_)
        return identity_changed();
    return StateGuard(*this, std::move(lock));
}

Status RemoteRuntime::mark_identity_changed() {
    {
        std::unique_lock lock(mutex_);
        if (poisoned_)
            return state_unavailable();
        identity_changed_ = true;
    }
    // Whoever waits for a change looks again, and finds this runtime gone.
    wake_waiters();
    return {};
}

// Takes the mutex directly, because lock_remote_state would refuse for as long as the flag is set.
void RemoteRuntime::clear_identity_changed() {
    std::lock_guard lock(mutex_);
    identity_changed_ = false;
}

// Overwrites `op` and `ts_unix` in the record, whatever the caller put there. It does not take the
// state lock, so it can be called with or without it held.
void RemoteRuntime::write_local_audit(std::string_view op, Json record) {
    if (!local_audit_)
        return;
    record["op"] = ct::base::json::text(op);
    record["ts_unix"] = now_unix_secs();
    (void)local_audit_->append_audit(record);
}

std::string RemoteRuntime::own_device_id() const {
    return std::string(ct::base::json::text_member(*own_device_, "device_id").value_or(""));
}

// Works on a copy of the members; anything but an object counts as empty. Other store errors pass
// through unchanged, without a local record.
Status RemoteRuntime::append_remote_audit(StateGuard& state, std::string_view op, const Json& members) {
    Json entry = members.is_object() ? members : Json::object();
    // The store writes `op` itself from its own argument, so a caller's member never competes.
    entry.erase("op");
    entry["account_id"] = ct::base::json::text(account_id_);
    entry["source_device"] = ct::base::json::text(own_device_id());
    auto appended = state.store().append_remote_audit(op, entry);
    if (!appended && appended.error().code == std::optional<std::string>("state_unavailable")) {
        Json record = Json::object();
        record["event"] = ct::base::json::text(op);
        record["reason"] = "state_unavailable";
        record["ok"] = false;
        write_local_audit("remote_audit_rejected", std::move(record));
        return state_unavailable();
    }
    return appended;
}

Result<std::string> RemoteRuntime::get_device_label(StateGuard& state) {
    CT_ASSIGN_OR_RETURN(const auto label, state.store().get_setting_string("device_label"));
    if (label)
        return *label;
    return std::string(ct::base::json::text_member(*own_device_, "label").value_or(""));
}

// The pass runs in a lambda so that its guard is gone before waiters are woken or the lock is
// taken again for the failure path. The time is read once, so each step judges expiry against the
// same second.
Status RemoteRuntime::run_remote_timers() {
    const std::int64_t now = now_unix_secs();
    bool changed = false;
    Status passed = [&]() -> Status {
        CT_ASSIGN_OR_RETURN(StateGuard state, lock_remote_state());
        RemoteMaps& maps = state.maps();
        // A confirmation ends at its expiry second, whereas results and inbound requests outlive
        // theirs by that second. With now at 100, a confirmation expiring at 100 is removed, but a
        // result with exp 100 stays until 101.
        std::erase_if(maps.grant_confirmations, [&](const auto& item) { return item.second.expires_at <= now; });
        if (pairing_timer_step_)
            CT_TRY(pairing_timer_step_(state, now, changed));
        CT_TRY(state.store().run_remote_timers(
            now,
            [&maps](std::string_view id) {
                const std::string key(id);
                maps.drop_staged(key);
                maps.results.erase(key);
                maps.result_exp.erase(key);
            },
            changed));
        for (auto it = maps.result_exp.begin(); it != maps.result_exp.end();) {
            if (it->second >= now) {
                ++it;
                continue;
            }
            // The result goes first, because erasing the result_exp entry destroys the key that
            // `it->first` refers to.
            maps.results.erase(it->first);
            it = maps.result_exp.erase(it);
            changed = true;
        }
        // Like the confirmations above, these removals do not set `changed`, so they wake nobody
        // by themselves.
        std::erase_if(maps.inbound_requests, [&](const auto& item) { return item.second.exp < now; });
        return {};
    }();
    if (passed) {
        if (changed)
            wake_waiters();
        return {};
    }
    // The lock of the failed step is let go by now; an open transaction was rolled back with it.
    CT_ASSIGN_OR_RETURN(StateGuard state, lock_remote_state());
    // If the lock is refused here, that error is returned and nothing is appended to the chain.
    state.maps().drop_executions();
    const std::string reason = passed.error().code.value_or("state_unavailable");
    Json members = Json::object();
    members["ok"] = false;
    members["reason"] = ct::base::json::text(reason);
    members["approval_id"] = "";
    // A failed append replaces the original error; otherwise the caller gets the failure of the
    // pass itself.
    CT_TRY(append_remote_audit(state, "remote_timer_rejected", members));
    return passed;
}

// The store goes first: if it refuses, the staged execution stays in place and nobody is woken.
// `state` must be a guard of this same runtime, because maps_ is used directly.
Status RemoteRuntime::consume_approval_tx(StateGuard& state, std::string_view id, PendingState final_state) {
    CT_TRY(state.store().consume_approval_tx(id, final_state));
    maps_.drop_staged(id);
    // The wakers run while the caller's guard still holds the state lock, so a waker must not call
    // lock_remote_state on this thread.
    wake_waiters();
    return {};
}

// Copies the wakers under the lock and calls them after it, so a waker may add or remove waiters
// itself. A waker copied just before remove_waiter can still run after that call returns, so it
// must own what it touches.
void RemoteRuntime::wake_waiters() {
    std::vector<std::function<void()>> wakers;
    {
        std::lock_guard lock(waiters_mutex_);
        for (const auto& [token, waker] : waiters_)
            wakers.push_back(waker);
    }
    for (const auto& waker : wakers)
        waker();
}

// Tokens count up from 1 and identify the registration for remove_waiter; the same function added
// twice gets two tokens and is called twice.
std::uint64_t RemoteRuntime::add_waiter(std::function<void()> waker) {
    std::lock_guard lock(waiters_mutex_);
    const std::uint64_t token = next_waiter_++;
    waiters_.emplace(token, std::move(waker));
    return token;
}

// An unknown or already removed token is ignored.
void RemoteRuntime::remove_waiter(std::uint64_t token) {
    std::lock_guard lock(waiters_mutex_);
    waiters_.erase(token);
}

Status install_remote_runtime(InstalledRemote remote) {
    std::unique_lock lock(g_remote_mutex);
    // The runtime pointer alone marks the slot as taken.
    if (g_remote.runtime)
        return Error::with_code("remote_already_initialized", "remote_already_initialized");
    g_remote = std::move(remote);
    // Called with the slot still locked exclusively, so the starter must not call a handle
    // function on this thread; it would wait for this very lock.
    if (g_remote.start_timer)
        g_remote.start_timer(g_remote.runtime);
    return {};
}

// Replaces the runtime pointer and leaves the engine, sessions, proxy authority and production
// handles in place.
Status swap_remote_runtime(const std::shared_ptr<RemoteRuntime>& expected, std::shared_ptr<RemoteRuntime> replacement) {
    std::unique_lock lock(g_remote_mutex);
    if (!g_remote.runtime)
        return unavailable();
    if (g_remote.runtime != expected)
        return identity_changed();
    // Takes the old runtime's state lock while holding the slot's, which fixes the lock order:
    // slot first, then state. Its waiters are also woken from here, so a waker must not ask for a
    // handle on this thread. If the marking fails, the old runtime stays installed.
    CT_TRY(g_remote.runtime->mark_identity_changed());
    g_remote.runtime = std::move(replacement);
    if (g_remote.start_timer)
        g_remote.start_timer(g_remote.runtime);
    return {};
}

#if CT_TEST_HOOKS
// Drops the slot's references without marking the runtime as replaced, so a handle a test still
// holds keeps working.
void reset_remote_for_tests() {
    std::unique_lock lock(g_remote_mutex);
    g_remote = InstalledRemote{};
}

void forget_helper_device_id_for_tests() {
    std::lock_guard lock(g_device_id_mutex);
    g_device_id.reset();
}
#endif

std::shared_ptr<RemoteRuntime> remote_runtime_handle() { return installed(&InstalledRemote::runtime); }
std::shared_ptr<ApprovalEngine> remote_engine_handle() { return installed(&InstalledRemote::engine); }
std::shared_ptr<LiveSessionRegistry> live_session_registry() { return installed(&InstalledRemote::sessions); }
std::shared_ptr<ProxyAuthority> proxy_authority_handle() { return installed(&InstalledRemote::proxy_authority); }
std::shared_ptr<ApprovalProduction> remote_production_handle() { return installed(&InstalledRemote::production); }

// Returns a copy, so a later store_helper_device_id does not change what the caller holds.
std::optional<std::string> helper_device_id() {
    std::lock_guard lock(g_device_id_mutex);
    return g_device_id;
}

void store_helper_device_id(std::string device_id) {
    std::lock_guard lock(g_device_id_mutex);
    g_device_id = std::move(device_id);
}

}  // namespace ct::remote
