// The bodies of the protocol tools: the three that hand out short-lived tokens, codes and AWS
// credentials, and the five setups of protocol credentials with what they share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-mcp/args.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/tool_entry.hpp"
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

}  // namespace ct::mcp
