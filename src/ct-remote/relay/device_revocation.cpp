/*
 * Revokes a paired device, choosing the path by the stored `relay_url`: without one, the owner
 * confirms and the local store is changed; with one, the relay is involved too. The relay path
 * confirms, fetches a challenge, signs a proof over it, commits the local part with its sealed
 * envelopes, sends those envelopes and then has the relay delete the device. Progress is kept in
 * the device_revocations row, so a repeated call skips the local part once it is recorded and
 * returns at once when the relay part is done. Each step depends on the one before, and a failure
 * returns early with the row showing how far the work got.
 */
#include "ct-remote/relay/device_revocation.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-core/canonical_signature.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/device.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_bodies.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-records/strict_reader.hpp"
#include "ct-remote/directives/device_revoke.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/relay/outbox_receipts.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/remote_ids.hpp"
#include "ct-remote/envelopes/revocations.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

using ct::base::coded_error;
using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DeviceRecord;
using ct::records::Envelope;
using store::SqlValue;

namespace {

// Counted in decoded bytes, not in characters of the base64url text: 32 bytes take 43 characters
// without padding.
constexpr std::size_t kRelayChallengeBytes = 32;
constexpr std::string_view kLocalSource = "local";

// Gives the audit entry a code even when the error carries none.
std::string revocation_code(const Error& error) { return error.code.value_or(std::string(store::kStateUnavailable)); }

// The runtime holds this device's own record as JSON. If it does not read as a DeviceRecord, the
// reader's error is dropped and the caller sees "state_unavailable".
Result<DeviceRecord> revoking_device_record(const RemoteRuntime& runtime) {
    auto own = ct::records::from_value<DeviceRecord>(runtime.own_device());
    if (!own)
        return store::state_unavailable();
    return std::move(*own);
}

// The owner's answer to `details`: only the strong level lets a revocation go on.
boost::asio::awaitable<Status> confirm_revocation(RemoteRuntime& runtime, Json details) {
    auto confirmed = co_await runtime.production().confirm_locally("revoke_device", JsonBox(std::move(details)));
    if (!confirmed)
        co_return confirmed.error();
    if (*confirmed != ct::core::ApprovalLevel::strong)
        co_return coded_error("insufficient_level");
    co_return Status{};
}

// The owner is shown the device id alone, since no label is looked up on this path. Nothing is
// written until the confirmation has succeeded. The shared pointer is held by value, which keeps
// the runtime alive while the coroutine is suspended.
boost::asio::awaitable<Status> revoke_without_relay(std::shared_ptr<RemoteRuntime> runtime, std::string device_id) {
    Json details = Json::object();
    details["device_id"] = ct::base::json::text(device_id);
    CT_CO_TRY(co_await confirm_revocation(*runtime, std::move(details)));
    auto revoked = co_await ct::async::run_blocking(
        [&]() -> Status { return revoke_device_without_relay(*runtime, device_id, kLocalSource); },
        ct::async::LaneWork::write);
    // A failure of the lane itself becomes "cancelled"; the revocation's own status is the inner
    // value returned below.
    if (!revoked)
        co_return coded_error("cancelled");
    co_return std::move(*revoked);
}

// What the relay path learns before anything is written.
struct RevocationStart {
    bool recorded = false;  // the local part was committed by an earlier run
    bool finished = false;  // and the relay deleted the device
};

// Maps the stored flag to the two fields: no value gives {false, false}, a stored false gives
// {true, false} and a stored true gives {true, true}. `finished` therefore implies `recorded`.
Result<RevocationStart> revocation_start(StateGuard& state, std::string_view device_id) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::optional<bool> relay_done, store::read_revocation_relay_done(sqlite->db(), device_id));
    return RevocationStart{relay_done.has_value(), relay_done.value_or(false)};
}

// The label of the device to revoke, revoked rows included; "unknown_device".
Result<std::string> listed_label(StateGuard& state, std::string_view device_id) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::vector<store::DeviceListEntry> devices, store::list_devices(sqlite->db()));
    for (const store::DeviceListEntry& entry : devices)
        if (entry.record.device_id == device_id)
            return entry.record.label;
    return coded_error("unknown_device");
}

