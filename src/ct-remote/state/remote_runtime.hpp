// The state/ folder owns the runtime's state that every other part of the engine is handed:
// RemoteRuntime with its maps and state lock, the approvals store's interface, the agent binding,
// the pending pairing's slot, the relay link with its control queue and the device key signer
// behind it, the envelope refusals, the change subscriptions and an operation's answer. It calls
// only config/ and the root's caller and ids; every other folder may call it.
//
// The remote approval runtime as the sockets and sessions see it: the store behind one state
// lock with the in-memory maps, the clock, the helper's own device record, its signers
// per approval level, the production side effects and the engine's operations. Remote start-up
// (startup.hpp) installs it once per process; every handle is none before that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-base/clock.hpp"
#include "ct-base/sleeper.hpp"
#include "ct-core/canonical_signature.hpp"
#include "ct-core/decision_check.hpp"
#include "ct-core/settings.hpp"
#include "ct-platform/presence.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/device.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/tool_result.hpp"
#include "ct-remote/caller.hpp"
#include "ct-remote/state/approval_store.hpp"
#include "ct-remote/state/envelope_refusals.hpp"
#include "ct-remote/config/approval_config.hpp"
#include "ct-remote/state/pairing_state.hpp"
#include "ct-vault/authenticated_metadata.hpp"
#include "ct-vault/vault_handle.hpp"
#include "ct-ipc/records.hpp"

namespace ct::remote {

// UNIX seconds; 0 before the epoch.
class RemoteClock {
  public:
    virtual ~RemoteClock() = default;
    virtual std::int64_t now_unix_secs() const = 0;
};

// The system clock.
class SystemClock final : public RemoteClock {
  public:
    std::int64_t now_unix_secs() const override;
};

// One of this device's signing keys: sign(algorithm, message) → raw signature or a remote
// protocol code. Device keys reach it through DeviceKeySigner (device_key_signer.hpp).
using RemoteSigner = ct::core::CanonicalSigner;

// The agent's dialogs as the engine asks for them: one request of `kind` whose fields are
// `payload`; the agent's reply object, "remote_ui_unavailable" when no agent answers,
// "invalid_remote_response" for a reply it cannot use.
class RemoteUi {
  public:
    virtual ~RemoteUi() = default;
    virtual boost::asio::awaitable<ct::base::Result<JsonBox>> send(std::string kind, JsonBox payload) const = 0;
};

// The owner's presence as a presence source reads it; an indicator left empty is unknown.
struct PresenceSnapshot {
    // The eight indicators and the idle time (none: nothing known) of the agent's reading.
    ct::platform::PresenceSnapshot readings;
    JsonBox details = JsonBox(ct::base::json::Json::object());
    JsonBox source_details = JsonBox(ct::base::json::Json::object());
    std::int64_t taken_at = 0;  // UNIX seconds
    std::optional<bool> owner_present;
};

// Where the runtime reads the owner's presence when no fresh hint of the agent exists.
class PresenceSource {
  public:
    virtual ~PresenceSource() = default;
    virtual PresenceSnapshot presence_snapshot() = 0;
};

// The service's own presence source: it knows nothing about the console user, so every
// indicator and the owner's presence are unknown, stamped with the clock's time.
class ServicePresence final : public PresenceSource {
  public:
    explicit ServicePresence(std::shared_ptr<const RemoteClock> clock) : clock_(std::move(clock)) {}
    PresenceSnapshot presence_snapshot() override;

