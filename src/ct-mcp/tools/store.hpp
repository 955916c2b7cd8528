// Storing a credential: the body of credential_set. A call with a template turns the
// template, the agent's non-secret field values and the secrets the owner types into one
// stored credential with its proxy configuration, and verifies it; a call without one stores
// a single value the agent passes, reads from a file with the owner's consent, or the owner
// types. Secrets never travel through the agent unless it passed them itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-mcp/args.hpp"
#include "ct-mcp/dialogs.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/mcp/tool_outcome.hpp"
#include "ct-mcp/templates.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

// The owner's two dialogs as one call uses them.
struct OwnerDialogs {
    SecretDialog prompt;
    ConfirmationDialog confirm;
};

// What the template path takes from the call's arguments.
struct TemplateStoreInput {
    std::string template_id;
    std::string name;
    std::optional<std::string> type;
    std::optional<std::vector<std::string>> secret_fields;
    std::optional<ct::base::json::String> value;  // the secret itself: wiped storage
    std::optional<std::vector<std::string>> allowed_hosts;
    std::optional<std::string> description;
    std::optional<JsonBox> fields;  // an object; none when absent
    std::optional<bool> proxy_only;
    std::optional<bool> overwrite;
    std::optional<bool> verify;
};

// The type name a template id gives when the agent names none: snake case of ASCII letters,
// digits, "-", "." and "_", starting with a letter or digit, at most 64 characters,
// "api_key" when nothing is left.
std::string derive_type_name(std::string_view template_id);

// The https host of a URL whose placeholders are filled from `values`; nothing when a
// placeholder without a value (a secret) is part of the host, or the URL is no https URL with
// a host name of the template host rule.
std::optional<std::string> template_url_host(std::string_view url, const std::map<std::string, std::string>& values);

// The required non-secret fields without a value, in template order, each as
// "name（label）".
std::vector<std::string> missing_required_fields(const std::vector<TemplateField>& fields,
                                                 const std::map<std::string, std::string>& values);

// Stores a credential built from a template of `catalog`; the result object on success, else
// the error text (a helper's approval result among them). Nothing is written unless every
// check passed and every required secret was typed.
boost::asio::awaitable<ct::base::Result<ct::base::json::Json>> store_from_template(
    const ToolContext& tool, const TemplateStoreInput& input, const SecretDialog& prompt,
    const std::vector<CredentialTemplate>& catalog);

// The whole tool: the argument checks, the template path or the plain path, and the texts of
// every outcome. Never a protocol error.
boost::asio::awaitable<layer::ToolResult> store_credential(const ToolContext& tool, const SetArgs& args,
                                                           const OwnerDialogs& dialogs,
                                                           const std::vector<CredentialTemplate>& catalog);

// credential_set: store_credential with the handler's dialogs and the process's catalogue.
boost::asio::awaitable<ToolOutcome> credential_set(const ToolCall& call, SetArgs args);

}  // namespace ct::mcp
