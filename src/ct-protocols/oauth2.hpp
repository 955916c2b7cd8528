// Credentials of kind oauth2: the setup check, the client authentication that every token
// request carries, the loopback rule for redirect addresses, the stored credential's reader
// and the small URL and name helpers the token code and the gateway share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/clock.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/json_box.hpp"
#include "ct-protocols/blocking_step.hpp"
#include "ct-protocols/env.hpp"
#include "ct-protocols/http.hpp"
#include "ct-protocols/records.hpp"
#include "ct-protocols/token_store.hpp"
#include "ct-vault/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::protocols {

// The config and secrets objects of a setup request (anything but an object reads as if every
// member were absent) turned into an OAuth2Config and {client_secret} when one was given.
ct::base::Result<CheckedCredential<OAuth2Config>> validate_oauth2_credential(const Json& config,
                                                                            const Json& secrets);

using SecretField = std::pair<std::string, ct::base::SecretString>;

// The fields as name/value views (for forms and headers); the owners must outlive them.
std::vector<std::pair<std::string_view, std::string_view>> secret_field_views(const std::vector<SecretField>& fields);

// The client authentication of a token request, by token_auth_method: form fields to append
// after the grant's own, and request headers.
struct ClientAuth {
    std::vector<SecretField> form;
    std::vector<SecretField> headers;
};
ClientAuth oauth2_client_auth(const OAuth2Config& config, const SecretMap& secrets);

// A POST of the grant fields followed by the client authentication's fields to the token
// endpoint, with the authentication's headers. Arguments are borrowed until it completes.
boost::asio::awaitable<ct::base::Result<ProtocolResponse>> request_token(const ProtocolEnv& env,
                                                                         const std::vector<SecretField>& fields,
                                                                         const OAuth2Config& config,
                                                                         const SecretMap& secrets);

// A success: status 200 to 299 and a body object whose access_token is a JSON string.
bool has_access_token(const ProtocolResponse& response);

// A redirect address of a browser login (nullptr counts as null): http on 127.0.0.1,
// localhost or [::1], without user name, password, fragment or port 0. Gives the URL's
// serialisation.
ct::base::Result<std::string> check_loopback_redirect_uri(const Json* value);

struct LoadedOAuth2Credential {
    ct::vault::CredentialRecord record;  // as read; its generation guards later writes
    OAuth2Config config;
    SecretMap secrets;
    OAuth2State state;
};
// Reads a stored oauth2 credential; its state, when absent or unreadable, is the empty state.
ct::base::Result<LoadedOAuth2Credential> load_oauth2_credential(const ct::vault::Vault& vault, std::string_view type,
                                                                std::string_view name);

// What a token endpoint answered, ready to be stored.
struct ParsedTokenResponse {
    std::optional<std::int64_t> expires_at;  // Unix milliseconds
    ct::base::SecretString access_token;
    std::string token_type;
    std::optional<std::string> scope;
    std::optional<std::string> account;
    std::optional<ct::base::SecretString> refresh_token;
    bool new_authorization = false;  // a code exchange or device poll, not a refresh
};

// The state of one stored response (no merge with what was stored before) and whether it
// brought a refresh token.
struct ReadTokenResponse {
    OAuth2State state;
    bool refresh_token_received = false;
};

// The expiry of a token whose response says `expires_in` (null pointer: absent, then
// `default_seconds` stands in, or no expiry): a finite JSON number above 0, or a text of 1 to
// 20 ASCII digits read as that number, whose end lies no later than the year 9999, else
// "Token response expires_in is invalid or outside the supported range".
ct::base::Result<std::optional<std::int64_t>> expires_at_from_expires_in(
    const ct::base::Clock& clock, const Json* expires_in, std::optional<std::int64_t> default_seconds);

// The payload object of a JWT, unverified: strict unpadded Base64url between the first and
// second "."; none for anything else.
std::optional<Json> id_token_claims(std::string_view id_token);

// Stores a token response under the write protocol of token_store. A new authorisation starts
// from an empty state and drops the stored refresh token; a refresh keeps scope, account and
// authorized_at unless the response brings new ones. needs_reauth becomes false.
ct::base::Status store_oauth2_tokens(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                     const TokenWriteTarget& target, const ParsedTokenResponse& parsed);

// Reads a successful token response ("Token response is missing access_token" when it has no
// text access_token) and stores it; the tokens are not kept when the write fails.
ct::base::Result<ReadTokenResponse> parse_token_response(const ct::vault::Vault& vault, const ct::base::Clock& clock,
                                                         const TokenWriteTarget& target,
                                                         const ProtocolResponse& response, bool new_authorization);

// The oauth2 answer of the engine: access_token, token_type ("Bearer" when the state has
// none), expires_at, scope and account, each null when absent.
ct::base::json::JsonBox oauth2_token_answer(const OAuth2State& state);

// The engine's oauth2 flow: the stored token while more than a minute of it remains (unless
// `force`), else a client-credentials or refresh-token grant whose answer is written back. A
// refresh token the endpoint refuses as invalid_grant marks the credential for a new login.
// The read and the write-backs run through `blocking`.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> oauth2_access_token(const ProtocolEnv& env,
                                                                                     const ct::vault::Vault& vault,
                                                                                     const std::string& type,
                                                                                     const std::string& name,
                                                                                     bool force,
                                                                                     const BlockingStep& blocking);

// The host of a URL in the parser's normal form; "" when the text is no URL or has no host.
std::string url_host(std::string_view url);

// Whether a token URL is one of Microsoft's public sign-in endpoints (a case-sensitive prefix
// test on "https://login.microsoftonline.com/").
bool is_microsoft_token_endpoint(std::string_view token_url);

// Whether the map has the key, compared byte for byte.
template <typename Map>
bool name_set_contains(const Map& map, std::string_view name) {
    return map.find(std::string(name)) != map.end();
}

}  // namespace ct::protocols
