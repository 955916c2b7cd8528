// The remote approval store as the helper's sessions and router use it: pending approval
// rows, devices, settings, the remote audit chain and transactions. The store itself (the
// approvals database) implements this interface; every call runs under the remote state
// lock (RemoteRuntime::lock_remote_state).
//
// An implementation ties its audit chain to the vault's checkpoint with the two functions at
// the end of this file: open_store_checks right after opening, and commit_with_checkpoint for
// every commit that moves the chain head.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/enums.hpp"
#include "ct-platform/device_key.hpp"
#include "ct-remote/state/agent_binding.hpp"
#include "ct-ipc/settings.hpp"
#include "ct-vault/authenticated_metadata.hpp"

namespace ct::remote {

namespace store {
class RemoteStore;
}

using ct::base::json::JsonBox;

enum class PendingState : std::uint8_t { waiting, approved, approved_unused, executed, denied, expired, cancelled };

std::string_view pending_state_name(PendingState state) noexcept;
// An approval not yet decided or not yet used: waiting, approved, approved but unused.
constexpr bool is_open_state(PendingState state) noexcept {
    return state == PendingState::waiting || state == PendingState::approved || state == PendingState::approved_unused;
}
// The stored text of a state; an unknown text is the error "invalid_pending_state".
ct::base::Result<PendingState> pending_state_from_name(std::string_view text);

// Which session of which admitted program asked: compared whole.
struct RequesterKey {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    bool operator==(const RequesterKey&) const = default;
};

// What exactly a request will run: a label and bytes that may be secret (wiped on release).
struct ExecutionBinding {
    std::string label;
    ct::base::SecretBuffer bytes;
};

// A credential use as the approval pipeline builds and stores it.
struct OperationRequest {
    JsonBox canonical;  // the canonical request (a JSON object, with `nonce` and `exp`)
    RequesterKey requester;
    // Named members kept with the request: `frontend`, `session_id`, `unlock_ttl_s`,
    // `execution_sha256`, among others.
    std::map<std::string, JsonBox> extras;
    AgentIdentity agent;  // the calling agent when the request was made
    JsonBox agent_facts;  // an object holding "start_time"
    JsonBox context;      // an object holding "session_id"
    ExecutionBinding binding;

    // What the pipeline decided about the use, read by the creation of its pending approval.
    ct::records::Tier tier = ct::records::Tier::T0;
    ct::records::ApprovalLevel level = ct::records::ApprovalLevel::quick;
    std::vector<ct::records::ScopeOption> scope_choices;
    ct::records::ScopeOption requested_scope = ct::records::ScopeOption::per_use;
    std::optional<ct::records::Credential> credential;  // copied into the approval request
    std::optional<ct::records::Operation> operation;    // copied into the approval request
    // Read by the pipeline's route choice and grant match only.
    bool owner_present = false;
    std::vector<std::string> grant_hosts;    // the credential's allowed hosts
    std::vector<std::string> grant_methods;  // the methods the use may match
};

// One row of the pending approvals.
struct PendingApproval {
    std::string id;
    std::optional<std::int64_t> claimed_at;  // UNIX seconds
    JsonBox approval_request;                // the stored approval request: `approval_id`, `digest`, `nonce`, `exp`, …
    OperationRequest operation;
    PendingState state = PendingState::waiting;
    std::int64_t created_at = 0;
    std::string session_id;
    std::optional<JsonBox> decision;  // the approver's decision as stored
    std::uint64_t epoch = 0;
};

// The `exp` of a stored approval request (UNIX seconds); 0 when it has none.
std::int64_t approval_exp(const PendingApproval& row);

// An open store transaction; one dropped without commit is rolled back.
class StateTransaction {
  public:
    virtual ~StateTransaction() = default;
};

class ApprovalStore {
  public:
    virtual ~ApprovalStore() = default;

    // "not_waiting" for an unknown id, "state_unavailable", "invalid_pending_state".
    virtual ct::base::Result<PendingApproval> load_pending_approval(std::string_view id) = 0;

    // Each changes the row only while its condition holds and fails only with
    // "state_unavailable" (a row that does not meet the condition is left as it is):
    //   state approved → approved_unused;
    virtual ct::base::Status mark_approved_unused(std::string_view id) = 0;
    //   state approved → executed;
    virtual ct::base::Status mark_executed(std::string_view id) = 0;
    //   claimed_at unset → `now` (UNIX seconds).
    virtual ct::base::Status mark_claimed(std::string_view id, std::int64_t now) = 0;

