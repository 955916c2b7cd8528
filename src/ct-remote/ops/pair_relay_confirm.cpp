/*
 * Confirms a relay pairing on this side: it copies the pending pairing, asks the owner, signs and
 * seals the confirmation, sends it through the relay and then marks this side confirmed. The slow
 * steps run without the state, so each return to it checks that the same pairing is still pending.
 * The signed confirmation is recorded in the pending pairing before anything is sent. A repeated
 * call after a relay failure therefore reuses it instead of asking the owner and signing again.
 */
#include "ct-remote/ops/pair_relay_confirm.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-core/signed_objects.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/pairing.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_bodies.hpp"
#include "ct-remote/approvals/local_confirm.hpp"
#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/pairing/offer_relay.hpp"
#include "ct-remote/pairing/ops.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DeviceRecord;
using ct::records::Envelope;
using ct::records::PairConfirm;

namespace {

// What the confirmation keeps of the pending pairing while it waits without the lock.
struct RelayConfirmCopy {
    RelayLink link;
    std::string pairing_id;
    std::string sas;
    DeviceRecord peer;
    std::int64_t expires_at = 0;
    // True when this computer joined the other's offer; decides which mark is set at the end and
    // whether a missing strong key is refused.
    bool joining = false;
    // Set when an earlier call already recorded a confirmation for this pairing; empty on the
    // first try.
    std::optional<RecordedPairConfirmation> recorded;
    // Taken along so that envelopes can be sealed later without going back to the store.
    OutboundContext outbound;
};

// A missing flag or one that is no boolean counts as false, so a record without the field agrees
// with an owner who excludes nothing.
bool excludes_global(const RecordedPairConfirmation& recorded) {
    const Json* flag = ct::base::json::find_member(recorded.details, "exclude_global");
    return flag && flag->is_boolean() && flag->get<bool>();
}

// Takes the copy only for a pairing that has a relay link, has not expired, shows this `sas` and
// already has a candidate device. The order of the checks decides the error: an expired pairing
// reports expiry even when the `sas` is wrong too.
Result<RelayConfirmCopy> relay_confirm_copy(StateGuard& state, std::string_view sas) {
    const auto& pending = state.maps().pairing.pending;
    if (!pending || !pending->relay || !pending->relay->link)
        return coded_error("unknown_token");
    // The last second still counts: with expires_at 1000, a call at 1000 passes and one at 1001
    // fails.
    if (pending->expires_at < state.runtime().now_unix_secs())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::expired);
    if (!pending->sas || *pending->sas != sas)
        return coded_error("pair_sas_mismatch");
    if (!pending->candidate)
        return coded_error("pair_not_accepted");
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    // Filled by position, so this list must follow the field order of RelayConfirmCopy.
    return RelayConfirmCopy{*pending->relay->link, pending->relay->pairing_id, *pending->sas,
                            *pending->candidate,   pending->expires_at,         pending->relay->joining,
                            pending->recorded_confirmation, sqlite->outbound()};
}

// The owner's answer: the agent's pairing dialog while an agent is there, else the strong
// confirmation at this computer.
asio::awaitable<Status> ask_owner_to_pair(RemoteRuntime& runtime, const DeviceRecord& peer, const std::string& sas) {
    ApprovalProduction& production = runtime.production();
    if (production.agent_connected()) {
        Json payload = Json::object();
        payload["peer"] = ct::records::to_value(peer);
        payload["sas"] = ct::base::json::text(sas);
        CT_CO_ASSIGN_OR_RETURN(const JsonBox reply,
                               co_await production.open_remote_ui("remote_pair", JsonBox(std::move(payload))));
        const Json* ok = ct::base::json::find_member(*reply, "ok");
        // The reply is read in two stages: `ok` tells whether the dialog worked, `confirmed` what
        // the owner chose. {"ok": true} alone gives "invalid_remote_response", while {"ok": true,
        // "confirmed": false} gives "user_cancelled".
        if (!ok || !ok->is_boolean() || !ok->get<bool>())
            co_return coded_error(agent_reply_error_code(ct::base::json::text_member(*reply, "error")));
        const Json* confirmed = ct::base::json::find_member(*reply, "confirmed");
        if (!confirmed || !confirmed->is_boolean())
            co_return coded_error("invalid_remote_response");
        if (!confirmed->get<bool>())
            co_return coded_error("user_cancelled");
        co_return Status{};
    }
    Json details = Json::object();
    details["sas"] = ct::base::json::text(sas);
    details["device_id"] = ct::base::json::text(peer.device_id);
    CT_CO_ASSIGN_OR_RETURN(const ct::core::ApprovalLevel level,
                           co_await production.confirm_locally("confirm_pair", JsonBox(std::move(details))));
    // A local confirmation at any other level does not count, even though the owner did answer.
    if (level != ct::core::ApprovalLevel::strong)
        co_return coded_error("insufficient_level");
    co_return Status{};
}