  private:
    std::shared_ptr<const RemoteClock> clock_;
};

// The production side effects of the engine: sessions, the agent's dialogs, the owner's
// local confirmation and the run of an approved operation.
class ApprovalProduction {
  public:
    virtual ~ApprovalProduction() = default;
    // Whether a RemoteUi is installed; whether an agent answers is for open_remote_ui to find.
    virtual bool agent_connected() = 0;
    // One agent dialog: "remote_ui_unavailable" without a RemoteUi, "state_unavailable", or
    // the RemoteUi's answer as it is.
    virtual boost::asio::awaitable<ct::base::Result<JsonBox>> open_remote_ui(std::string kind, JsonBox payload) = 0;
    // Runs the approved `canonical` request with its staged execution (wiped once used): its
    // JSON result or a code.
    virtual boost::asio::awaitable<ct::base::Result<JsonBox>> execute_approved_operation(JsonBox canonical,
                                                                                        ExecutionBinding staged,
                                                                                        std::string approval_id) = 0;
    // Whether an unexpired registered session of this agent process still runs.
    virtual bool session_alive(std::uint32_t uid, std::uint32_t pid, std::string_view exe_sha256) = 0;
    // The agent recorded with `request`.
    bool session_alive(const OperationRequest& request) {
        return session_alive(request.agent.uid, request.agent.pid, request.agent.exe_sha256);
    }
    // Forgets every alias and session, each session's vault locked first.
    virtual ct::base::Status clear_sessions() = 0;
    // Asks the owner on this machine to confirm `operation`: the level reached or a code
    // ("user_cancelled" and the others of the confirmation).
    virtual boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>> confirm_locally(std::string operation,
                                                                                             JsonBox request) = 0;
};

// A presence hint as this runtime took it: the hint whole and when it was taken (UNIX seconds
// of this computer's clock).
struct StoredPresence {
    ct::records::PresenceHint hint;
    std::int64_t received_at = 0;

    bool present() const noexcept { return hint.state == ct::records::Presence::present; }
};

// The latest answer of a paired device to one of this device's directives.
struct PeerDirectiveResult {
    std::string peer;  // the answering device's id
    ct::records::DirectiveResult result;
};

// A grant waiting for its secondary confirmation, until `expires_at` (UNIX seconds): the
// unsigned grant of the first call, what that call named and who made it. Memory only.
struct PendingGrantConfirmation {
    ct::records::Grant grant;
    std::int64_t expires_at = 0;
    std::string intent_hash;  // SHA-256 hex of the intent without its confirmation members
    ct::records::DeviceRecord recipient;
    std::uint32_t caller_uid = 0;
    std::uint32_t caller_agent_pid = 0;
    RemoteCaller caller_kind = RemoteCaller::relay;
    std::uint8_t confirmations_left = 2;
};

// The runtime's maps beside the store, keyed by approval id unless said.
struct RemoteMaps {
    std::map<std::string, ExecutionBinding> retries;  // retries being bound
    std::set<std::string> executions;                  // executions in progress
    std::map<std::string, JsonBox> results;            // results of executed approvals, until claimed
    // The `exp` of each result's approval: the timer pass drops a result once it passed,
    // without reading the approval's row (which is final by then).
    std::map<std::string, std::int64_t> result_exp;
    std::map<std::string, PendingGrantConfirmation> grant_confirmations;  // by SHA-256 hex of the token
    // Approval requests of other devices awaiting this device's owner, exactly as received.
    std::map<std::string, ct::records::ApprovalRequest> inbound_requests;
    std::map<std::string, StoredPresence> presence_hints;  // by the hinting device's id
    std::map<std::string, PeerDirectiveResult> directive_results;  // by directive id
    std::set<std::string> open_dialogs;  // approvals whose owner dialog task runs
    // What this computer's agent last reported; none until its first report.
    std::optional<StoredPresence> local_presence;
    std::map<std::string, std::string> successors;  // approval's session id → claiming session id
    PairingSlot pairing;  // the pending pairing and the last outcome
    // Set by the relay client while it reports the relay connected: a wait for a device's
    // answer ends at once without it.
    bool relay_connected = false;

