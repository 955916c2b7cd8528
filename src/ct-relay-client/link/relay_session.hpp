// One relay session: the device proves itself with a challenge the helper signs (the identity
// key never leaves the helper), the relay hands out a session token, the presence WebSocket is
// opened with it, and the presence loop runs until the token is about to run out or something
// fails. The connect loop runs one session after another, each authenticating afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-async/shutdown_signal.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/link/link_context.hpp"
#include "ct-relay-client/link/presence.hpp"
#include "ct-relay-client/records/wire.hpp"

namespace ct::relay_client {

// The longest a session lives, and how long before its token's expiry it ends.
inline constexpr std::int64_t kSessionLifetimeCap = 86'400;
inline constexpr std::int64_t kSessionExpiryMargin = 60;

// identity_key_unavailable unless the helper's identity is a public P-256 key (kty "EC", crv
// "P-256", no private `d`, `x` and `y` unpadded base64url of 32 bytes each) of the bound
// device and account, byte for byte.
RelayStatus check_relay_identity(const RelayIdentityResult& identity, const RelayApi& api);

// "v1/presence" under the relay's base URL, its scheme "wss" for https and "ws" for the
// others; invalid_relay_configuration when that is no URL.
RelayResult<std::string> presence_url(std::string_view base_url);

// The session's lifetime for a token expiring at `exp` (UNIX seconds) seen at `now` (0 before
// 1970): exp − now (saturating) less 60 s, 0 when that is not positive, at most one day.
std::chrono::seconds session_lifetime(std::int64_t exp, std::int64_t now);

// The spool drain as a branch of the session, sending with the session's token once its
// initial pull is delivered.
boost::asio::awaitable<RelayStatus> spool_drain_branch(PresenceSession& session);

// The session until it ends: success when its lifetime ran out or shutdown ended it, else the
// first failure's code. Sets `connected_at` (monotonic) and the link status to connected once
// the presence socket is open; the socket is closed when the session ends.
boost::asio::awaitable<RelayStatus> run_session(const LinkContext& context, ct::async::ShutdownObserver shutdown,
                                                std::optional<std::chrono::steady_clock::time_point>& connected_at,
                                                SpoolDrainBranch drain = spool_drain_branch);

}  // namespace ct::relay_client
