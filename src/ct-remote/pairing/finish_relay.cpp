/*
 * Finishes a join on this device once the relay has returned the offering device's record. Checks
 * that need no network run first; then it authenticates at the relay, seals the accept, records
 * the pending pairing, delivers the accept and starts the relay task. The state is entered twice
 * for short steps, to read what sealing needs and to fill the pairing slot, and is not held during
 * the sealing. The token must serve the code and the sealing before it moves into the slot. A
 * return before the recording step leaves the slot as it was.
 */
#include "ct-remote/pairing/finish_relay.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/envelope.hpp"
#include "ct-records/pairing.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay_bodies.hpp"
#include "ct-remote/grants/grant_issue.hpp"
#include "ct-remote/envelopes/outbound_envelopes.hpp"
#include "ct-remote/pairing/sas.hpp"
#include "ct-remote/startup/startup.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::json::Json;
using ct::records::DeviceRecord;
using ct::records::Envelope;

namespace {

// The offering device belongs to this helper's account and is another device.
ct::base::Status check_offering_account(const RemoteRuntime& runtime, const ct::records::PairCompleteResponse& response,
                                        const DeviceRecord& own) {
    // An answer without an account id counts as a wrong account. The device id test stops this
    // device from pairing with itself when it is handed its own offer.
    if (!response.account_id || *response.account_id != runtime.account_id() ||
        response.initiator.device_id == own.device_id)
        return coded_error("wrong_account");
    return {};
}

// The offer's expiry as the relay reported it, accepted only within (now, now + 600]; the clock
// is read once for each bound.
Result<std::int64_t> accepted_pairing_expiry(const RemoteRuntime& runtime,
                                             const ct::records::PairCompleteResponse& response) {
    // `expires_at` is not a typed member of the response, so it is looked up among the extra
    // fields; an absent value and a non-integer one end the same way.
    const Json* member = ct::base::json::find_member(response.extra_fields, "expires_at");
    const auto expires_at = member ? json_signed_integer(*member) : std::nullopt;
    if (!expires_at)
        return coded_error("invalid_remote_response");
    if (*expires_at <= runtime.now_unix_secs())
        return ct::base::protocol_error(ct::base::RemoteProtocolError::expired);
    const std::int64_t now = runtime.now_unix_secs();
    // Adding 600 to a clock near the top of the range would overflow, which is undefined for
    // signed integers, so the limit stops at the maximum. With now at 1000 the limit is 1600: 1001
    // and 1600 pass, 1000 and 1601 count as expired.
    const std::int64_t limit = now > std::numeric_limits<std::int64_t>::max() - kRelayPairingWindowSecs
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : now + kRelayPairingWindowSecs;
    if (*expires_at > limit)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::expired);
    return *expires_at;
}

// What the sealing takes from the locked store: the grants for all peers still in force, and
// this device's sealing context.
struct AcceptInputs {
    std::uint64_t global_grants = 0;
    OutboundContext outbound;
};

Result<AcceptInputs> accept_inputs(StateGuard& state, std::int64_t now) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::uint64_t count, count_active_global_grants(sqlite->db(), now));
    return AcceptInputs{count, sqlite->outbound()};
}

// The accept for the offering device, sealed to it; the token's text is zeroed once sealed.
Result<Envelope> seal_pair_accept(const AcceptInputs& inputs, const DeviceRecord& initiator, const DeviceRecord& own,
                                  const SecretBuffer& token, std::string_view pairing_id, std::int64_t expires_at) {
    ct::records::PairCompleteRequest accept;
    accept.token = ct::base::base64url_encode(token.span());
    accept.joiner = own;
    accept.extra_fields["global_grants"] = inputs.global_grants;
    auto sealed = seal_for_device(inputs.outbound, initiator, ct::records::EnvelopeType::parse("pair_accept"),
                                  pairing_id, expires_at, accept);
    // Runs before the result is looked at, so the encoded token is cleared after a failed sealing
    // too.
    ct::base::secure_wipe(accept.token.data(), accept.token.size());
    return sealed;
}

}  // namespace

asio::awaitable<Result<Json>> finish_pairing_with_relay(std::shared_ptr<RemoteRuntime> runtime, RelayLink target,
                                                        SecretBuffer token, ct::records::PairCompleteResponse response,
                                                        RelayPullOptions task_options) {
    RemoteRuntime& rt = *runtime;
    // A reference into `response`, which therefore must stay unmoved until the pairing is
    // recorded.
    const DeviceRecord& initiator = response.initiator;
    if (auto keys = ct::records::check_device_approval_keys(initiator); !keys)
        co_return keys.error();
    auto own = ct::records::from_value<DeviceRecord>(rt.own_device());
    if (!own)
        co_return store::state_unavailable();
    if (auto account = check_offering_account(rt, response, *own); !account)
        co_return account.error();
    // Both device records go into the code along with the token. It is worked out before this
    // function's first relay call, so a failure here sends nothing.
    auto sas = compute_pairing_sas(token.span(), initiator, *own);
    if (!sas)
        co_return sas.error();
    auto expires_at = accepted_pairing_expiry(rt, response);
    if (!expires_at)
        co_return expires_at.error();

    // Without the identity key the relay's challenge could not be answered for this device.
    if (!rt.identity_key())
        co_return store::state_unavailable();
    // The returned id is the one the delivery below is made under.
    auto device_id = co_await relay_call(target, *own, rt.identity_key());
    if (!device_id)
        co_return device_id.error();

    const std::int64_t now = rt.now_unix_secs();
    auto inputs = co_await with_remote_state(rt, [&](StateGuard& state) { return accept_inputs(state, now); });
    if (!inputs)
        co_return inputs.error();
    // The identity key may sit in hardware: the sealing runs off the I/O threads.
    auto sealed = co_await ct::async::run_blocking(
        [&] { return seal_pair_accept(*inputs, initiator, *own, token, response.pairing_id, *expires_at); });
    // There are two layers of failure: the outer one means the lane gave no result, the inner one
    // that the sealing itself failed.
    if (!sealed)
        co_return coded_error("cancelled");
    if (!*sealed)
        co_return sealed->error();

    auto recorded = co_await with_remote_state(rt, [&](StateGuard& state) -> ct::base::Status {
        // An earlier pairing and its outcome are cleared first, so the new one does not mix with
        // what they left.
        PairingSlot& slot = state.maps().pairing;
        slot.last_outcome = nullptr;
        slot.drop();
        PendingPairing& pending = slot.pending.emplace();
        // The token leaves this coroutine here; the code and the link are copied because the
        // reply, the delivery and the relay task still use them.
        pending.token = std::move(token);
        pending.candidate = initiator;
        pending.sas = *sas;
        pending.relay = RelayPairing{response.pairing_id, true, target};
        pending.expires_at = *expires_at;
        return {};
    });
    if (!recorded)
        co_return recorded.error();

    ct::records::SendMessagesRequest delivery;
    delivery.envelopes.push_back(std::move(**sealed));
    auto delivered = co_await relay_call_authenticated<ct::records::AcceptedResponse>(target, *device_id, "v1/messages",
                                                                                     std::move(delivery));
    if (!delivered)
        co_return delivered.error();
    // Reached only after a successful delivery; the link is moved because nothing later needs it.
    co_await spawn_relay_task(runtime, std::move(target), std::move(task_options));

    ct::records::PairingReply reply;
    reply.sas = std::move(*sas);
    reply.extra_fields["expires_at"] = *expires_at;
    reply.extra_fields["state"] = "waiting";
    co_return ct::records::to_value(reply);
}

}  // namespace ct::remote