asio::awaitable<Result<std::string>> sign_relay_confirmation(RemoteRuntime& runtime, const DeviceRecord& own,
                                                             const PairConfirm& confirmation) {
    auto strong = strong_pairing_signer(runtime, own);
    if (!strong)
        co_return strong.error();
    // The strong key may sit in hardware: the signing runs off the I/O threads.
    auto sig = co_await ct::async::run_blocking(
        [&] { return ct::core::sign_pair_confirm(confirmation, strong->key.alg, *strong->signer); });
    // The outer result tells whether the blocking job ran at all; the inner one, returned below,
    // carries the signature or the signing error.
    if (!sig)
        co_return coded_error("cancelled");
    co_return std::move(*sig);
}

// Can be called again for the same copy: each call seals a new envelope for the peer, under the
// pairing's id and expiry.
asio::awaitable<Result<Envelope>> seal_relay_confirmation(const RelayConfirmCopy& copy,
                                                           const PairConfirm& confirmation) {
    auto sealed = co_await ct::async::run_blocking([&] {
        return enqueue_pair_confirm_envelope(copy.outbound, copy.peer, copy.pairing_id, copy.expires_at, confirmation);
    });
    if (!sealed)
        co_return coded_error("cancelled");
    co_return std::move(*sealed);
}

// The pairing is still the one confirmed: its confirmation is recorded, or the one recorded
// meanwhile is taken when it agrees on `exclude_global`.
Result<RecordedPairConfirmation> record_relay_confirmation(StateGuard& state, const RelayConfirmCopy& copy,
                                                           const RecordedPairConfirmation& mine,
                                                           bool exclude_global) {
    auto& pending = state.maps().pairing.pending;
    if (!pending)
        return coded_error("unknown_token");
    // While the owner was deciding, the pairing may have expired or been replaced by another; the
    // id and the `sas` must both still match the copy.
    if (!pending->relay || pending->relay->pairing_id != copy.pairing_id || !pending->sas ||
        *pending->sas != copy.sas || pending->expires_at < state.runtime().now_unix_secs())
        return coded_error("wrong_pairing");
    // The first recorder wins. Of two calls running at once, the second gets the first one's
    // record back and has to send that one instead of its own.
    if (!pending->recorded_confirmation) {
        pending->recorded_confirmation = mine;
        return mine;
    }
    if (excludes_global(*pending->recorded_confirmation) != exclude_global)
        return coded_error("confirmation_changed");
    return *pending->recorded_confirmation;
}

// This side's mark, then the completion once the other side's is there too.
Result<Json> finish_relay_confirmation(RemoteRuntime& runtime, StateGuard& state, const RelayConfirmCopy& copy,
                                       bool exclude_global) {
    auto& pending = state.maps().pairing.pending;
    if (!pending)
        return coded_error("unknown_token");
    if (!pending->relay || pending->relay->pairing_id != copy.pairing_id)
        return coded_error("wrong_pairing");
    // The flag can only be switched on here: true stays true when a later call passes false. It is
    // set before the expiry check, so it is kept even if that check fails.
    pending->exclude_global = pending->exclude_global || exclude_global;
    if (!pending->sas || *pending->sas != copy.sas || pending->expires_at < runtime.now_unix_secs())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::expired);
    (pending->relay->joining ? pending->peer_confirmed : pending->terminal_confirmed) = true;
    CT_ASSIGN_OR_RETURN(const std::unique_ptr<BoundPairing> pairing, BoundPairing::bind(runtime, state));
    // The mark above is already set when this runs, so it stays set if the completion returns an
    // error.
    CT_TRY(complete_pairing(pairing->runtime(), pairing->slot()));
    return Json::object();
}

}  // namespace

Result<Envelope> enqueue_pair_confirm_envelope(const OutboundContext& outbound, const DeviceRecord& peer,
                                               std::string_view pairing_id, std::int64_t expires_at,
                                               const PairConfirm& confirmation) {
    return seal_for_device(outbound, peer, ct::records::EnvelopeType::parse("pair_confirm"), pairing_id, expires_at,
                           confirmation);
}

