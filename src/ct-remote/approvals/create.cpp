/*
 * Turns an operation request into a waiting approval: a row in pending_approvals plus one sealed
 * envelope for each device that may approve. create_pending_approval is the way in and
 * create_steps does the work; a low-tier request equal to a recent waiting one is merged into it
 * instead. The row, the envelopes, the list of silent recipients and the audit entry are committed
 * together, and only then do the staged parameters move into the runtime's state. On any failure
 * they are wiped and the reason is audited. The lane variant does the same on a blocking worker.
 */
#include "ct-remote/approvals/create.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/saturating.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/config/approval_classes.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::ApprovalKind;
using ct::records::ApprovalLevel;
using ct::records::ApprovalRequest;
using ct::records::CanonicalRequest;
using ct::records::DeviceRecord;
using ct::records::ScopeOption;
using ct::records::Tier;

namespace {

// Any `os` text but these and the two of a phone is neither.
bool is_desktop(const DeviceRecord& device) {
    const auto os = device.os.named();
    using ct::records::DeviceOsName;
    return os == DeviceOsName::linux || os == DeviceOsName::macos || os == DeviceOsName::windows;
}

Error creation_invalid_json() { return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json); }

// The one test behind three rules: only such a request may merge with a waiting one, offer scopes
// beyond per_use, or keep the approval level its caller chose.
bool low_tier_use(ApprovalKind kind, Tier tier) { return kind == ApprovalKind::use && tier != Tier::T2; }

// Either capability is enough to receive the request. Whether the device has a key for the level
// needed is checked separately in create_steps.
bool can_approve(const DeviceRecord& device) {
    return std::any_of(device.caps.begin(), device.caps.end(), [](const ct::records::DeviceCapability& cap) {
        return cap.text() == "approve_quick" || cap.text() == "approve_strong";
    });
}

// The request as the pipeline gave it, read with the members creation fixes itself filled in.
void drop_staged(ExecutionBinding& binding) {
    binding.bytes.wipe();
    binding.label.clear();
}

// The waiting row of the same session, tier T0 or T1, made within the merge window, whose
// operation is the same; none when there is none. Only rows of the window are read.
Result<std::optional<store::PendingApprovalRecord>> merge_target(store::RemoteStore& db, std::int64_t now,
                                                                  std::string_view session_id,
                                                                  const std::string& identity) {
    // The lower bound is inclusive, so a row made exactly kMergeWindowSecs ago still counts, and
    // the saturating sum cannot wrap. Oldest rows come first, so the oldest match wins.
    CT_ASSIGN_OR_RETURN(
        const auto ids,
        store::query_texts(db,
                           "SELECT id FROM pending_approvals WHERE state='waiting' AND created_at >= ?1 "
                           "ORDER BY created_at, id",
                           {store::SqlValue(ct::base::saturating_add(now, -kMergeWindowSecs))}));
    for (const std::string& id : ids) {
        CT_ASSIGN_OR_RETURN(store::PendingApprovalRecord row, store::load_pending_approval(db, id));
        // Tier and session are read from the loaded row, because the query filters only by state
        // and age. T2 rows are skipped so that no request can join one.
        if (row.state != PendingState::waiting || row.request.tier == Tier::T2 || row.session_id != session_id)
            continue;
        // Identities are compared as JSON text. A row whose identity cannot be built fails the
        // whole creation; it is not skipped.
        CT_ASSIGN_OR_RETURN(const std::string other, request_identity_json(row.canonical));
        if (other == identity)
            return std::optional<store::PendingApprovalRecord>(std::move(row));
    }
    return std::optional<store::PendingApprovalRecord>();
}

