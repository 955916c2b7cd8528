// The parameter forms, checks and answers of the protocol-credential operations (setupProtocol,
// oauthExchange, oauthDeviceStart, oauthDevicePoll, accessToken, totp). The waiting parts (the
// owner's confirmation, the token requests, the vault's blocking steps) live with the
// dispatcher in dispatch_protocols.*; everything here is plain computation on values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-vault/records.hpp"

namespace ct::protocols {
struct AccessTokenRequest;
struct OAuth2Config;
struct ProtocolResponse;
struct ProtocolSetupRequest;
struct ReadTokenResponse;
struct TotpCodes;
}  // namespace ct::protocols

namespace ct::core {

using base::json::Json;

// A form field of a token or device request: name and value (the value may be a secret).
using GrantField = std::pair<std::string, base::SecretString>;

// The credential kind of setupProtocol's `kind`: one of the six protocol kinds by its exact
// name; "static" and every other text give none.
std::optional<vault::Kind> protocol_kind(std::string_view text);

// "Unknown protocol kind {}" with the text as given.
std::string unknown_protocol_kind_text(std::string_view text);

// The setup request of params `type`, `name`, `config`, `secrets` (JSON null when absent),
// `description`, `type_description` (only JSON strings) and `reuseClientSecret` (only JSON
// true). `overwrite` is what the owner allowed, not the parameter: without a yes nothing may
// be replaced.
protocols::ProtocolSetupRequest setup_protocol_request(const Json& params, vault::Kind kind, bool overwrite);

// ""t/n" does not use the authorization code flow" and "… the device code flow".
std::string not_authorization_code_flow_text(std::string_view type, std::string_view name);
std::string not_device_code_flow_text(std::string_view type, std::string_view name);

// The authorization-code grant: grant_type, then `code` (1-4000), `code_verifier` (1-200) and
// the normalised loopback `redirect_uri`, each checked as it is added; the first failure ends it.
base::Result<std::vector<GrantField>> authorization_code_form(const Json& params);

// The device-code grant: grant_type, then `device_code` (1-2000).
base::Result<std::vector<GrantField>> device_code_form(const Json& params);

// The device authorisation request: client_id, then the scopes joined by spaces when there are
// any. No client secret goes to this endpoint.
std::vector<GrantField> device_authorization_form(const protocols::OAuth2Config& config);

// The answer of a code exchange: account, expires_at, refresh_token (whether this response
// carried one) and scope, from the state of this response alone.
Json token_summary(const protocols::ReadTokenResponse& read);

// The device authorisation answer read from the response, or the provider error naming
// `host` (also for a success without device_code or user_code as texts), or the first check
// that fails: the verification addresses (https only, normalised) and interval and expires_in.
base::Result<Json> device_start_answer(const protocols::ProtocolResponse& response, std::string_view host);

// The status a poll without an access token answers ("pending", "slow_down", "denied",
// "expired"), by the body's `error`; none for any other error or none.
std::optional<std::string_view> device_poll_status(const protocols::ProtocolResponse& response);

// {"status": status}, and for "done" the token summary's members beside it.
Json device_poll_answer(std::string_view status);
Json device_poll_done(const protocols::ReadTokenResponse& read);

// The engine's request from `scopes`, `repositories` (the texts of the arrays), `permissions`
// (raw, when present) and `force` (only JSON true). Never `proxied`: a session is handed no
// token of a credential its owner restricted to proxied calls.
protocols::AccessTokenRequest access_token_request(const Json& params);

// account, code, issuer, next_code (only when there is one), remaining_seconds.
Json totp_answer(const protocols::TotpCodes& codes);

}  // namespace ct::core
