#include "ct-remote/pairing/offer_relay.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/random.hpp"
#include "ct-base/secret.hpp"
#include "ct-core/canonical_signature.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/pairing.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay.hpp"
#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/pairing/ops.hpp"
#include "ct-remote/startup/startup.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::SecretBuffer;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DeviceRecord;

namespace {

// The relay's host as the offer's URI names it: what follows the first "://" up to the next
// one, without trailing "/" characters.
Result<std::string> relay_offer_host(std::string_view url_text) {
    constexpr std::string_view kSeparator = "://";
    const std::size_t begin = url_text.find(kSeparator);
    if (begin == std::string_view::npos)
        return coded_error("invalid_relay_url");
    std::string_view host = url_text.substr(begin + kSeparator.size());
    host = host.substr(0, host.find(kSeparator));
    while (!host.empty() && host.back() == '/')
        host.remove_suffix(1);
    return std::string(host);
}

// The token text's bytes straight into wiping memory; "invalid_encoding".
Result<SecretBuffer> offered_token_bytes(std::string_view token_text) {
    auto decoded = ct::base::base64url_decode(token_text);
    if (!decoded)
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_encoding, "pairing token");
    SecretBuffer bytes{std::span<const std::uint8_t>(*decoded)};
    ct::base::secure_wipe(decoded->data(), decoded->size());
    return bytes;
}

std::string offered_token_hash(const SecretBuffer& token) {
    return ct::base::to_hex(ct::base::crypto::sha256(token.span()));
}

// The two members of the offer this registration reads; the token's text stays inside the
// offer's own (wiping) value.
struct OfferMembers {
    std::int64_t expires_at = 0;
    std::string_view token;
};

Result<OfferMembers> offer_members(const Json& offer) {
    OfferMembers members;
    const Json* expires_at = ct::base::json::find_member(offer, "expires_at");
    const auto exp = expires_at ? json_signed_integer(*expires_at) : std::nullopt;
    if (!exp)
        return coded_error("invalid_pair_expiration");
    members.expires_at = *exp;
    const auto token = ct::base::json::text_member(offer, "token");
    if (!token)
        return coded_error("unknown_token");
    members.token = *token;
    return members;
}

Result<DeviceRecord> offering_device(const RemoteRuntime& runtime) {
    auto own = ct::records::from_value<DeviceRecord>(runtime.own_device());
    if (!own)
        return store::state_unavailable();
    return std::move(*own);
}

// The owner confirms the start at the strong level and the strong key signs the document, which
// is then checked and dropped: it only shows that the owner and the key are here.
asio::awaitable<Status> prove_offer_start(RemoteRuntime& runtime, const DeviceRecord& own, Json document) {
    auto confirmed = co_await runtime.production().confirm_locally("pair_start", JsonBox(document));
    if (!confirmed)
        co_return confirmed.error();
    if (*confirmed != ct::core::ApprovalLevel::strong)
        co_return coded_error("insufficient_level");
    auto strong = strong_pairing_signer(runtime, own);
    if (!strong)
        co_return strong.error();
    // The strong key may sit in hardware: the signing runs off the I/O threads.
    auto proven = co_await ct::async::run_blocking([&]() -> Status {
        CT_ASSIGN_OR_RETURN(const std::string sig,
                            ct::core::sign_canonical_document(document, strong->key.alg, *strong->signer));
        return ct::core::verify_canonical_document(document, sig, ct::records::to_value(strong->key));
    });
    if (!proven)
        co_return coded_error("cancelled");
    co_return std::move(*proven);
}

// A refused start ends the offer it made, audited with the refusal's code; the refusal, or the
// ending's own failure.
asio::awaitable<ct::base::Error> reject_offer_start(RemoteRuntime& runtime, const ct::base::Error& refusal) {
    const std::string code = refusal.code.value_or(std::string(store::kStateUnavailable));
    auto ended = co_await with_remote_state(runtime, [&](StateGuard& state) -> Status {
        CT_ASSIGN_OR_RETURN(const std::unique_ptr<BoundPairing> pairing, BoundPairing::bind(runtime, state));
        return fail_pairing(pairing->runtime(), pairing->slot(), code);
    });
    if (!ended)
        co_return ended.error();
    co_return refusal;
}