Result<ApprovalRequest> merge_into(store::RemoteStore& db, store::PendingApprovalRecord row) {
    ApprovalRequest merged = std::move(row.request);
    // Stops at the largest 32-bit value instead of wrapping to 0.
    if (merged.merged_count < std::numeric_limits<std::uint32_t>::max())
        ++merged.merged_count;
    CT_ASSIGN_OR_RETURN(std::string text, ct::records::approval_request_canonical_text(merged));
    // Only the request text changes. The caller gets the earlier approval back with its id, nonce,
    // digest and expiry, so merging does not extend the time left to decide.
    if (!store::execute_sql_params(db, "UPDATE pending_approvals SET request_json=?1 WHERE id=?2 AND state='waiting'",
                                   {store::SqlValue(std::move(text)), store::SqlValue(merged.approval_id)}))
        return store::state_unavailable();
    return merged;
}

Result<ct::records::Requester> requester_of(RemoteRuntime& runtime, StateGuard& state) {
    auto own = ct::records::from_value<DeviceRecord>(runtime.own_device());
    if (!own)
        return creation_invalid_json();
    CT_ASSIGN_OR_RETURN(std::string label, runtime.get_device_label(state));
    ct::records::Requester requester;
    requester.device_id = runtime.own_device_id();
    requester.label = std::move(label);
    requester.os = own->os;
    // The protection kind is derived from the type of this device's key; the attestation is added
    // only when the device record has one.
    requester.protection.kind = protection_kind_for_key_kind(own->key_kind);
    if (own->attestation)
        requester.protection.attestation = *own->attestation;
    return requester;
}

Result<ct::records::Agent> agent_of(const ct::records::CanonicalAgent& agent) {
    ct::records::Agent out;
    CT_ASSIGN_OR_RETURN(out.runtime, agent_runtime_from_value(ct::base::json::text(agent.runtime)));
    out.cwd = agent.repo_or_cwd;
    // The user is the numeric id as text, so uid 1000 becomes "1000"; no account name is looked
    // up.
    out.user = std::to_string(agent.uid);
    out.pid = agent.pid;
    return out;
}