// The relay's challenge is used as received, once it is fresh and of the proof's length.
Status check_relay_challenge(const ct::records::ChallengeResponse& challenge, std::int64_t now) {
    // The expiry second itself is already too late: a challenge with exp 1000 is refused at 1000
    // and accepted at 999.
    if (challenge.exp <= now)
        return coded_error("invalid_identity_challenge");
    // Decoding serves the check alone. The proof later carries the challenge as the text received,
    // so the decoded bytes are not kept. Text that does not decode and text of the wrong length
    // give different codes.
    const auto bytes = ct::base::base64url_decode(challenge.challenge);
    if (!bytes)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_encoding, "relay challenge");
    if (bytes->size() != kRelayChallengeBytes)
        return coded_error("invalid_identity_challenge");
    return {};
}

// The proof of this device's strong approval key over the challenge, as the body peers check.
Result<ct::records::DeviceRevoke> signed_revocation(RemoteRuntime& runtime, const DeviceRecord& own,
                                                    std::string_view device_id, std::string_view challenge) {
    // The proof names the account, the revoking device, the device to revoke and the challenge, so
    // a signature made for one combination does not fit another. Changing a field here changes the
    // signed bytes.
    ct::records::DeviceDeleteProof proof;
    proof.action = ct::records::DeviceDeleteAction::revoke_device;
    proof.account = runtime.account_id();
    proof.by = own.device_id;
    proof.device_id = std::string(device_id);
    proof.challenge = std::string(challenge);
    // The algorithm comes from the strong key in this device's own record, while the signature
    // comes from the runtime's signer. The two have to belong together.
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalKey key,
                        ct::records::device_approval_key(own, ct::records::ApprovalLevel::strong));
    RemoteSigner* const signer = runtime.strong_signer();
    if (signer == nullptr)
        return coded_error("key_unavailable");
    CT_ASSIGN_OR_RETURN(const std::string sig,
                        ct::core::sign_signing_input(device_delete_proof_bytes(proof), key.alg, *signer));
    ct::records::DeviceRevoke body;
    body.device_id = std::string(device_id);
    // The proof and its signature travel as extra fields of the body. The relay delete later reads
    // "sig" back from here, so the field must stay present and a string.
    body.extra_fields["proof"] = ct::records::to_value(proof);
    body.extra_fields["sig"] = ct::base::json::text(sig);
    // The finished body is checked against this device's own record before it is stored or sent. A
    // signature that does not match the recorded key fails here and leaves the store untouched.
    CT_TRY(verify_revocation_proof(body, own, runtime.account_id()));
    return body;
}

// Keeps the sealed envelope itself, not just the peer's id, so a later run can send the same
// envelope again without sealing a new one.
Status insert_revocation_target(store::RemoteStore& db, std::string_view device_id, const Envelope& envelope) {
    CT_ASSIGN_OR_RETURN(const std::string text, ct::records::to_canonical_json(envelope));
    if (!store::execute_sql_params(db, "INSERT INTO device_revocation_targets(device_id,peer,envelope_json) VALUES(?1,?2,?3)",
                                   {SqlValue(std::string(device_id)), SqlValue(envelope.to), SqlValue(text)}))
        return store::state_unavailable();
    return {};
}