asio::awaitable<Result<Json>> confirm_relay_pairing(std::shared_ptr<RemoteRuntime> runtime,
                                                    ct::records::PairConfirmIntent intent) {
    RemoteRuntime& rt = *runtime;
    if (!intent.confirmed)
        co_return coded_error("user_cancelled");
    auto copy =
        co_await with_remote_state(rt, [&](StateGuard& state) { return relay_confirm_copy(state, intent.sas); });
    if (!copy)
        co_return copy.error();
    auto own = ct::records::from_value<DeviceRecord>(rt.own_device());
    if (!own)
        co_return store::state_unavailable();

    const bool reused = copy->recorded.has_value();
    RecordedPairConfirmation mine;
    if (reused) {
        // A recorded confirmation already carries its choice, so a repeat must make the same one:
        // recorded true with a new intent of false ends in "confirmation_changed".
        if (excludes_global(*copy->recorded) != intent.exclude_global)
            co_return coded_error("confirmation_changed");
        mine = *copy->recorded;
    } else {
        // The confirmation names the device that signs it, as the receiving side checks it.
        Json details = Json::object();
        details["exclude_global"] = intent.exclude_global;
        details["device"] = ct::records::to_value(*own);
        PairConfirm confirmation;
        confirmation.sas = intent.sas;
        confirmation.extra_fields = details;
        // Without a strong key here the owner is not asked and the confirmation stays unsigned.
        // That is refused only when this side is joining and the peer has no strong key either; if
        // the peer has one, the call goes on.
        if (!own->ak_s) {
            if (copy->joining && !copy->peer.ak_s)
                co_return coded_error("strong_key_required");
        } else {
            CT_CO_TRY(co_await ask_owner_to_pair(rt, copy->peer, intent.sas));
            // The `sas` and the extra fields are filled in before this point, because the signer
            // is handed the confirmation as it stands.
            CT_CO_ASSIGN_OR_RETURN(confirmation.sig, co_await sign_relay_confirmation(rt, *own, confirmation));
        }
        mine = RecordedPairConfirmation{copy->peer, std::move(confirmation), std::move(details)};
    }
    auto envelope = co_await seal_relay_confirmation(*copy, mine.confirmation);
    if (!envelope)
        co_return envelope.error();
    // Recording comes before any relay call, so a delivery that fails leaves a confirmation the
    // next call can pick up.
    if (!reused) {
        auto used = co_await with_remote_state(rt, [&](StateGuard& state) {
            return record_relay_confirmation(state, *copy, mine, intent.exclude_global);
        });
        if (!used)
            co_return used.error();
        // Another call recorded first. The envelope sealed above holds the losing confirmation, so
        // it is sealed again to match the one sent to v1/pair/finish.
        if (!(used->confirmation == mine.confirmation)) {
            mine = std::move(*used);
            envelope = co_await seal_relay_confirmation(*copy, mine.confirmation);
            if (!envelope)
                co_return envelope.error();
        }
    }

    // Without the identity key the relay's challenge could not be answered for this device.
    if (!rt.identity_key())
        co_return store::state_unavailable();
    // Yields the device id under which both requests below are made.
    auto device_id = co_await relay_call(copy->link, *own, rt.identity_key());
    if (!device_id)
        co_return device_id.error();
    ct::records::SendMessagesRequest delivery;
    delivery.envelopes.push_back(std::move(*envelope));
    auto delivered = co_await relay_call_authenticated<ct::records::AcceptedResponse>(
        copy->link, *device_id, "v1/messages", std::move(delivery));
    if (!delivered)
        co_return delivered.error();
    ct::records::PairFinishRequest finish;
    finish.pairing_id = copy->pairing_id;
    // The same confirmation goes out twice: sealed for the peer in the message above, and here in
    // the clear for the relay.
    finish.confirm = mine.confirmation;
    auto finished = co_await relay_call_authenticated<ct::records::OkResponse>(copy->link, *device_id,
                                                                              "v1/pair/finish", std::move(finish));
    if (!finished)
        co_return finished.error();
    // Reached only once the relay has accepted both requests; an earlier failure leaves this side
    // unmarked and the pairing pending.
    co_return co_await with_remote_state(rt, [&](StateGuard& state) {
        return finish_relay_confirmation(rt, state, *copy, intent.exclude_global);
    });
}

}  // namespace ct::remote