    void clear();  // wipes the execution bindings
    // Wipes and removes the staged execution of one approval, if any.
    void drop_staged(std::string_view approval_id);
    // Empties the staged bindings (wiped) and the execution results.
    void drop_executions();
};

inline constexpr std::size_t kSuccessorLimit = 128;

// Keeps the first execution binding offered for `key`. A later one is not stored: its bytes
// are zeroed (the used length, then the whole buffer) and released at once, so no copy of a
// binding lingers beside the one the retry in progress will compare. True when stored.
bool insert_or_wipe(std::map<std::string, ExecutionBinding>& map, const std::string& key, ExecutionBinding&& value);

class RemoteRuntime;

// The held state lock. A holder that ends by an exception leaves the state poisoned.
class StateGuard {
  public:
    StateGuard(StateGuard&&) noexcept = default;
    StateGuard& operator=(StateGuard&&) = delete;
    ~StateGuard();
    ApprovalStore& store() noexcept;
    RemoteMaps& maps() noexcept;
    RemoteRuntime& runtime() noexcept;
    // Unlocks before the guard ends (for a step that takes the lock itself); the store and
    // maps are not to be touched through it afterwards.
    void release() noexcept { lock_.unlock(); }

  private:
    friend class RemoteRuntime;
    StateGuard(RemoteRuntime& runtime, std::unique_lock<std::mutex> lock);
    RemoteRuntime* runtime_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
};

// The timer pass's pairing step, run under the state lock before the store's steps: it ends
// an expired pairing and sets `changed`; its failure fails the pass.
using PairingTimerStep = std::function<ct::base::Status(StateGuard& state, std::int64_t now, bool& changed)>;

struct RuntimeParts {
    std::unique_ptr<ApprovalStore> store;
    std::shared_ptr<const RemoteClock> clock;
    std::shared_ptr<ApprovalProduction> production;
    // Null: the service's own source (ServicePresence over `clock`).
    std::shared_ptr<PresenceSource> presence;
    // The signers of this device's approval keys, one per level; either may be null (this
    // device cannot sign at that level).
    std::shared_ptr<RemoteSigner> quick_signer;
    std::shared_ptr<RemoteSigner> strong_signer;
    JsonBox own_device;                    // the helper's own device record
    std::string account_id;
    ApprovalConfig approval_config;
    // The vault's audit log, where the runtime records what its own chain could not take (a
    // poisoned state, a refused chain append). Null: those records are not written.
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> local_audit;
    std::uint64_t default_unlock_ttl_s = 0;
    // How long a gateway caller waits inside its call for an approval.
    std::uint64_t gateway_in_call_budget_s = 600;
    PairingTimerStep pairing_timer_step;  // empty: pairings are not expired by the pass
};

class RemoteRuntime {
  public:
    explicit RemoteRuntime(RuntimeParts parts);
    RemoteRuntime(const RemoteRuntime&) = delete;
    RemoteRuntime& operator=(const RemoteRuntime&) = delete;

    // The store and maps under the state lock. Once poisoned, every call clears the maps
    // (wiping the staged bindings), writes `remote_state_rejected` to the local audit log and
    // fails with "state_unavailable"; once replaced, every call fails with
    // "remote_identity_changed". A blocking call: a coroutine takes it through
    // with_remote_state, on the blocking lane.
    ct::base::Result<StateGuard> lock_remote_state();

    // Sets the replaced flag under the state lock; "state_unavailable" when poisoned.
    ct::base::Status mark_identity_changed();
    // Clears it again after an identity change that did not happen.
    void clear_identity_changed();

    // Appends `op` with `members` (when an object) to the remote audit chain, this runtime's
    // `op`, `account_id` and `source_device` replacing members of those names. When the chain
    // answers "state_unavailable", the local record `remote_audit_rejected` names the event.
    ct::base::Status append_remote_audit(StateGuard& state, std::string_view op, const ct::base::json::Json& members);
    // The setting `device_label`, else this device's record `label`.
    ct::base::Result<std::string> get_device_label(StateGuard& state);

    // One timer pass under the lock: expired grant confirmations, the store's steps, results
    // and received requests whose `exp` passed; the waiters are woken after the lock is let go
    // when something changed. A failure re-takes the lock, drops every staged execution and
    // result and appends `remote_timer_rejected` with the code, which it returns (or the code
    // of that lock or append).
    ct::base::Status run_remote_timers();
    // The store's consume, then the approval's staged execution wiped and the waiters woken.
    ct::base::Status consume_approval_tx(StateGuard& state, std::string_view id, PendingState final_state);

