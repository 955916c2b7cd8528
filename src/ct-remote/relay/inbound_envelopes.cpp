/*
 * Turns one sealed envelope from the relay into a change of this device's state.
 * handle_inbound_envelope checks the outer fields, loads the sender's device row, opens the
 * envelope and passes the plaintext to the function for its type; pairing messages branch off
 * before the device row is read. The state lock taken at the top is held until that function
 * returns, so a check and the change that rests on it see the same tables. Because the plaintext
 * repeats ids the envelope also carries, several handlers compare the two before they act.
 */
#include "ct-remote/relay/inbound_envelopes.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/result.hpp"
#include "ct-base/saturating.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_notice.hpp"
#include "ct-records/device.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-remote/approvals/decide.hpp"
#include "ct-remote/directives/device_revoke.hpp"
#include "ct-remote/directives/inbound.hpp"
#include "ct-remote/envelopes/crypto.hpp"
#include "ct-remote/grants/grant_verify.hpp"
#include "ct-remote/pairing/ops.hpp"
#include "ct-remote/envelopes/revocations.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

using ct::base::Status;
using ct::base::coded_error;
using ct::base::json::Json;
using ct::records::DeviceCapabilityName;
using ct::records::DeviceRecord;
using ct::records::Envelope;
using ct::records::EnvelopeTypeName;

namespace {

bool holds_capability(const DeviceRecord& device, DeviceCapabilityName capability) {
    return std::ranges::any_of(device.caps, [&](const auto& cap) { return cap.named() == capability; });
}

// Either approval level passes. This only settles whether a decision envelope is worth opening; it
// does not compare the level with what the request in question asks for.
bool may_approve(const DeviceRecord& device) {
    return holds_capability(device, DeviceCapabilityName::approve_quick) ||
           holds_capability(device, DeviceCapabilityName::approve_strong);
}

// No copy is made: the view points into the secret buffer and is valid only while that buffer
// lives. The length comes from the buffer, not from a terminator.
std::string_view plaintext_view(const ct::base::SecretBuffer& plaintext) {
    return {reinterpret_cast<const char*>(plaintext.data()), plaintext.size()};
}

// What the opened message is checked and applied against, all taken under the one lock.
struct InboundMessage {
    // These members borrow from handle_inbound_envelope's frame and parameters, so an
    // InboundMessage must not be stored or outlive that call.
    RemoteRuntime& runtime;
    StateGuard& state;
    const Envelope& envelope;
    const DeviceRecord& sender;
    // One clock reading, taken before the lock, serves the opening and every handler that uses
    // this struct, so a message cannot be in time for one check and late for the next.
    std::int64_t now;
};

Status take_approval_request(const InboundMessage& in, std::string_view plaintext) {
    CT_ASSIGN_OR_RETURN(ct::records::ApprovalRequest request, ct::records::parse_approval_request_json(plaintext));
    // Ties the inner request to the device whose row was used to open the envelope. The escalation
    // and cancel handlers later compare their sender with the stored requester.device_id, and that
    // comparison means something only because it was enforced here.
    if (request.requester.device_id != in.sender.device_id || request.approval_id != in.envelope.id)
        return coded_error("invalid_approval_request");
    // A request may not outlive its envelope. With now 1000 and an envelope exp of 1300, a request
    // exp from 1000 to 1300 passes, while 999 and 1301 are refused.
    if (request.exp < in.now || request.exp > in.envelope.exp ||
        !holds_capability(in.sender, DeviceCapabilityName::execute))
        return coded_error("invalid_approval_request");
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * db, store::sqlite_store_of(in.state.store()));
    // A decided request has already left the inbound table, so the table alone cannot recognise a
    // late copy. Without this lookup such a copy would go back among the waiting requests.
    CT_ASSIGN_OR_RETURN(const bool decided, store::issued_approval_exists(db->db(), request.approval_id));
    if (decided)
        return coded_error("already_consumed");
    auto& held = in.state.maps().inbound_requests;
    // An identical copy delivered twice is accepted and replaces itself. The same id with
    // different content is refused, so a request the owner may be looking at cannot change
    // underneath.
    if (const auto found = held.find(request.approval_id);
        found != held.end() && !same_approval_request(found->second, request))
        return coded_error("invalid_approval_request");
    // The key is copied out first, since the next statement moves from request and its approval_id
    // goes with it.
    const std::string id = request.approval_id;
    held.insert_or_assign(id, std::move(request));
    return {};
}