Status insert_pending_row(store::RemoteStore& db, const ApprovalRequest& request, const CanonicalRequest& canonical,
                          std::string_view canonical_text, std::int64_t now, std::string_view session_id,
                          std::uint64_t epoch) {
    CT_ASSIGN_OR_RETURN(std::string kind, ct::records::enumeration_name(request.kind));
    CT_ASSIGN_OR_RETURN(std::string request_text, ct::records::approval_request_canonical_text(request));
    // SQLite integers are signed 64-bit. A larger epoch would turn negative in the cast below, so
    // it is refused first.
    if (epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return store::state_unavailable();
    if (!store::execute_sql_params(
            db,
            "INSERT INTO pending_approvals (id, kind, digest, nonce, canonical_json, exp, state, created_at, agent_pid, "
            "agent_runtime, request_json, session_id, epoch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'waiting', ?7, ?8, ?9, "
            "?10, ?11, ?12)",
            {store::SqlValue(request.approval_id), store::SqlValue(std::move(kind)), store::SqlValue(request.digest),
             store::SqlValue(request.nonce), store::SqlValue(std::string(canonical_text)), store::SqlValue(request.exp),
             store::SqlValue(now), store::SqlValue(static_cast<std::int64_t>(canonical.agent.pid)),
             store::SqlValue(canonical.agent.runtime), store::SqlValue(std::move(request_text)),
             store::SqlValue(std::string(session_id)), store::SqlValue(static_cast<std::int64_t>(epoch))}))
        return store::state_unavailable();
    return {};
}

// Steps 1 to 29; on success the staged execution has moved into the runtime's state.
Result<ApprovalRequest> create_steps(RemoteRuntime& runtime, OperationRequest& input) {
    // Read once, so the merge window, the expiry, the approval id and the row's creation time all
    // rest on the same instant.
    const std::int64_t now = runtime.now_unix_secs();
    CT_TRY(runtime.run_remote_timers());

    CT_ASSIGN_OR_RETURN(CanonicalRequest canonical, canonical_of_input(input));
    const std::string session_id = session_of_input(input);
    // The request must come from this device and name a real process and session. session_of_input
    // gives an empty text when the id is missing, which is caught here.
    if (canonical.v != 1 || canonical.requester != runtime.own_device_id() || canonical.agent.pid == 0 ||
        session_id.empty())
        return ct::base::coded_error("invalid_request_identity");

    // Replaces whatever nonce the input carried, so a caller cannot choose it.
    CT_ASSIGN_OR_RETURN(canonical.nonce, random_token());
    // This call takes and releases the state lock itself, so it comes before the lock is taken
    // below.
    CT_ASSIGN_OR_RETURN(const std::uint64_t exp_s, class_expiry_secs(runtime, canonical));
    // Two guards: the lifetime must fit a signed value, and adding it to the clock must not
    // overflow. With now at 1700000000 and a lifetime of 300, the expiry is 1700000300.
    if (exp_s > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_add_overflow(now, static_cast<std::int64_t>(exp_s), &canonical.exp))
        return creation_invalid_json();
    if (!canonical.extra_fields.is_object())
        canonical.extra_fields = Json::object();
    // Puts the hash of the staged execution into the canonical request before the digest is taken,
    // so an approval covers exactly those parameters and not merely the fields shown.
    canonical.extra_fields["execution_sha256"] = ct::base::json::text(execution_sha256(input.binding));
    canonical.extra_fields["session_id"] = ct::base::json::text(session_id);
    std::uint64_t unlock_ttl = runtime.approval_config().unlock_ttl_s;
    {
        // A stored setting wins over the configured lifetime. The guard's block ends before the
        // state is locked again further down.
        CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
        CT_ASSIGN_OR_RETURN(const auto stored, state.store().get_setting_u64("unlock_ttl"));
        if (stored)
            unlock_ttl = *stored;
    }
    canonical.extra_fields["unlock_ttl_s"] = unlock_ttl;

    CT_ASSIGN_OR_RETURN(const std::string built, ct::records::build_canonical_request(canonical));
    // The request is read back from its own text, so the digest, the checks and the row all
    // describe what `built` says and not the in-memory value it came from.
    CT_ASSIGN_OR_RETURN(canonical, ct::records::read_canonical_request(built));
    const std::vector<ScopeOption> options = build_scope_options(canonical.kind, input.tier, input.scope_choices);

    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();

    if (low_tier_use(canonical.kind, input.tier)) {
        // Digests cannot serve for this comparison, since each request has a fresh nonce; the
        // identity text is used instead.
        CT_ASSIGN_OR_RETURN(const std::string identity, request_identity_json(canonical));
        CT_ASSIGN_OR_RETURN(auto target, merge_target(db, now, session_id, identity));
        if (target) {
            CT_ASSIGN_OR_RETURN(ApprovalRequest merged, merge_into(db, std::move(*target)));
            state.release();
            // The waiting request keeps its own staged parameters, so these are wiped. A merge
            // sends no envelope and writes no "approval_requested" audit entry.
            drop_staged(input.binding);
            return merged;
        }
    }

    ApprovalRequest request;
    CT_ASSIGN_OR_RETURN(request.approval_id, new_ulid(now));
    request.kind = canonical.kind;
    request.nonce = canonical.nonce;
    request.exp = canonical.exp;
    request.purpose = canonical.purpose;
    // Outside low-tier use the level is strong, whatever the caller asked for.
    request.min_level = low_tier_use(canonical.kind, input.tier) ? input.level : ApprovalLevel::strong;
    request.scope_options = options;
    // A wish that is not among the options becomes per_use. For T2 the options hold per_use alone,
    // so that is the result whatever was asked.
    request.requested_scope = std::find(options.begin(), options.end(), input.requested_scope) != options.end()
                                  ? input.requested_scope
                                  : ScopeOption::per_use;
    CT_ASSIGN_OR_RETURN(request.digest, ct::records::approval_digest(canonical));
    CT_ASSIGN_OR_RETURN(request.requester, requester_of(runtime, state));
    CT_ASSIGN_OR_RETURN(request.agent, agent_of(canonical.agent));
    CT_ASSIGN_OR_RETURN(const std::uint32_t escalate_after, store::escalate_after_secs(db));
    request.credential = input.credential;
    request.operation = input.operation;
    request.tier = input.tier;
    // Counts this request itself, so the first merge makes it 2.
    request.merged_count = 1;
    // A default that stays in the stored row; deliver_to_device picks the real mode for each
    // device in its own copy.
    request.delivery = ct::records::Delivery{ct::records::DeliveryMode::banner, escalate_after, Json::object()};
    CT_TRY(check_request_matches_canonical(request, canonical));

    CT_ASSIGN_OR_RETURN(auto listed, store::list_trusted_devices(db, sqlite->account_id()));
    const std::vector<DeviceRecord> approvers = filter_approver_devices(std::move(listed), runtime.own_device_id());
    // At least one approver must hold a key that suits the level, or nobody could ever decide.
    // Envelopes still go to all approvers, not only to those that pass this test.
    const bool someone = std::any_of(approvers.begin(), approvers.end(), [&](const DeviceRecord& device) {
        return ct::records::device_approval_key(device, request.min_level).ok();
    });
    if (!someone)
        return ct::base::coded_error("no_approver");
    std::vector<ct::records::Envelope> envelopes;
    std::vector<std::string> silent;
    // Sealing is done before the transaction opens, so a device that cannot be served fails the
    // creation before a row is written.
    for (const DeviceRecord& device : approvers) {
        CT_ASSIGN_OR_RETURN(ct::records::Envelope envelope,
                            deliver_to_device(request, state, device, approvers, now, request.approval_id, silent));
        envelopes.push_back(std::move(envelope));
    }
    CT_ASSIGN_OR_RETURN(const std::uint64_t epoch, store::read_lock_epoch(db));

    // From here to the commit, the row, the outbox, the silent list and the audit entry stand or
    // fall together: no envelope is queued for a request that has no row.
    CT_ASSIGN_OR_RETURN(store::StateTransaction tx, store::begin_state_transaction(db, sqlite->metadata()));
    CT_TRY(insert_pending_row(db, request, canonical, built, now, session_id, epoch));
    for (const auto& envelope : envelopes)
        CT_TRY(store::enqueue_outbox_envelope(db, envelope));
    // Remembers which devices got this request silently, under a key made from the approval id.
    CT_TRY(store::put_setting_texts(db, "delivery:" + request.approval_id, silent, "local", now));
    Json requested = Json::object();
    requested["approval_id"] = ct::base::json::text(request.approval_id);
    requested["kind"] = ct::base::json::text(ct::records::enum_text(request.kind));
    requested["digest"] = ct::base::json::text(request.digest);
    requested["tier"] = ct::base::json::text(ct::records::enum_text(request.tier));
    requested["min_level"] = ct::base::json::text(ct::records::enum_text(request.min_level));
    requested["agent_pid"] = canonical.agent.pid;
    CT_TRY(runtime.append_remote_audit(state, "approval_requested", requested));
    CT_TRY(store::commit_state_transaction(std::move(tx)));

    // Done only after the commit, so the map never holds parameters for a request that was not
    // stored. The drop comes first because emplace leaves an existing entry as it is.
    state.maps().drop_staged(request.approval_id);
    state.maps().retries.emplace(request.approval_id, std::move(input.binding));
    // The lock is given up before waiters are woken, so they can take it straight away and find
    // the new row and its parameters.
    state.release();
    runtime.wake_waiters();
    return request;
}

}  // namespace

