// The bodies of the protocol tools: the three that hand out short-lived tokens, codes and AWS
// credentials, and the five setups of protocol credentials.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-mcp/args.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

// The kinds a credential named without a type is looked up among.
inline const std::vector<std::string> kTotpKinds = {"totp"};
inline const std::vector<std::string> kAccessTokenKinds = {"oauth2", "google_service_account", "github_app", "jwt"};
inline const std::vector<std::string> kAwsKinds = {"aws"};

// The tool context of a call on one credential: the type as the agent gave it (none when
// omitted) and the name.
ToolContext credential_tool_context(const ToolCall& call, const std::string& purpose,
                                    const std::optional<std::string>& type, const std::string& name);

boost::asio::awaitable<ToolOutcome> credential_totp_code(const ToolCall& call, TotpCodeArgs args);
boost::asio::awaitable<ToolOutcome> credential_access_token(const ToolCall& call, AccessTokenArgs args);
boost::asio::awaitable<ToolOutcome> credential_aws_credentials(const ToolCall& call, AwsCredentialsArgs args);

}  // namespace ct::mcp