Status take_escalation(const InboundMessage& in, std::string_view plaintext) {
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalEscalate escalate,
                        ct::records::parse_approval_escalate_json(plaintext));
    if (escalate.approval_id != in.envelope.id)
        return coded_error("invalid_approval_request");
    const auto& held = in.state.maps().inbound_requests;
    const auto found = held.find(escalate.approval_id);
    // Reached when the request was cancelled, decided or never arrived. An escalation does not
    // create an entry; it only adds to the audit chain for one that is held.
    if (found == held.end())
        return coded_error("not_waiting");
    if (found->second.requester.device_id != in.sender.device_id)
        return coded_error("wrong_sender");
    // Every copy the relay delivers is audited: the owner was asked again each time.
    return in.runtime.append_remote_audit(in.state, "approval_escalated", Json{{"approval_id", escalate.approval_id}});
}

// Here the roles are reversed: this device asked and the sender answers, so the inbound table is
// not consulted and the effect is left to apply_remote_decision.
Status take_decision(const InboundMessage& in, std::string_view plaintext) {
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalDecision decision,
                        ct::records::parse_approval_decision_json(plaintext));
    if (decision.approval_id != in.envelope.id)
        return coded_error("not_waiting");
    return apply_remote_decision(in.runtime, in.state, in.sender, decision, in.envelope.created_at, in.now);
}

Status take_cancel(const InboundMessage& in, std::string_view plaintext) {
    CT_ASSIGN_OR_RETURN(const ct::records::ApprovalCancel cancel, ct::records::parse_approval_cancel_json(plaintext));
    if (cancel.approval_id != in.envelope.id)
        return coded_error("invalid_approval_request");
    auto& held = in.state.maps().inbound_requests;
    // Only the requester may withdraw its request; a late or foreign cancel changes nothing.
    if (const auto found = held.find(cancel.approval_id);
        found != held.end() && found->second.requester.device_id == in.sender.device_id)
        held.erase(found);
    return {};
}

Status take_presence_hint(const InboundMessage& in, std::string_view plaintext) {
    CT_ASSIGN_OR_RETURN(ct::records::PresenceHint hint, ct::records::parse_presence_hint_json(plaintext));
    // With now 1000, a sent_at from 880 to 1060 is accepted, 879 and 1061 are refused. The
    // saturating sums keep the bounds from wrapping around at the ends of the integer range.
    if (hint.device_id != in.sender.device_id ||
        hint.sent_at > ct::base::saturating_add(in.now, kHintAheadSeconds) ||
        hint.sent_at < ct::base::saturating_add(in.now, -kHintBehindSeconds))
        return coded_error("invalid_presence_hint");
    auto& hints = in.state.maps().presence_hints;
    // Only a strictly newer hint replaces the stored one. Envelopes can arrive out of order, and
    // an equal sent_at, as in a second copy, counts as stale too.
    if (const auto found = hints.find(in.sender.device_id);
        found != hints.end() && found->second.hint.sent_at >= hint.sent_at)
        return coded_error("stale_presence_hint");
    hints.insert_or_assign(in.sender.device_id, StoredPresence{std::move(hint), in.now});
    return {};
}

// Which of the sender's keys signed the grant is found from its signature.
Status take_grant(const InboundMessage& in, std::string_view plaintext) {
    CT_ASSIGN_OR_RETURN(const ct::records::Grant grant, ct::records::parse_grant_json(plaintext));
    return install_inbound_grant(in.runtime, in.state, grant, in.sender, std::nullopt);
}