Result<CanonicalRequest> canonical_of_input(const OperationRequest& input) {
    Json value = *input.canonical;
    if (!value.is_object())
        return creation_invalid_json();
    // Works on a copy and fills in the two members that creation sets itself, because the record
    // is read with them present. Values already given are left alone here and replaced in
    // create_steps.
    if (!value.contains("nonce"))
        value["nonce"] = "";
    if (!value.contains("exp"))
        value["exp"] = 0;
    auto canonical = ct::records::from_value<CanonicalRequest>(value);
    if (!canonical)
        return creation_invalid_json();
    return canonical;
}

std::string session_of_input(const OperationRequest& input) {
    return std::string(ct::base::json::text_member(*input.context, "session_id").value_or(""));
}

// The result always starts with per_use, followed by the choices in their given order without
// repeats. For a T1 use, {per_use, remember_1h, remember_1h} gives per_use and remember_1h.
std::vector<ScopeOption> build_scope_options(ApprovalKind kind, Tier tier, const std::vector<ScopeOption>& choices) {
    std::vector<ScopeOption> options{ScopeOption::per_use};
    if (!low_tier_use(kind, tier))
        return options;
    for (const ScopeOption choice : choices)
        if (std::find(options.begin(), options.end(), choice) == options.end())
            options.push_back(choice);
    return options;
}

