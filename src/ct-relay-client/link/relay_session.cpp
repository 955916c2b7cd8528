#include "ct-relay-client/link/relay_session.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/json.hpp"
#include "ct-net/url.hpp"
#include "ct-relay-client/link/relay_http.hpp"
#include "ct-relay-client/link/spool_drain.hpp"
#include "ct-relay-client/records/link_bodies.hpp"
#include "ct-relay-client/transport/ws_session.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using ct::async::ShutdownObserver;

namespace {

constexpr std::size_t kIdentityCoordinateSize = 32;

bool is_coordinate(const ct::base::json::Json& jwk, std::string_view name) {
    const auto text = ct::base::json::text_member(jwk, name);
    if (!text)
        return false;
    const auto bytes = ct::base::base64url_decode(*text);
    return bytes && bytes->size() == kIdentityCoordinateSize;
}

// One unauthenticated exchange of the sign-in, its answer read and accepted at the clock's now.
template <class Answer>
asio::awaitable<RelayResult<Answer>> sign_in_exchange(const LinkContext& context, std::string_view path,
                                                      std::string body, RelayResult<Answer> (*read)(std::string_view),
                                                      RelayStatus (*accept)(const Answer&, std::int64_t)) {
    const RelayApi& api = *context.api;
    auto url = relay_path_url(api.base_url, path);
    if (!url)
        co_return std::move(url).error();
    // Arguments are named before the await: g++ 12 mishandles braced temporaries inside one.
    RelayJsonRequest request{"POST", std::move(*url), nullptr, std::move(body), kLinkBodyLimit};
    auto text = co_await relay_json_request(api, std::move(request), *context.clock);
    if (!text)
        co_return std::move(text).error();
    auto answer = read(*text);
    if (!answer)
        co_return std::move(answer).error();
    if (auto accepted = accept(*answer, ct::base::unix_now_secs(*context.clock)); !accepted)
        co_return std::move(accepted).error();
    co_return answer;
}

asio::awaitable<RelayResult<std::string>> sign_challenge(const LinkContext& context, const Challenge& challenge) {
    const SignIdentityParams params{challenge.challenge};
    auto signed_by_helper = co_await context.helper.sign_identity(params);
    if (!signed_by_helper)
        co_return RelayClientErrorCode::identity_key_unavailable;
    // The signature is the relay's to judge; only its form is checked here.
    if (signed_by_helper->sig_b64.empty() || !ct::base::base64url_decode(signed_by_helper->sig_b64))
        co_return RelayClientErrorCode::helper_protocol_error;
    co_return std::move(signed_by_helper->sig_b64);
}

asio::awaitable<RelayResult<std::unique_ptr<WsSession>>> open_presence(const LinkContext& context,
                                                                       const ct::base::SecretString& token) {
    auto url = presence_url(context.api->base_url);
    if (!url)
        co_return std::move(url).error();
    auto authorization = device_authorization(token.view());
    if (!authorization)
        co_return std::move(authorization).error();
    WsConnectRequest request{std::move(*url), std::move(*authorization), context.settings.presence_connect};
    auto connected = co_await ws_connect(std::move(request), context.api->limits);
    if (!connected)
        co_return std::move(connected).error();
    if (auto* refused = std::get_if<WsUpgradeRefused>(&*connected)) {
        const auto wait = retry_after_delay(refused->retry_after, ct::base::unix_now_secs(*context.clock));
        co_return RelayClientError::relay_http(refused->status, wait.value_or(std::chrono::seconds(0)));
    }
    if (std::holds_alternative<WsWrongSubprotocol>(*connected))
        co_return RelayClientErrorCode::relay_protocol_error;
    co_return std::move(std::get<std::unique_ptr<WsSession>>(*connected));
}

}  // namespace

RelayStatus check_relay_identity(const RelayIdentityResult& identity, const RelayApi& api) {
    const auto& jwk = identity.dk_pub;
    const bool public_p256 = ct::base::json::text_member(jwk, "kty") == "EC" &&
                             ct::base::json::text_member(jwk, "crv") == "P-256" &&
                             ct::base::json::find_member(jwk, "d") == nullptr && is_coordinate(jwk, "x") &&
                             is_coordinate(jwk, "y");
    if (!public_p256 || identity.device_id != api.device_id || identity.account_id != api.account_id)
        return RelayClientErrorCode::identity_key_unavailable;
    return {};
}

RelayResult<std::string> presence_url(std::string_view base_url) {
    auto joined = ct::net::parse_url(std::string(base_url) + "v1/presence");
    if (!joined)
        return RelayClientErrorCode::invalid_relay_configuration;
    // Only a special scheme may become another special one.
    const std::string& scheme = joined->scheme;
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss" && scheme != "ftp")
        return RelayClientErrorCode::invalid_relay_configuration;
    const bool was_default_port = !joined->port;
    joined->scheme = scheme == "https" ? "wss" : "ws";
    if (!was_default_port && *joined->port == (joined->scheme == "wss" ? 443 : 80))
        joined->port.reset();
    return ct::net::serialize_url(*joined);
}

std::chrono::seconds session_lifetime(std::int64_t exp, std::int64_t now) {
    std::int64_t left = 0;
    if (__builtin_sub_overflow(exp, now, &left))
        left = exp < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (left <= kSessionExpiryMargin)
        return std::chrono::seconds(0);
    return std::chrono::seconds(std::min(left - kSessionExpiryMargin, kSessionLifetimeCap));
}

asio::awaitable<RelayStatus> spool_drain_branch(PresenceSession& session) {
    // Named before the await: g++ 12 destroys a braced temporary inside one twice.
    DrainSession drained{session.initial_pull_done.observer(), &session.token};
    co_return co_await spool_drain(session.context, std::move(drained), session.shutdown);
}

asio::awaitable<RelayStatus> run_session(const LinkContext& context, ShutdownObserver shutdown,
                                         std::optional<std::chrono::steady_clock::time_point>& connected_at,
                                         SpoolDrainBranch drain) {
    auto identity = co_await context.helper.relay_identity();
    if (!identity)
        co_return RelayClientErrorCode::identity_key_unavailable;
    if (auto checked = check_relay_identity(*identity, *context.api); !checked)
        co_return checked;

    std::string challenge_request = link_challenge_body(context.api->device_id);
    auto challenge = co_await sign_in_exchange<Challenge>(context, "v1/auth/challenge", std::move(challenge_request),
                                                          &read_challenge, &accept_challenge);
    if (!challenge)
        co_return std::move(challenge).error();
    auto sig = co_await sign_challenge(context, *challenge);
    if (!sig)
        co_return std::move(sig).error();
    std::string verify_request = link_verify_body(challenge->challenge, context.api->device_id, *sig);
    auto session = co_await sign_in_exchange<Verify>(context, "v1/auth/verify", std::move(verify_request), &read_verify,
                                                     &accept_verify);
    if (!session)
        co_return std::move(session).error();

    auto socket = co_await open_presence(context, session->session_token);
    if (!socket)
        co_return std::move(socket).error();
    connected_at = context.monotonic();
    context.status->set(true);

    InboundChannel inbound(co_await asio::this_coro::executor, kInboundBacklog);
    ct::async::ShutdownFlag initial_pull_done;
    PresenceSession presence{context,
                             std::move(shutdown),
                             **socket,
                             session->session_token,
                             inbound,
                             initial_pull_done,
                             session_lifetime(session->exp, ct::base::unix_now_secs(*context.clock))};
    co_return co_await presence_loop(presence, drain);
}

}  // namespace ct::relay_client