// The first run's record of the revocation: the body, one sealed envelope per remaining peer
// (queued in the outbox and kept as a target), and the local revocation, all in one
// transaction. The approvals the local part cancelled, once the directory revision is current.
Result<std::vector<std::string>> record_relayed_revocation(RemoteRuntime& runtime, StateGuard& state,
                                                          const DeviceRecord& own,
                                                          const ct::records::DeviceRevoke& body) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    // The transaction opens before the first insert and is committed near the end. A return in
    // between leaves it uncommitted, so no body row can remain without its envelopes or the local
    // revocation.
    auto tx = store::begin_state_transaction(db, sqlite->metadata());
    if (!tx)
        return store::state_unavailable();
    CT_ASSIGN_OR_RETURN(const std::string body_json, ct::records::to_canonical_json(body));
    if (!store::execute_sql_params(db, "INSERT INTO device_revocations(device_id,body_json) VALUES(?1,?2)",
                                   {SqlValue(body.device_id), SqlValue(body_json)}))
        return store::state_unavailable();

    // Peers are the devices still paired, apart from this one and the one being revoked. With own
    // device A, target B, active C and already revoked D, the list becomes just C. With no peers
    // left there are no envelopes, and the remaining steps still run.
    CT_ASSIGN_OR_RETURN(const std::vector<store::DeviceListEntry> devices, store::list_devices(db));
    std::vector<DeviceRecord> peers;
    for (const store::DeviceListEntry& entry : devices)
        if (!entry.revoked && entry.record.device_id != own.device_id && entry.record.device_id != body.device_id)
            peers.push_back(entry.record);
    const OutboundContext& outbound = sqlite->outbound();
    // The callback supplies envelope ids, taking the time from the outbound context's clock.
    CT_ASSIGN_OR_RETURN(const std::vector<Envelope> envelopes,
                        seal_device_revoke_to_peers(outbound, peers, body,
                                                    [&] { return new_ulid(outbound.clock->now_unix_secs()); }));
    for (const Envelope& envelope : envelopes) {
        // The two rows serve different ends: the outbox row goes away once the relay has accepted
        // the envelope, while the target row is what a repeated call reads to send again.
        CT_TRY(store::enqueue_outbox_envelope(db, envelope));
        CT_TRY(insert_revocation_target(db, body.device_id, envelope));
    }

    // Runs inside the transaction opened above, so the device is not revoked locally unless the
    // envelopes and the body are stored as well. The ids it returns are needed by the caller to
    // clear memory after the commit.
    CT_ASSIGN_OR_RETURN(std::vector<std::string> cancelled,
                        revoke_device_locally(runtime, state, body.device_id, kLocalSource));
    store::DeviceRowsRuntime rows = sqlite->device_rows();
    // The directory revision is staged before the commit and finished after it, so the staged row
    // is stored together with the revocation it belongs to.
    CT_ASSIGN_OR_RETURN(store::DirectoryCommit directory_commit, store::stage_directory_commit(rows));
    Json members = Json::object();
    members["device_id"] = ct::base::json::text(body.device_id);
    CT_TRY(runtime.append_remote_audit(state, "device_revocation_requested", members));
    CT_TRY(store::commit_state_transaction(std::move(*tx)));
    // Committed: a directory revision not made current here is completed by start-up from its
    // directory_commits row.
    (void)directory_commit.finish();
    return cancelled;
}

// The envelopes the first run stored for the peers, in peer order.
Result<std::vector<Envelope>> stored_revocation_envelopes(StateGuard& state, std::string_view device_id) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> texts,
                        store::list_revocation_target_envelopes(sqlite->db(), device_id));
    std::vector<Envelope> envelopes;
    envelopes.reserve(texts.size());
    // One row that does not parse fails the whole read, so sending does not start with a peer
    // silently left out.
    for (const std::string& text : texts) {
        auto value = ct::records::parse_json_strict(text);
        if (!value)
            return coded_error("invalid_json");
        auto envelope = ct::records::from_value<Envelope>(*value);
        if (!envelope)
            return coded_error("invalid_json");
        envelopes.push_back(std::move(*envelope));
    }
    return envelopes;
}

