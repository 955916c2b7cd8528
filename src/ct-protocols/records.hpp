// The records that protocol credentials keep in their `config` and `state`, and the hint record
// of the template catalogue. Each reads from its object form (keys in any order, unknown keys
// ignored, a key given twice refused when the parsed document is at hand) or its array form
// (one value per field in declaration order, null for an absent optional field), with strict
// types; each writes a JSON object whose keys the sorted object type lists in byte order.
// Reading refusals carry the reader's own text, which no caller shows: callers answer with
// their "… configuration is corrupted" messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::protocols {

using TextMap = std::map<std::string, std::string>;
using SecretMap = std::map<std::string, ct::base::SecretString>;

// What a kind's setup check gives: the configuration record and the secret fields to store.
template <typename Config>
struct CheckedCredential {
    Config config;
    SecretMap secrets;
};

struct OAuth2Config {
    std::string provider;
    std::string flow;
    std::string client_id;
    std::string token_url;
    std::optional<std::string> authorization_url;
    std::optional<std::string> device_authorization_url;
    std::vector<std::string> scopes;
    TextMap extra_auth_params;
    std::string token_auth_method;
    std::optional<std::string> redirect_uri;
};

// Every field optional; an absent one is left out when written.
struct OAuth2State {
    std::optional<ct::base::SecretString> access_token;
    std::optional<std::string> token_type;
    std::optional<std::int64_t> expires_at;  // Unix milliseconds
    std::optional<std::string> scope;
    std::optional<std::string> account;
    std::optional<std::string> authorized_at;
    std::optional<bool> needs_reauth;
};

struct SaConfig {
    std::string client_email;
    std::optional<std::string> project_id;
    std::string token_uri;
    std::vector<std::string> scopes;
    std::optional<std::string> subject;
};

// One entry of a service account's "tokens" state.
struct SaCachedToken {
    ct::base::SecretString access_token;
    std::int64_t expires_at = 0;  // Unix milliseconds
};

struct GitHubAppConfig {
    std::string app_id;
    std::optional<std::string> installation_id;
    std::string api_base_url;
};

// A GitHub App's "token" state.
struct GitHubCachedToken {
    ct::base::SecretString token;
    std::int64_t expires_at = 0;  // Unix milliseconds
    std::optional<ct::base::json::JsonBox> permissions;
    std::optional<ct::base::json::JsonBox> repository_selection;
};

struct JwtConfig {
    std::string algorithm;
    std::optional<std::string> issuer;
    std::optional<std::string> subject;
    std::optional<ct::base::json::JsonBox> audience;
    std::optional<std::string> key_id;
    std::int64_t lifetime_seconds = 0;
    ct::base::json::JsonBox claims;  // an object
    ct::base::json::JsonBox header;  // an object
};

struct TotpConfig {
    std::optional<std::string> issuer;
    std::optional<std::string> account;
    std::uint32_t digits = 0;
    std::uint64_t period = 0;  // seconds
    std::string algorithm;
};

struct MfaTotpRef {
    std::string type;
    std::string name;
};

struct AwsConfig {
    std::string access_key_id;
    std::string region;
    std::optional<std::string> role_arn;
    std::optional<std::string> external_id;
    std::string role_session_name;
    std::int64_t duration_seconds = 0;
    std::optional<std::string> mfa_serial;
    std::optional<MfaTotpRef> mfa_totp;
};

// An aws credential's "session" state.
struct SessionCreds {
    std::string access_key_id;
    ct::base::SecretString secret_access_key;
    ct::base::SecretString session_token;
    std::int64_t expiration = 0;  // Unix milliseconds
};

struct TemplateTimeout {
    std::optional<std::uint64_t> client_timeout_hint_s;
};

// Readers. `doc`, when given, is the parsed document that holds `value`; a key repeated in a
// record object is then refused.
using ct::base::json::Document;
using ct::base::json::Json;
ct::base::Result<OAuth2Config> read_oauth2_config(const Json& value, const Document* doc = nullptr);
ct::base::Result<OAuth2State> read_oauth2_state(const Json& value, const Document* doc = nullptr);
ct::base::Result<SaConfig> read_sa_config(const Json& value, const Document* doc = nullptr);
ct::base::Result<SaCachedToken> read_sa_cached_token(const Json& value, const Document* doc = nullptr);
ct::base::Result<GitHubAppConfig> read_github_app_config(const Json& value, const Document* doc = nullptr);
ct::base::Result<GitHubCachedToken> read_github_cached_token(const Json& value, const Document* doc = nullptr);
ct::base::Result<JwtConfig> read_jwt_config(const Json& value, const Document* doc = nullptr);
ct::base::Result<TotpConfig> read_totp_config(const Json& value, const Document* doc = nullptr);
ct::base::Result<MfaTotpRef> read_mfa_totp_ref(const Json& value, const Document* doc = nullptr);
ct::base::Result<AwsConfig> read_aws_config(const Json& value, const Document* doc = nullptr);
ct::base::Result<SessionCreds> read_session_creds(const Json& value, const Document* doc = nullptr);
ct::base::Result<TemplateTimeout> read_template_timeout(const Json& value, const Document* doc = nullptr);
// From JSON text (the hints data): parsed strictly, repeated keys refused.
ct::base::Result<TemplateTimeout> read_template_timeout_text(std::string_view text);
// A "tokens" value: an object mapping a scope-set key to a cached token.
ct::base::Result<std::map<std::string, SaCachedToken>> read_sa_token_map(const Json& value,
                                                                         const Document* doc = nullptr);

// Writers: a JSON object with absent optional fields left out.
ct::base::json::JsonBox to_json(const OAuth2Config& record);
ct::base::json::JsonBox to_json(const OAuth2State& record);
ct::base::json::JsonBox to_json(const SaConfig& record);
ct::base::json::JsonBox to_json(const SaCachedToken& record);
ct::base::json::JsonBox to_json(const GitHubAppConfig& record);
ct::base::json::JsonBox to_json(const GitHubCachedToken& record);
ct::base::json::JsonBox to_json(const JwtConfig& record);
ct::base::json::JsonBox to_json(const TotpConfig& record);
ct::base::json::JsonBox to_json(const MfaTotpRef& record);
ct::base::json::JsonBox to_json(const AwsConfig& record);
ct::base::json::JsonBox to_json(const SessionCreds& record);
ct::base::json::JsonBox to_json(const TemplateTimeout& record);
ct::base::json::JsonBox sa_token_map_to_json(const std::map<std::string, SaCachedToken>& tokens);

// The lenient state readers. `state` is the credential's state (null when it has none).
// An oauth2 state that is absent or does not read is the empty state.
OAuth2State read_oauth2_state_leniently(const Json* state);
// The "tokens" member of a service account's state; a value that does not read is no cache.
std::map<std::string, SaCachedToken> read_sa_tokens_leniently(const Json* state);
// The "token" member of a GitHub App's state; a value that does not read is no cache.
std::optional<GitHubCachedToken> read_github_token_leniently(const Json* state);

}  // namespace ct::protocols
