// The bodies of the protocol tools: the three that hand out short-lived tokens, codes and AWS
// credentials, the five setups of protocol credentials with what they share, and the OAuth login.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-mcp/args.hpp"
#include "ct-mcp/dialogs.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/tool_entry.hpp"
#include "ct-mcp/tools/protocols/oauth_flow.hpp"
#include "ct-mcp/tools/protocols/oauth_presets.hpp"
#include "ct-mcp/tools/protocols/replies.hpp"

namespace re2 {
class RE2;
}

namespace ct::mcp {

// The kinds a credential named without a type is looked up among.
inline const std::vector<std::string> kTotpKinds = {"totp"};
inline const std::vector<std::string> kAccessTokenKinds = {"oauth2", "google_service_account", "github_app", "jwt"};
inline const std::vector<std::string> kAwsKinds = {"aws"};

// A JSON array of the texts, or null for none.
Json text_list_or_null(const std::optional<std::vector<std::string>>& list);

// The result of an `accessToken` answer as credential_access_token shows it, also after an
// approval: the answer's members with `access_token` and `account` in name order, and with
// `format` exactly "xoauth2" also `username` (the argument, else the account) and the SASL
// XOAUTH2 string; with no mailbox known, the error result saying so.
layer::ToolResult access_token_result(AccessTokenReply reply, const std::optional<std::string>& format,
                                      const std::optional<std::string>& username);

boost::asio::awaitable<ToolOutcome> credential_totp_code(const ToolCall& call, TotpCodeArgs args);
boost::asio::awaitable<ToolOutcome> credential_access_token(const ToolCall& call, AccessTokenArgs args);
boost::asio::awaitable<ToolOutcome> credential_aws_credentials(const ToolCall& call, AwsCredentialsArgs args);

boost::asio::awaitable<ToolOutcome> credential_setup_jwt(const ToolCall& call, SetupJwtArgs args);
boost::asio::awaitable<ToolOutcome> credential_setup_totp(const ToolCall& call, SetupTotpArgs args);
boost::asio::awaitable<ToolOutcome> credential_setup_aws(const ToolCall& call, SetupAwsArgs args);
boost::asio::awaitable<ToolOutcome> credential_setup_github_app(const ToolCall& call, SetupGithubAppArgs args);
boost::asio::awaitable<ToolOutcome> credential_setup_google_service_account(const ToolCall& call, SetupGsaArgs args);

// The one-line confirmation of a save from the `setupProtocol` answer (its `type`, `name`,
// `typeCreated` and `replaced`; anything else there or missing only changes the text), with
// the tool's label pair.
std::string setup_summary(const Json& answer, std::string_view zh_label, std::string_view en_label);

// The text when `pattern` matches all of it, else "<label> has an invalid format".
ct::base::Result<std::string> validate_pattern(std::string_view text, const re2::RE2& pattern, std::string_view label);

// The host of AWS STS in `region`: "sts.<region>.amazonaws.com", ".cn" added for the China
// regions.
std::string sts_host(std::string_view region);

// The OAuth login: what it runs besides the helper requests, so that tests can put stand-ins
// in. Unset members are the real ones.
struct OAuthLoginServices {
    std::function<boost::asio::awaitable<LoginOutcome>(const ToolCall&, BrowserLoginInput)> browser_login;
    std::function<boost::asio::awaitable<LoginOutcome>(const ToolCall&, std::string, std::string, std::string)>
        device_login;
    const OAuthTemplateCatalogue* catalogue = nullptr;      // none: the process's
    std::optional<ct::net::HttpsClientSettings> discovery;  // none: oidc_client_settings()
};

// Creates or re-authorises an oauth2 credential: the configuration merged from the arguments,
// an issuer's discovery, a provider and what is stored, saved with the owner's client secret,
// then the login its flow names.
boost::asio::awaitable<ToolOutcome> credential_oauth_login(const ToolCall& call, OauthLoginArgs args);
boost::asio::awaitable<ToolOutcome> oauth_login(const ToolCall& call, OauthLoginArgs args, OAuthLoginServices services);

// The `setupProtocol` params that store an oauth2 credential's configuration: `secrets` holds
// `client_secret` when one is given and is the empty object otherwise; `description` is null
// when none.
Json oauth_setup_params(const std::string& type, const std::string& name, const Json& config,
                        const std::optional<ct::base::SecretString>& client_secret, bool reuse_client_secret,
                        const std::optional<std::string>& description, bool overwrite);

// Asks the owner for the client secret of `label`, naming the client and the host it will be
// sent to; cancelling fails with "Input cancelled by the user; nothing was saved.".
boost::asio::awaitable<ct::base::Result<ct::base::SecretString>> prompt_oauth_client_secret(
    const std::string& label, const std::string& client_id, const std::string& token_host,
    const SecretDialog& dialog = graphical_secret_prompt());

// Whether the new configuration keeps the stored client: the same client_id, token_url,
// authorization_url, device_authorization_url and token_auth_method (an absent stored
// endpoint matches null or a missing member).
bool same_client_settings(const OAuthConfigView& saved, const Json& config);

// The given method; else the stored one unless it is empty or "none".
std::optional<std::string> inherited_token_auth_method(const std::optional<std::string>& given,
                                                       const std::string& saved);
// The method, or "client_secret_post" when none.
std::string default_token_auth_method(const std::optional<std::string>& value);

// The host (":port" added for a port other than 443) of an https URL whose host is made of
// ASCII letters, digits, "-" and "."; else "<label> must be an https URL".
ct::base::Result<std::string> https_url_host(std::string_view url, std::string_view label);

}  // namespace ct::mcp
