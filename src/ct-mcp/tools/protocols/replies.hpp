// The helper answers the protocol tools read. Three of them are handed to the agent whole:
// their named members and, in a sorted map, every other member of the answer; they are read
// from an object only. The four plain ones feed a setup's confirmation or the OAuth login and
// are read from an object (other members skipped) or from an array of their members in order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"

namespace ct::mcp {

// The answer of `totp` to credential_totp_code.
struct TotpCodeReply {
    ct::base::SecretString code;
    std::optional<ct::base::SecretString> next_code;
    ct::base::json::JsonBox extra;  // an object: the other members by name
};

// The answer of `accessToken` to credential_access_token.
struct AccessTokenReply {
    ct::base::SecretString access_token;
    std::optional<std::string> account;
    ct::base::json::JsonBox extra;
};

// The answer of `aws` to credential_aws_credentials.
struct AwsCredentialsReply {
    ct::base::SecretString access_key_id;
    ct::base::SecretString secret_access_key;
    ct::base::SecretString session_token;
    ct::base::json::JsonBox extra;
};

// The answer of `aws` to the AWS setup's check: only when the temporary credentials end.
struct AwsExpirationReply {
    std::string expiration;
};

// The answer of `totp` to the TOTP setup's check.
struct TotpCheckReply {
    ct::base::SecretString code;
    std::int64_t remaining_seconds = 0;
};

// The answer of `accessToken` to the service-account setup's check.
struct TokenCheckReply {
    std::optional<std::string> account;
};

// The answer of `info` to the OAuth login.
struct CredentialInfo {
    std::string type;
    std::string name;
    std::string kind;
    std::optional<ct::base::json::JsonBox> config;  // an object
};

// The public view of an oauth2 credential's client configuration, as the helper keeps it.
struct OAuthConfigView {
    std::string provider;
    std::string flow;
    std::string client_id;
    std::string token_url;
    std::optional<std::string> authorization_url;
    std::optional<std::string> device_authorization_url;
    std::vector<std::string> scopes;                       // absent: empty
    std::map<std::string, std::string> extra_auth_params;  // absent: empty
    std::string token_auth_method;
    std::optional<std::string> redirect_uri;
};

// What the OAuth login reads of an `info` answer: the stored configuration only.
struct InfoWrap {
    OAuthConfigView config;
};

// The answer of `oauthDeviceStart`: the provider's device-authorization reply. Negative times
// pass the reader; the login decides what they mean.
struct DeviceStart {
    std::string device_code;
    std::string user_code;
    std::optional<std::string> verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::int64_t interval = 0;    // seconds
    std::int64_t expires_in = 0;  // seconds
};

ct::base::Result<OAuthConfigView> read_oauth_config_view(const ct::base::json::Json& value);
ct::base::Result<InfoWrap> read_info_wrap(const ct::base::json::Json& value);
ct::base::Result<DeviceStart> read_device_start(const ct::base::json::Json& value);

ct::base::Result<TotpCodeReply> read_totp_code_reply(const ct::base::json::Json& value);
ct::base::Result<AccessTokenReply> read_access_token_reply(const ct::base::json::Json& value);
ct::base::Result<AwsCredentialsReply> read_aws_credentials_reply(const ct::base::json::Json& value);
ct::base::Result<AwsExpirationReply> read_aws_expiration_reply(const ct::base::json::Json& value);
ct::base::Result<TotpCheckReply> read_totp_check_reply(const ct::base::json::Json& value);
ct::base::Result<TokenCheckReply> read_token_check_reply(const ct::base::json::Json& value);
ct::base::Result<CredentialInfo> read_credential_info(const ct::base::json::Json& value);

// The records written back to the agent: the named members first, in their order (a
// `next_code` not given as null), then the other members in byte order of their names.
ct::base::json::OrderedJson totp_code_answer(const TotpCodeReply& reply);
ct::base::json::OrderedJson aws_credentials_answer(const AwsCredentialsReply& reply);

}  // namespace ct::mcp