    std::int64_t now_unix_secs() const { return clock_->now_unix_secs(); }
    const ct::base::json::Json& own_device() const { return *own_device_; }
    // The own record's `device_id` (empty when it has none).
    std::string own_device_id() const;
    const std::string& account_id() const { return account_id_; }
    const ApprovalConfig& approval_config() const { return approval_config_; }
    // Null when this device holds no key of that level.
    RemoteSigner* quick_signer() const { return quick_signer_.get(); }
    RemoteSigner* strong_signer() const { return strong_signer_.get(); }
    ApprovalProduction& production() const { return *production_; }
    // The identity key of this device (none when the store has none). Fixed for the
    // runtime's life, so it is read without the state lock.
    const std::shared_ptr<const ct::platform::DeviceKey>& identity_key() const { return identity_key_; }
    PresenceSource& presence() const { return *presence_; }
    // What start-up made for this runtime, which a runtime replacing it over the same device
    // takes over (recovery.hpp).
    const std::shared_ptr<const RemoteClock>& clock_handle() const { return clock_; }
    const std::shared_ptr<ApprovalProduction>& production_handle() const { return production_; }
    const std::shared_ptr<RemoteSigner>& quick_signer_handle() const { return quick_signer_; }
    const std::shared_ptr<RemoteSigner>& strong_signer_handle() const { return strong_signer_; }
    std::uint64_t default_unlock_ttl_s() const { return default_unlock_ttl_s_; }
    std::uint64_t gateway_in_call_budget_s() const { return gateway_in_call_budget_s_; }

    // The per-second summaries of refused inbound envelopes (envelope_refusals.hpp).
    EnvelopeRefusals& envelope_refusals() { return envelope_refusals_; }

    // The change notice: wake_waiters calls every registered waker once per change.
    void wake_waiters();
    std::uint64_t add_waiter(std::function<void()> waker);
    void remove_waiter(std::uint64_t token);

  private:
    friend class StateGuard;
    friend void clear_identity_changed_flag(RemoteRuntime& runtime);
    // Sets the identity-changed flag under the state lock it already holds.
    friend ct::base::Status require_unpaired_device(RemoteRuntime& runtime);
    // Reads that flag under the mutex, taken directly.
    friend ct::base::Status require_unpaired_mark(RemoteRuntime& runtime);
    // Best effort: a failure of the local audit log changes nothing for the caller.
    void write_local_audit(std::string_view op, ct::base::json::Json record);

    std::mutex mutex_;
    bool poisoned_ = false;
    // Set once this runtime is replaced, or while its device's identity is being changed
    // (account_rebinding.hpp): every lock_remote_state then answers "remote_identity_changed".
    bool identity_changed_ = false;
    std::unique_ptr<ApprovalStore> store_;
    std::shared_ptr<const ct::platform::DeviceKey> identity_key_;
    RemoteMaps maps_;
    std::shared_ptr<const RemoteClock> clock_;
    std::shared_ptr<ApprovalProduction> production_;
    std::shared_ptr<PresenceSource> presence_;
    std::shared_ptr<RemoteSigner> quick_signer_;
    std::shared_ptr<RemoteSigner> strong_signer_;
    JsonBox own_device_;
    std::string account_id_;
    ApprovalConfig approval_config_;
    std::shared_ptr<ct::vault::AuthenticatedMetadataStore> local_audit_;
    std::uint64_t default_unlock_ttl_s_;
    std::uint64_t gateway_in_call_budget_s_;
    PairingTimerStep pairing_timer_step_;
    EnvelopeRefusals envelope_refusals_;