std::vector<DeviceRecord> filter_approver_devices(std::vector<DeviceRecord> devices, std::string_view own_device_id) {
    // The asking device is removed even if it has the capabilities, so a request is never sent to
    // itself. The order of the rest is kept.
    std::erase_if(devices, [&](const DeviceRecord& device) {
        return device.device_id == own_device_id || !can_approve(device);
    });
    return devices;
}

ct::records::ProtectionKind protection_kind_for_key_kind(const ct::records::KeyKind& key_kind) {
    const std::string_view kind = key_kind.text();
    if (kind == "pcp_tpm")
        return ct::records::ProtectionKind::parse("windows_hello");
    if (kind == "software")
        return ct::records::ProtectionKind::parse("software_key");
    // Other key kinds carry over under their own name.
    return ct::records::ProtectionKind::parse(kind);
}

Status check_request_matches_canonical(const ApprovalRequest& request, const CanonicalRequest& canonical) {
    switch (request.kind) {
        case ApprovalKind::unlock:
            // An unlock concerns no credential at all, so one on either side is refused.
            if (request.credential || request.operation || canonical.credential)
                return ct::base::coded_error("invalid_approval_request");
            return {};
        case ApprovalKind::use: {
            const Error mismatch = ct::base::coded_error("digest_mismatch");
            if (request.credential.has_value() != canonical.credential.has_value())
                return mismatch;
            // Reading the canonical credential is sound here because the test above has shown that
            // both sides have one or neither does.
            if (request.credential && request.credential->ref != *canonical.credential)
                return mismatch;
            // Without an operation record the HTTP members of the canonical request are not
            // compared.
            if (request.operation) {
                const ct::records::Operation& op = *request.operation;
                if (canonical.method != op.method || canonical.host != op.host || canonical.path != op.path ||
                    canonical.query_keys != op.query_keys)
                    return mismatch;
            }
            return {};
        }
        // Admin requests have no members that are compared here.
        case ApprovalKind::admin:
            return {};
    }
    return ct::base::coded_error("invalid_approval_request");
}

Result<ct::records::AgentRuntime> agent_runtime_from_value(const Json& value) {
    auto runtime = ct::records::from_value<ct::records::AgentRuntime>(value);
    if (!runtime)
        return creation_invalid_json();
    return runtime;
}

Status verify_decision_signature(const ct::records::ApprovalDecision& decision, const ct::records::ApprovalKey& key) {
    // The signed bytes are rebuilt from the decision's own fields, so a change to any field that
    // goes into them makes the signature fail.
    CT_ASSIGN_OR_RETURN(const std::string signed_bytes, ct::records::decision_signing_input(decision));
    return ct::records::verify_signed_record(signed_bytes, decision.sig, key);
}

