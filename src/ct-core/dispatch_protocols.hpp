// The protocol-credential operations of the dispatcher: setup, the OAuth logins, access tokens,
// TOTP codes and AWS credentials. Each reads its parameters (protocol_ops.*, aws_ops.*), runs
// the vault steps through the session's blocking step and the requests through the protocol
// client, and starts no further step once its session has let go of it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-core/dispatch.hpp"
#include "ct-protocols/blocking_step.hpp"

namespace ct::core {

// setupProtocol: the owner's consent to an overwrite first, then the kind, then the checked write.
boost::asio::awaitable<DispatchResult> run_setup_protocol(DispatchContext& context, const base::json::Json& params);

// oauthExchange: the authorization-code grant; the token response is stored.
boost::asio::awaitable<DispatchResult> run_oauth_exchange(DispatchContext& context, const base::json::Json& params);

// oauthDeviceStart: the device authorisation request; nothing is stored.
boost::asio::awaitable<DispatchResult> run_oauth_device_start(DispatchContext& context,
                                                              const base::json::Json& params);

// oauthDevicePoll: one device-token request, answered with its status.
boost::asio::awaitable<DispatchResult> run_oauth_device_poll(DispatchContext& context,
                                                             const base::json::Json& params);

// accessToken: the token engine's answer, unchanged.
boost::asio::awaitable<DispatchResult> run_access_token(DispatchContext& context, const base::json::Json& params);

// totp: the current code (and the next one near the end of a period).
boost::asio::awaitable<DispatchResult> run_totp(DispatchContext& context, const base::json::Json& params);

// aws: temporary credentials from STS, or the stored session while it stays valid.
boost::asio::awaitable<DispatchResult> run_aws(DispatchContext& context, const base::json::Json& params);

// Whether the session has let go of this dispatch, asked before and after each wait.
boost::asio::awaitable<bool> abandoned_now(const DispatchContext& context);

// The protocol environment of the session, or "Internal error: no HTTPS settings".
base::Result<const protocols::ProtocolEnv*> protocol_env(const DispatchContext& context);

}  // namespace ct::core