// Each batch the relay took whole leaves the outbox, so the relay client does not send it again.
boost::asio::awaitable<Status> send_revocation_envelopes(RemoteRuntime& runtime, const RelayLink& link,
                                                         const std::string& self_id,
                                                         const std::vector<Envelope>& envelopes) {
    // Splits the list at the batch limit of 64: 150 envelopes go out as 64, 64 and 22, with
    // `first` at 0, 64 and 128. An empty list sends nothing and succeeds.
    for (std::size_t first = 0; first < envelopes.size(); first += kRevocationBatchLimit) {
        const std::size_t count = std::min(kRevocationBatchLimit, envelopes.size() - first);
        const auto batch = std::span(envelopes).subspan(first, count);
        ct::records::SendMessagesRequest request;
        request.envelopes.assign(batch.begin(), batch.end());
        auto sent = co_await relay_call_authenticated<ct::records::AcceptedResponse>(link, self_id, "v1/messages",
                                                                                    request);
        if (!sent)
            co_return sent.error();
        // The relay reports a count, not which envelopes it took, so a short count cannot be
        // turned into a receipt. The batch stays in the outbox, while receipts of earlier batches
        // remain applied.
        if (sent->accepted != count)
            co_return coded_error("invalid_remote_response");
        ct::records::RelayOutboundAckParams receipt;
        // The envelopes are moved into the receipt only now, when the call that needed the request
        // has finished.
        receipt.envelopes = std::move(request.envelopes);
        receipt.stage = ct::records::OutboundStage::accepted;
        auto applied = co_await ct::async::run_blocking(
            [&]() -> Result<std::uint64_t> { return apply_outbox_receipt(runtime, receipt); },
            ct::async::LaneWork::write);
        if (!applied)
            co_return coded_error("cancelled");
        if (!*applied)
            co_return applied->error();
    }
    co_return Status{};
}

boost::asio::awaitable<Status> revoke_through_relay(std::shared_ptr<RemoteRuntime> runtime, RelayLink link,
                                                    std::string device_id) {
    RemoteRuntime& rt = *runtime;
    // Reads the progress first: a finished revocation returns before the owner or the relay is
    // asked anything.
    auto start = co_await with_remote_state(rt, [&](StateGuard& state) { return revocation_start(state, device_id); });
    if (!start)
        co_return start.error();
    if (start->finished)
        co_return Status{};

    auto own = revoking_device_record(rt);
    if (!own)
        co_return own.error();
    // Without the identity key the relay could not be answered for this device.
    if (!rt.identity_key())
        co_return store::state_unavailable();
    // The id returned here stands for this device in the challenge request, the message calls and
    // the delete job.
    auto self_id = co_await relay_call(link, *own, rt.identity_key());
    if (!self_id)
        co_return self_id.error();

    // On a repeated call the device is already revoked locally, so this lookup relies on revoked
    // rows being listed. Without them the run would stop at "unknown_device" and the relay part
    // could not be completed.
    auto label = co_await with_remote_state(rt, [&](StateGuard& state) { return listed_label(state, device_id); });
    if (!label)
        co_return label.error();
    Json details = Json::object();
    details["device_id"] = ct::base::json::text(device_id);
    details["label"] = ct::base::json::text(*label);
    // Asked again on a repeated call that is not finished. Because it comes before the challenge
    // is fetched, the owner's thinking time does not use up the challenge's lifetime.
    CT_CO_TRY(co_await confirm_revocation(rt, std::move(details)));

    ct::records::ChallengeRequest asked;
    asked.device_id = *self_id;
    auto challenge =
        co_await relay_call_authenticated<ct::records::ChallengeResponse>(link, std::nullopt, "v1/auth/challenge", asked);
    if (!challenge)
        co_return challenge.error();
    CT_CO_TRY(check_relay_challenge(*challenge, rt.now_unix_secs()));

    // The strong key may sit in hardware: the signing runs off the I/O threads.
    auto body = co_await ct::async::run_blocking(
        [&]() { return signed_revocation(rt, *own, device_id, challenge->challenge); });
    // The body is signed afresh in each run, since the relay delete needs a signature over this
    // run's challenge. In a repeated call it serves that delete alone: the stored envelopes still
    // carry the first run's body.
    if (!body)
        co_return coded_error("cancelled");
    if (!*body)
        co_return body->error();

    // A recorded revocation is not written again; the run goes straight on to the envelopes stored
    // earlier.
    if (!start->recorded) {
        auto recorded = co_await with_remote_state(rt, [&](StateGuard& state) -> Status {
            CT_ASSIGN_OR_RETURN(const std::vector<std::string> cancelled,
                                record_relayed_revocation(rt, state, *own, **body));
            // Memory is cleared after the commit and under the same hold of the state lock. If
            // recording fails, the macro above returns first and memory keeps what it had for the
            // device.
            purge_revoked_device_state(state, device_id, cancelled);
            return {};
        });
        if (!recorded)
            co_return recorded.error();
        // Waiters of the approvals it cancelled learn it now, not at their time limit.
        rt.wake_waiters();
    }

    // The envelopes are read back from the store even in the first run, so first and repeated runs
    // send from the same source.
    auto envelopes =
        co_await with_remote_state(rt, [&](StateGuard& state) { return stored_revocation_envelopes(state, device_id); });
    if (!envelopes)
        co_return envelopes.error();
    // A failure here returns before the delete job, so relay_done stays unset and the next call
    // sends the stored envelopes again from the first.
    CT_CO_TRY(co_await send_revocation_envelopes(rt, link, *self_id, *envelopes));

    ct::records::RelayControlCommand command;
    const auto& sig = (*body)->extra_fields.at("sig").get_ref<const ct::base::json::String&>();
    // The challenge must be the very text that was signed above, because the signature covers it.
    command.params = ct::records::DeleteDevice{device_id, challenge->challenge, std::string(sig.data(), sig.size())};
    // The delete goes through the relay job queue: the relay client collects the job there and
    // hands back the result awaited here.
    auto deleted = co_await link.queue().submit(link.url_text(), *self_id, std::move(command));
    if (!deleted)
        co_return deleted.error();
    if (deleted->kind() != ct::records::RelayControlKind::ok)
        co_return coded_error("invalid_remote_response");

    // Last step: with relay_done set to 1, the next call for this device finds it finished. If
    // this write fails the call reports the failure, and a later call goes through the relay steps
    // again.
    co_return co_await with_remote_state(rt, [&](StateGuard& state) -> Status {
        CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
        if (!store::execute_sql_params(sqlite->db(), "UPDATE device_revocations SET relay_done=1 WHERE device_id=?1",
                                       {SqlValue(device_id)}))
            return store::state_unavailable();
        return {};
    });
}

}  // namespace