Result<ct::records::Delivery> choose_delivery(StateGuard& state, const DeviceRecord& device,
                                              const std::vector<DeviceRecord>& approvers, std::int64_t now) {
    using ct::records::DeliveryMode;
    using ct::records::NotifyPolicy;
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const NotifyPolicy notify, store::read_notify_policy(sqlite->db()));
    const bool phone = is_phone_device(device);
    bool silent = false;
    const auto& hints = state.maps().presence_hints;
    for (const DeviceRecord& approver : approvers) {
        if (!is_desktop(approver))
            continue;
        const auto hint = hints.find(approver.device_id);
        // A hint counts only while its age is below kPresenceFreshSeconds; one exactly that old is
        // already stale.
        if (hint == hints.end() || !hint->second.present() ||
            ct::base::saturating_sub(now, hint->second.received_at) >= kPresenceFreshSeconds)
            continue;
        // Only phones are quieted by a person seen at a desktop. One fresh desktop is enough, so
        // the search ends here.
        silent = phone;
        break;
    }
    DeliveryMode mode = DeliveryMode::banner;
    // The owner's policy comes before presence: `both` gives every device a banner and
    // `always_phone` gives phones one. Otherwise a phone goes silent when a desktop is attended,
    // and every device does when current_presence reports someone present.
    if (notify == NotifyPolicy::both || (notify == NotifyPolicy::always_phone && phone))
        mode = DeliveryMode::banner;
    else if (silent || current_presence(state.runtime(), state.maps(), now) == ct::records::Presence::present)
        mode = DeliveryMode::silent;
    CT_ASSIGN_OR_RETURN(const std::uint32_t escalate_after, store::escalate_after_secs(sqlite->db()));
    return ct::records::Delivery{mode, escalate_after, Json::object()};
}

Result<ct::records::Envelope> deliver_to_device(const ApprovalRequest& request, StateGuard& state,
                                                const DeviceRecord& device, const std::vector<DeviceRecord>& approvers,
                                                std::int64_t now, std::string_view approval_id,
                                                std::vector<std::string>& silent_recipients) {
    // Each device gets its own copy, so its delivery mode does not leak into the next envelope or
    // into the stored request.
    ApprovalRequest copy = request;
    CT_ASSIGN_OR_RETURN(copy.delivery, choose_delivery(state, device, approvers, now));
    if (copy.delivery.mode == ct::records::DeliveryMode::silent)
        silent_recipients.push_back(device.device_id);
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    return seal_approval_request_for_device(sqlite->outbound(), device,
                                            ct::records::EnvelopeType::parse("approval_request"), approval_id,
                                            copy.exp, copy);
}

Result<std::uint64_t> class_expiry_secs(RemoteRuntime& runtime, const CanonicalRequest& canonical) {
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    // The stored classes are optional; whatever was found is passed on with the credential and
    // host, which select the class.
    CT_ASSIGN_OR_RETURN(const auto classes, store::store_get_setting<Json>(sqlite->db(), "classes"));
    return class_expiry_for(runtime.approval_config(), classes, ClassSubject{canonical.credential, canonical.host});
}

Result<ApprovalRequest> create_pending_approval(RemoteRuntime& runtime, OperationRequest input) {
    // The input is lent by reference, so after a failure its staged parameters are still here to
    // be wiped.
    auto created = create_steps(runtime, input);
    if (created)
        return created;
    // Wiped before the lock and the audit, either of which can return early.
    drop_staged(input.binding);
    // An error without a code is reported as "state_unavailable". If the lock or the audit entry
    // fails, that error is returned in place of the original reason.
    const std::string reason = created.error().code.value_or("state_unavailable");
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_TRY(audit_approval_rejection(state.store(), "approval_rejected", reason, ""));
    return ct::base::coded_error(reason);
}

boost::asio::awaitable<Result<ApprovalRequest>> create_pending_approval_on_lane(std::shared_ptr<RemoteRuntime> runtime,
                                                                               OperationRequest input) {
    // The job refers to this coroutine's own parameters, which stay alive while it is awaited; the
    // shared pointer keeps the runtime alive as well.
    auto ran = co_await ct::async::run_blocking(
        [&]() -> Result<ApprovalRequest> { return create_pending_approval(*runtime, std::move(input)); },
        ct::async::LaneWork::write);
    // This is a failure of the lane itself. A refusal from the creation arrives inside a
    // successful result and keeps its own code.
    if (!ran)
        co_return ct::base::coded_error("cancelled");
    co_return std::move(*ran);
}

}  // namespace ct::remote
