// The gateway tool and its environment script: the variables that point a program at an
// opened gateway, written as a private run file the agent can source from `sh`.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-mcp/args.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

using ct::base::json::Json;

struct EnvEntry {
    std::string name;
    ct::base::SecretString value;
};

// The answer of `gatewayOpen`, from an object (other members ignored) or an array of the six
// members in this order.
struct GatewayOpenResult {
    std::string type;
    std::string name;
    std::string base;  // "http://127.0.0.1:<port>"
    ct::base::SecretString token;
    std::optional<std::string> template_id;  // key "template"
    JsonBox base_urls;                       // an object: allowed host → gateway URL for it
};
ct::base::Result<GatewayOpenResult> read_gateway_open_result(const Json& value);

// An API client library's variables for a catalogue template: the base URL of `host` (as the
// gateway maps it) followed by `suffix`, and the key.
struct ProviderEnv {
    std::string_view template_id;
    std::string_view host;
    std::string_view suffix;
    std::string_view base_url_variable;
    std::string_view key_variable;
};
std::span<const ProviderEnv> provider_env_table();

// The base-URL and key variables of the API client library that the credential's template
// names, pointed at the gateway: none or two entries.
std::vector<EnvEntry> provider_env_vars(const std::optional<std::string>& template_id, const Json& base_urls,
                                        const ct::base::SecretString& token);

// Appends the text as one `sh` single-quoted word: every ' becomes '\'' and nothing else is
// special inside the quotes.
void sh_quote(std::string_view text, ct::base::SecretString& out);

// "export NAME='value'" LF per entry, nothing else. Names must be [A-Za-z_][A-Za-z0-9_]*
// (all are checked before any value); values must hold no NUL.
ct::base::Result<ct::base::SecretString> build_env_script(const std::vector<EnvEntry>& entries);

// Writes the entries as a private run file labelled "<session id>-<type>-<name>"; its full path,
// or the error whose message is shown as it stands.
ct::base::Result<std::string> write_gateway_env_script(const std::string& session_id, const std::string& type,
                                                       const std::string& name, const std::vector<EnvEntry>& entries);

boost::asio::awaitable<ToolOutcome> credential_gateway(const ToolCall& call, GatewayArgs args);

}  // namespace ct::mcp
