#include "ct-remote/pairing/ops.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-remote/envelopes/crypto.hpp"
#include "ct-remote/grants/grant_issue.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::coded_error;
using ct::base::json::Json;
using ct::records::DeviceRecord;
using ct::records::Envelope;
using ct::records::EnvelopeTypeName;

namespace {

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view secret_text(const ct::base::SecretBuffer& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A pairing message that passed the checks of the envelope itself, not applied yet: an accept
// read and verified under its joiner's key and holding the offer's token, or the opened text of
// a confirmation under the candidate's key.
struct CheckedPairMessage {
    std::optional<ct::records::PairAccept> accept;
    std::optional<ct::base::SecretBuffer> confirmation;
};

Result<CheckedPairMessage> check_pair_confirm_envelope(RemoteRuntime& runtime, StateGuard& state,
                                                       const PendingPairing& pending, const Envelope& envelope,
                                                       std::int64_t now) {
    if (!pending.candidate)
        return coded_error("pair_not_accepted");
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    const auto& identity = sqlite->outbound().identity;
    if (!identity)
        return store::state_unavailable();
    CT_ASSIGN_OR_RETURN(ct::base::SecretBuffer plaintext,
                        open_envelope(envelope, runtime.own_device_id(), *identity, *pending.candidate, now));
    CheckedPairMessage checked;
    checked.confirmation.emplace(std::move(plaintext));
    return checked;
}

Result<CheckedPairMessage> check_pair_accept_envelope(StateGuard& state, const PendingPairing& pending,
                                                      const Envelope& envelope) {
    if (envelope_wire_bytes(envelope).size() > kEnvelopeTextLimit)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::payload_too_large, "pairing accept");
    const auto enc = ct::base::base64url_decode(envelope.enc);
    const auto ct_bytes = ct::base::base64url_decode(envelope.ct);
    if (!enc || !ct_bytes)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_encoding, "pairing accept");
    CT_ASSIGN_OR_RETURN(const std::string aad, envelope_aad(envelope));
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    const auto& identity = sqlite->outbound().identity;
    if (!identity)
        return store::state_unavailable();
    CT_ASSIGN_OR_RETURN(const ct::base::SecretBuffer plaintext,
                        open_envelope_hpke(*identity, *enc, text_bytes(aad), *ct_bytes));
    CT_ASSIGN_OR_RETURN(ct::records::PairAccept accept, ct::records::parse_pair_accept_json(secret_text(plaintext)));
    if (envelope.from != accept.joiner.device_id)
        return coded_error("wrong_sender");
    const auto signature = ct::base::base64url_decode(envelope.sig);
    if (!signature)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_encoding, "pairing accept signature");
    CT_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> signed_bytes, envelope_signed_bytes(envelope));
    CT_TRY(ct::records::verify_device_signature(accept.joiner, signed_bytes, *signature));
    // Anybody holding this device's public key can seal an accept under a key of their own;
    // only the offer's token makes it the joiner's.
    CT_TRY(check_offer_token(pending, accept.token));
    CheckedPairMessage checked;
    checked.accept.emplace(std::move(accept));
    return checked;
}

// The checks of the envelope itself. A copy changed on the way, one past its time or sealed by
// someone who does not hold the pairing fails here, and is refused without ending the pairing:
// the genuine message may still come.
Result<CheckedPairMessage> check_pair_envelope(RemoteRuntime& runtime, StateGuard& state,
                                               const PendingPairing& pending, const Envelope& envelope,
                                               std::int64_t now) {
    if (envelope.exp < now)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::expired);
    if (envelope.exp > pending.expires_at)
        return coded_error("invalid_pair_expiration");
    const auto type = envelope.type.named();
    if (type == EnvelopeTypeName::pair_confirm)
        return check_pair_confirm_envelope(runtime, state, pending, envelope, now);
    if (type == EnvelopeTypeName::pair_accept)
        return check_pair_accept_envelope(state, pending, envelope);
    return coded_error("unsupported_type");
}