    std::mutex waiters_mutex_;
    std::uint64_t next_waiter_ = 1;
    std::map<std::uint64_t, std::function<void()>> waiters_;
};

// Runs `step` (a blocking call of the engine, which takes the state lock itself if it needs
// it) on the blocking lane's write side and hands back its result; `lost` when the caller was
// cancelled before the step began (it did not run).
template <typename Step>
auto on_remote_lane(const Step& step, std::string_view lost)
    -> boost::asio::awaitable<std::invoke_result_t<const Step&>> {
    auto ran = co_await ct::async::run_blocking(step, ct::async::LaneWork::write);
    if (!ran)
        co_return ct::base::coded_error(lost);
    co_return std::move(*ran);
}

// on_remote_lane, "cancelled" when the step did not run.
template <typename Step>
auto on_remote_lane(const Step& step) -> boost::asio::awaitable<std::invoke_result_t<const Step&>> {
    return on_remote_lane(step, "cancelled");
}

// Runs `section` (StateGuard& → Result<T>) whole on one thread of the blocking lane: the lock
// is taken, used and released there, so no I/O thread ever waits for it and the mutex is let
// go by the thread that took it. Nothing inside may await. "cancelled" when the caller was
// cancelled before the section began (it did not run).
template <typename Section>
auto with_remote_state(RemoteRuntime& runtime, const Section& section)
    -> boost::asio::awaitable<std::invoke_result_t<const Section&, StateGuard&>> {
    using Out = std::invoke_result_t<const Section&, StateGuard&>;
    auto ran = co_await ct::async::run_blocking(
        [&]() -> Out {
            auto guard = runtime.lock_remote_state();
            if (!guard)
                return guard.error();
            return section(*guard);
        },
        ct::async::LaneWork::write);
    if (!ran)
        co_return ct::base::Error::with_code("cancelled", "cancelled");
    co_return std::move(*ran);
}

// The once-a-second timer pass of a runtime: the first tick at once, each later one a second
// after the one before (ticks missed while a pass ran come at once), a failed pass waking
// the waiters. Between ticks only `runtime` (weak) is held, so the task ends at the first
// tick after the runtime's last holder let it go. The pass runs on the blocking lane.
boost::asio::awaitable<void> remote_timer_task(std::weak_ptr<RemoteRuntime> runtime, const ct::base::Clock& clock,
                                               const ct::base::Sleeper& sleeper);

// A registered local session as the engine holds it: its context, vault and state (the
// last opaque here), and the step that drops the session's cached master key and
// decrypted vault data, run before the registry lets the session go (may be empty).
struct SessionHandle {
    ct::ipc::ClientContext context;
    std::shared_ptr<ct::vault::Vault> vault;
    std::shared_ptr<void> session_state;
    // An approved operation run inside the session, under its operation permit: the operation
    // name, its parameters (an object) and the credential binding text it was approved with;
    // its JSON result or a code. Empty: the session runs none.
    std::function<boost::asio::awaitable<ct::base::Result<JsonBox>>(std::string op, JsonBox params,
                                                                    std::string binding)>
        run;
    // The owner asked through the session's agent link to authenticate for `message`, under
    // the session's operation permit: ok once approved, else the failure with its text. Empty:
    // the session cannot ask.
    std::function<boost::asio::awaitable<ct::base::Status>(std::string message)> confirm;
    std::function<void()> lock_vault;
};

// A live session found by its id: the agent registered with it and its handle.
struct FoundSession {
    AgentIdentity identity;
    std::shared_ptr<SessionHandle> handle;
};

// The engine's table of live sessions and their calling agents.
class LiveSessionRegistry {
  public:
    virtual ~LiveSessionRegistry() = default;
    // Resolves `agent_pid`, requires its uid to be `uid`, and records the identity for the
    // session id for at most 86,400 s (fewer when `unlock_ttl_s` is shorter).
    // "agent_identity_mismatch", "session_unavailable" (128 live sessions, or the id already
    // registered), "state_unavailable", or the resolver's code.
    virtual ct::base::Status register_live_session(std::string_view session, std::uint32_t uid,
                                                   std::uint32_t agent_pid, std::uint64_t unlock_ttl_s,
                                                   std::shared_ptr<SessionHandle> handle) = 0;
    // The identity and handle registered for a live session; "session_expired" when it is
    // gone, "state_unavailable".
    virtual ct::base::Result<FoundSession> find_live_session(std::string_view session_id) = 0;
    // The local session host's end of a session: its vault locked, its registration dropped,
    // only while the id is still registered with `handle` (a later session of the same id
    // keeps its own).
    virtual void end_live_session(std::string_view session_id, const SessionHandle* handle) {
        (void)session_id;
        (void)handle;
    }
};

// The engine's request building, routing and waiting.
class ApprovalEngine {
  public:
    virtual ~ApprovalEngine() = default;
    // Builds the operation request (its continuation checked with continuation_for_tool);
    // a failure text. The arguments are the caller's, alive until the call ends.
    virtual boost::asio::awaitable<ct::base::Result<OperationRequest>> continue_frontend_operation(std::string_view op,
                                                                           const ct::base::json::Json& params,
                                                                           const ct::ipc::ClientContext& context,
                                                                           const RemoteCallerInfo& caller,
                                                                           RemoteRuntime& runtime,
                                                                           bool owner_away) = 0;
    virtual boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> pipeline_route_operation(
        OperationRequest request, std::shared_ptr<RemoteRuntime> runtime, std::uint64_t budget_s) = 0;
    virtual boost::asio::awaitable<ct::base::Result<ct::records::ToolResult>> wait_for_decision(
        std::shared_ptr<RemoteRuntime> runtime, std::string approval_id, std::uint64_t in_call_ms,
        std::uint64_t budget_s, RequesterKey requester) = 0;
};

// The session-proxy certificate authority: its certificate, and leaf certificates for bound
// hosts (P-256 CSRs only).
class ProxyAuthority {
  public:
    virtual ~ProxyAuthority() = default;
    virtual std::string certificate_pem() const = 0;
    virtual ct::base::Result<std::string> sign_proxy_leaf(std::string_view host, std::string_view csr_pem) = 0;
};

// Starts a runtime's timer task (remote_timer_task on the program's executor).
using TimerStarter = std::function<void(std::weak_ptr<RemoteRuntime>)>;

// What remote start-up installs, process-wide.
struct InstalledRemote {
    std::shared_ptr<RemoteRuntime> runtime;
    std::shared_ptr<ApprovalEngine> engine;  // the runtime's second handle
    std::shared_ptr<LiveSessionRegistry> sessions;
    std::shared_ptr<ProxyAuthority> proxy_authority;
    TimerStarter start_timer;  // may be empty: no timer task is started
    std::shared_ptr<ApprovalProduction> production;  // read by the local sessions
    // While it lives, the owner's settings of the data folder are in the remote store.
    std::optional<ct::core::SettingsRegistration> settings_registration;
};

// Installs the runtime once and starts its timer task; a second install fails with
// "remote_already_initialized" and drops what it was given (a settings registration among
// it, which gives the folder back to settings.json). start_remote_runtime (remote_install.hpp)
// is the start-up's way in.
ct::base::Status install_remote_runtime(InstalledRemote remote);

// Replaces the installed runtime `expected` by `replacement` and starts the replacement's
// timer task: "remote_unavailable" before any install (the replacement is dropped),
// "remote_identity_changed" when the slot holds another runtime (identity of the object, so
// of two replacements from one runtime only the first succeeds), "state_unavailable" when
// the current runtime is poisoned. The old runtime is flagged first, under its own lock, so
// a task still holding it fails with "remote_identity_changed" from then on.
ct::base::Status swap_remote_runtime(const std::shared_ptr<RemoteRuntime>& expected,
                                     std::shared_ptr<RemoteRuntime> replacement);
#if CT_TEST_HOOKS
// Empties the slot so that a test can install another runtime.
void reset_remote_for_tests();
// Forgets the device id stored by store_helper_device_id.
void forget_helper_device_id_for_tests();
#endif

// Each gives a new shared reference, or none before remote approval has started and after
// it was marked unavailable.
std::shared_ptr<RemoteRuntime> remote_runtime_handle();
std::shared_ptr<ApprovalEngine> remote_engine_handle();
std::shared_ptr<LiveSessionRegistry> live_session_registry();
std::shared_ptr<ProxyAuthority> proxy_authority_handle();
std::shared_ptr<ApprovalProduction> remote_production_handle();

// The helper's remote device id once the runtime has started (replacing any earlier one;
// nothing clears it). Read by the reply to an accepted agent hello.
std::optional<std::string> helper_device_id();
void store_helper_device_id(std::string device_id);

}  // namespace ct::remote