    // In one transaction moves an approved row to a final state (expired or cancelled). The
    // runtime wakes the waiters (RemoteRuntime::consume_approval_tx).
    virtual ct::base::Status consume_approval_tx(std::string_view id, PendingState final_state) = 0;

    // A device record (a JSON object); "untrusted_device", "revoked_device", "unpaired_device".
    virtual ct::base::Result<JsonBox> load_device(std::string_view device_id) = 0;
    // The account's trusted, unrevoked devices ordered by id.
    virtual ct::base::Result<std::vector<JsonBox>> list_trusted_devices() = 0;

    // The setting "local_settings"; none when missing.
    virtual ct::base::Result<std::optional<ct::ipc::Settings>> get_local_settings() = 0;
    // The text setting "mode" and the numeric ones (`epoch`, `unlock_ttl`); none when absent.
    virtual ct::base::Result<std::optional<std::string>> get_setting_string(std::string_view key) = 0;
    virtual ct::base::Result<std::optional<std::uint64_t>> get_setting_u64(std::string_view key) = 0;

    // Write one setting outside any transaction, without an audit entry (the first copy of
    // the owner's settings into the store): "local_settings" as a Settings value and "mode" as
    // its mode text, each with its setter and time (UNIX seconds).
    virtual ct::base::Status put_local_settings(const ct::ipc::Settings& settings, std::string_view set_by,
                                                std::int64_t set_at) = 0;
    virtual ct::base::Status put_mode_setting(std::string_view mode, std::string_view set_by, std::int64_t set_at) = 0;

    // "state_unavailable" or the store's code.
    virtual ct::base::Result<std::unique_ptr<StateTransaction>> begin_state_transaction() = 0;
    virtual ct::base::Status commit_state_transaction(std::unique_ptr<StateTransaction> tx) = 0;
    // Refuses a remember_hours not finite or outside 0..8760 and a remember_until not finite
    // ("invalid_settings"); writes "local_settings" and "mode" and the audit entry
    // `setting_changed` {key "mode", by `setter`}.
    virtual ct::base::Status set_local_grant_mode(StateTransaction& tx, const ct::ipc::Settings& settings,
                                                  std::string_view setter) = 0;

    // Appends an entry (op and the members of `fields`, an object) to the remote audit chain.
    virtual ct::base::Status append_remote_audit(std::string_view op, const ct::base::json::Json& fields) = 0;

    // One tick of escalation and expiry over the waiting approvals at `now`.
    virtual ct::base::Status run_remote_timers(std::int64_t now) = 0;
    // The same, calling `forget_execution` for each approval it closes before closing it (the
    // runtime drops what it keeps of that approval) and setting `changed` when a row changed.
    virtual ct::base::Status run_remote_timers(std::int64_t now,
                                               const std::function<void(std::string_view)>& forget_execution,
                                               bool& changed) {
        (void)forget_execution;
        (void)changed;
        return run_remote_timers(now);
    }

    // Whether the owner's devices report presence (their hints count only then).
    virtual bool presence_tracking_on() = 0;

    // The approvals database behind the store, for the engine's own statements on its one
    // connection; none for a store that keeps its rows elsewhere.
    virtual store::RemoteStore* database() noexcept { return nullptr; }

    // The device identity key that seals this store's envelopes, fixed when the store was
    // made; none for a store that seals nothing.
    virtual std::shared_ptr<const ct::platform::DeviceKey> identity_key() const { return nullptr; }
};

// Any JSON reading error, as the remote code "invalid_json".
ct::base::Error json_error_to_invalid_json(const ct::base::Error& error);

// The entry `op` with `ok` false, `reason` and `approval_id`.
ct::base::Status audit_approval_rejection(ApprovalStore& store, std::string_view op, std::string_view reason,
                                          std::string_view approval_id);

// After opening: reconcile the vault's checkpoint with the chain head (the last chain row, or
// the genesis head when the chain is empty), then verify the mirrored receipts of all chain
// rows in sequence order. Either failure fails the open.
ct::base::Status open_store_checks(ct::vault::AuthenticatedMetadataStore& metadata,
                                   const std::optional<ct::vault::AuditHead>& last_row,
                                   const std::vector<ct::base::json::Json>& chain_rows);

// A store commit during which the chain head moved from `from` to `to`: the checkpoint's
// begin step before the database commit, its abort when that step or the commit fails (a
// failed commit is "state_unavailable"), its commit step after. An unmoved head commits alone.
ct::base::Status commit_with_checkpoint(ct::vault::AuthenticatedMetadataStore& metadata,
                                       const ct::vault::AuditHead& from, const ct::vault::AuditHead& to,
                                       const std::function<ct::base::Status()>& database_commit);

}  // namespace ct::remote