// The peer's own message applied: its refusal (another joiner, a code that does not match)
// ends the pairing.
Status apply_pair_message(BoundPairing& pairing, const CheckedPairMessage& message) {
    if (message.confirmation) {
        // The relay may deliver the peer's confirmation again: it is the one already recorded,
        // and a copy must not end the pairing the owners are confirming.
        if (const auto& pending = pairing.slot().pending) {
            const bool joined = pending->relay && pending->relay->joining;
            if (joined ? pending->terminal_confirmed : pending->peer_confirmed)
                return {};
        }
        CT_ASSIGN_OR_RETURN(const ct::records::PairConfirm confirmation,
                            ct::records::parse_pair_confirm_json(secret_text(*message.confirmation)));
        return apply_pair_confirm(pairing.runtime(), pairing.slot(), confirmation);
    }
    const ct::records::PairAccept& accept = *message.accept;
    const PendingPairing& pending = *pairing.slot().pending;
    // The relay may deliver the same accept again: it is the join already recorded.
    if (pending.candidate && *pending.candidate == accept.joiner)
        return {};
    return record_pair_join(pairing.runtime(), pairing.slot(), accept);
}

}  // namespace

BoundPairing::BoundPairing(RemoteRuntime& runtime, store::DeviceRowsRuntime rows,
                           ct::vault::AuthenticatedMetadataStore& metadata, DeviceRecord own,
                           const OutboundContext& outbound, PairingSlot& slot)
    : rows_(std::move(rows)),
      own_(std::move(own)),
      slot_(slot),
      pairing_{rows_,
               metadata,
               own_,
               own_.ak_s.has_value(),
               [&runtime] { runtime.wake_waiters(); },
               [this, &runtime, &outbound](store::RemoteStore& db, const DeviceRecord& device) {
                   return send_global_grants(GlobalGrantContext{outbound, own_, runtime.now_unix_secs()}, db, device);
               }} {}

Result<std::unique_ptr<BoundPairing>> BoundPairing::bind(RemoteRuntime& runtime, StateGuard& state) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(DeviceRecord own, ct::records::from_value<DeviceRecord>(runtime.own_device()));
    return std::unique_ptr<BoundPairing>(new BoundPairing(runtime, sqlite->device_rows(), sqlite->metadata(),
                                                          std::move(own), sqlite->outbound(),
                                                          state.maps().pairing));
}

Result<Json> pair_complete_op(RemoteRuntime& runtime, const ct::records::PairCompleteRequest& request) {
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(const std::unique_ptr<BoundPairing> pairing, BoundPairing::bind(runtime, state));
    ct::records::PairAccept accept;
    accept.token = request.token;
    accept.joiner = request.joiner;
    accept.extra_fields = request.extra_fields;
    CT_TRY(end_pairing_on_error(pairing->runtime(), pairing->slot(),
                                record_pair_join(pairing->runtime(), pairing->slot(), accept)));
    return Json{{"sas", ct::base::json::text(*pairing->slot().pending->sas)}};
}

Status pair_confirm_op(RemoteRuntime& runtime, const ct::records::PairConfirm& confirmation) {
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(const std::unique_ptr<BoundPairing> pairing, BoundPairing::bind(runtime, state));
    return end_pairing_on_error(pairing->runtime(), pairing->slot(),
                                pair_confirm_op(pairing->runtime(), pairing->slot(), confirmation));
}

Status pair_confirm_signed_op(RemoteRuntime& runtime, const ct::records::PairConfirm& confirmation) {
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(const std::unique_ptr<BoundPairing> pairing, BoundPairing::bind(runtime, state));
    return end_pairing_on_error(pairing->runtime(), pairing->slot(),
                                apply_pair_confirm(pairing->runtime(), pairing->slot(), confirmation));
}

Status handle_pair_envelope(RemoteRuntime& runtime, StateGuard& state, const Envelope& envelope) {
    const std::int64_t now = runtime.now_unix_secs();
    const auto& pending = state.maps().pairing.pending;
    // With no pairing in progress there is nothing to end: a stray message leaves no entry.
    if (!pending)
        return coded_error("unknown_token");
    if (pending->relay && envelope.id != pending->relay->pairing_id)
        return coded_error("wrong_pairing");
    CT_ASSIGN_OR_RETURN(const std::unique_ptr<BoundPairing> pairing, BoundPairing::bind(runtime, state));
    // The pairing's own time is over, whoever sent this.
    if (pending->expires_at < now)
        return end_pairing_on_error(pairing->runtime(), pairing->slot(),
                                    ct::base::protocol_error(ct::base::RemoteProtocolError::expired));
    CT_ASSIGN_OR_RETURN(const CheckedPairMessage message, check_pair_envelope(runtime, state, *pending, envelope, now));
    return end_pairing_on_error(pairing->runtime(), pairing->slot(), apply_pair_message(*pairing, message));
}

}  // namespace ct::remote