Status revoke_device_without_relay(RemoteRuntime& runtime, std::string_view device_id, std::string_view source) {
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    auto revoked = commit_device_revocation(runtime, state, device_id, source);
    if (!revoked) {
        // Written under the lock still held from above. The revocation's own error is returned
        // only if this entry could be written.
        CT_TRY(audit_approval_rejection(state.store(), "device_revoke_rejected", revocation_code(revoked.error()),
                                        device_id));
        return revoked.error();
    }
    purge_revoked_device_state(state, device_id, *revoked);
    // The lock is given up before the waiters are woken, so a waiter that needs the state does not
    // find this call still holding it.
    state.release();
    runtime.wake_waiters();
    return {};
}

boost::asio::awaitable<Status> revoke_device(std::shared_ptr<RemoteRuntime> runtime, std::string device_id,
                                             RelayControlQueue& queue) {
    auto relay_url = co_await with_remote_state(*runtime, [](StateGuard& state) -> Result<std::optional<std::string>> {
        CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
        return store::store_get_setting<std::string>(sqlite->db(), "relay_url");
    });
    // A failed read of the setting is an error and does not count as "no relay". Otherwise a store
    // problem would turn a relayed revocation into a local one, and the peers would not be told.
    if (!relay_url)
        co_return relay_url.error();
    if (!*relay_url)
        co_return co_await revoke_without_relay(std::move(runtime), std::move(device_id));
    // The URL is checked before the owner is asked or anything is written, so a bad setting ends
    // the call without effect.
    auto link = validate_relay_url(**relay_url, queue);
    if (!link)
        co_return link.error();
    co_return co_await revoke_through_relay(std::move(runtime), std::move(*link), std::move(device_id));
}

boost::asio::awaitable<Status> revoke_device(std::shared_ptr<RemoteRuntime> runtime, std::string device_id) {
    // Not a coroutine itself: it passes the other overload's awaitable on, with both arguments
    // moved into that call.
    return revoke_device(std::move(runtime), std::move(device_id), relay_control_queue());
}

}  // namespace ct::remote