// The relay's pairing id goes to the offer this call made, and to no other.
Status record_offer_registration(StateGuard& state, const OfferMembers& offer, const SecretBuffer& token,
                                 const RelayLink& target, std::string pairing_id) {
    auto& pending = state.maps().pairing.pending;
    if (!pending)
        return coded_error("unknown_token");
    if (pending->expires_at != offer.expires_at || pending->token.size() != token.size() ||
        !ct::base::crypto::constant_time_equal(pending->token.span(), token.span()))
        return coded_error("wrong_pairing");
    pending->relay = RelayPairing{std::move(pairing_id), false, target};
    return {};
}

}  // namespace

Result<StrongPairingSigner> strong_pairing_signer(const RemoteRuntime& runtime, const DeviceRecord& own) {
    CT_ASSIGN_OR_RETURN(ct::records::ApprovalKey key,
                        ct::records::device_approval_key(own, ct::records::ApprovalLevel::strong));
    RemoteSigner* const signer = runtime.strong_signer();
    if (signer == nullptr)
        return coded_error("key_unavailable");
    return StrongPairingSigner{std::move(key), signer};
}

asio::awaitable<Result<Json>> register_pair_offer_at_relay(std::shared_ptr<RemoteRuntime> runtime, RelayLink target,
                                                           RelayPullOptions task_options) {
    RemoteRuntime& rt = *runtime;
    auto host = relay_offer_host(target.url_text());
    if (!host)
        co_return host.error();
    auto offer = co_await with_remote_state(rt, [&](StateGuard& state) -> Result<Json> {
        CT_ASSIGN_OR_RETURN(const std::unique_ptr<BoundPairing> pairing, BoundPairing::bind(rt, state));
        return create_pair_offer(pairing->runtime(), pairing->slot(), "https://" + *host);
    });
    if (!offer)
        co_return offer.error();
    auto members = offer_members(*offer);
    if (!members)
        co_return members.error();
    auto own = offering_device(rt);
    if (!own)
        co_return own.error();

    if (own->ak_s) {
        auto token = offered_token_bytes(members->token);
        if (!token)
            co_return token.error();
        Json document = Json::object();
        document["action"] = "pair_start";
        document["device_id"] = ct::base::json::text(own->device_id);
        document["token_hash"] = ct::base::json::text(offered_token_hash(*token));
        document["exp"] = members->expires_at;
        if (const Status proven = co_await prove_offer_start(rt, *own, std::move(document)); !proven)
            co_return co_await reject_offer_start(rt, proven.error());
    }

    // Without the identity key the relay's challenge could not be answered for this device.
    if (!rt.identity_key())
        co_return store::state_unavailable();
    auto device_id = co_await relay_call(target, *own, rt.identity_key());
    if (!device_id)
        co_return device_id.error();

    auto token = offered_token_bytes(members->token);
    if (!token)
        co_return token.error();
    ct::records::PairStartRequest body;
    body.token_hash = offered_token_hash(*token);
    body.initiator = *own;
    body.exp = members->expires_at;
    auto started = co_await relay_call_authenticated<ct::records::PairStartResponse>(target, *device_id,
                                                                                    "v1/pair/start", std::move(body));
    if (!started)
        co_return started.error();

    auto recorded = co_await with_remote_state(rt, [&](StateGuard& state) {
        return record_offer_registration(state, *members, *token, target, std::move(started->pairing_id));
    });
    if (!recorded)
        co_return recorded.error();
    co_await spawn_relay_task(runtime, std::move(target), std::move(task_options));
    co_return std::move(*offer);
}

}  // namespace ct::remote