// A revocation another device signed: applied once; a copy for a device already gone is a no-op.
Status take_device_revoke(const InboundMessage& in, std::string_view plaintext) {
    CT_ASSIGN_OR_RETURN(const ct::records::DeviceRevoke body, ct::records::parse_device_revoke_json(plaintext));
    // The proof inside the body is verified before the store is asked about the device, so a body
    // that fails it learns nothing about which devices are listed.
    CT_TRY(verify_revocation_proof(body, in.sender, in.runtime.account_id()));
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(in.state.store()));
    CT_ASSIGN_OR_RETURN(const bool listed, store::device_row_exists(sqlite->db(), body.device_id));
    if (!listed)
        return {};
    CT_ASSIGN_OR_RETURN(const std::vector<std::string> cancelled,
                        commit_device_revocation(in.runtime, in.state, body.device_id, "remote:" + in.sender.device_id));
    // Memory is purged only once the commit has succeeded. A failed commit returns above with the
    // in-memory tables as they were, still matching the store.
    purge_revoked_device_state(in.state, body.device_id, cancelled);
    return {};
}

}  // namespace

bool same_approval_request(const ct::records::ApprovalRequest& a, const ct::records::ApprovalRequest& b) {
    return ct::records::same_value(a, b);
}

Status handle_inbound_envelope(RemoteRuntime& runtime, const Envelope& envelope) {
    const std::int64_t now = runtime.now_unix_secs();
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    // The order of these checks decides the code: an envelope with both a wrong version and a
    // wrong recipient answers "unsupported_version". None of them reads the store.
    if (envelope.v != 1)
        return coded_error("unsupported_version");
    if (envelope.to != runtime.own_device_id())
        return coded_error("wrong_recipient");
    if (envelope.account != runtime.account_id())
        return coded_error("wrong_account");
    const auto type = envelope.type.named();
    // Pairing messages come from a device that is not paired yet: they never reach the
    // device table, and the pending pairing says whose key opens them.
    if (type == EnvelopeTypeName::pair_accept || type == EnvelopeTypeName::pair_confirm)
        return handle_pair_envelope(runtime, state, envelope);
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * db, store::sqlite_store_of(state.store()));
    // A sender without a loadable row for this account ends here with load_device's code. The row
    // supplies the capabilities tested below and is what the envelope is opened against.
    CT_ASSIGN_OR_RETURN(const DeviceRecord sender, store::load_device(db->db(), envelope.from, runtime.account_id()));
    // Refused before the envelope is opened: no key operation is spent on it.
    if (type == EnvelopeTypeName::approval_decision && !may_approve(sender))
        return coded_error("unsupported_authority");
    const auto& identity = db->outbound().identity;
    if (!identity)
        return coded_error("state_unavailable");
    // The plaintext must stay in this scope until the handler returns, because text below is a
    // view into it.
    CT_ASSIGN_OR_RETURN(const ct::base::SecretBuffer plaintext,
                        open_envelope(envelope, runtime.own_device_id(), *identity, sender, now));
    const InboundMessage message{runtime, state, envelope, sender, now};
    const std::string_view text = plaintext_view(plaintext);
    // An unnamed type is refused only after the opening, so an unknown sender or a failed opening
    // is reported first. It also guards the dereference in the switch.
    if (!type)
        return coded_error("unsupported_type");
    switch (*type) {
        case EnvelopeTypeName::approval_request: return take_approval_request(message, text);
        case EnvelopeTypeName::approval_escalate: return take_escalation(message, text);
        case EnvelopeTypeName::approval_decision: return take_decision(message, text);
        case EnvelopeTypeName::approval_cancel: return take_cancel(message, text);
        case EnvelopeTypeName::presence_hint: return take_presence_hint(message, text);
        case EnvelopeTypeName::grant: return take_grant(message, text);
        case EnvelopeTypeName::device_revoke: return take_device_revoke(message, text);
        case EnvelopeTypeName::directive: return take_directive(runtime, state, envelope, sender, text);
        case EnvelopeTypeName::directive_result: return take_directive_result(runtime, state, envelope, sender, text);
        // Takes the named types that have no handler above. The two pairing types returned earlier
        // and do not get this far.
        default: return coded_error("unsupported_type");
    }
}

}  // namespace ct::remote
