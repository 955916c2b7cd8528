// What the tool bodies share: the two shapes of a tool result, the rule that turns a failed
// body into a result, the type of a credential named without one, the overwrite guard and the
// type-name key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-mcp/helper_requests.hpp"
#include "ct-mcp/mcp/tool_outcome.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

// The tool context of a call on one credential: the type as the agent gave it (none when
// omitted) and the name.
ToolContext credential_tool_context(const ToolCall& call, const std::string& purpose,
                                    const std::optional<std::string>& type, const std::string& name);

// The params with member `purpose` set to the text, replacing one already there (also when
// the text is empty).
ct::base::json::Json add_purpose_param(ct::base::json::Json params, std::string_view purpose);

// The success result: the prefix, a line feed and the value indented by two spaces.
layer::ToolResult json_text_result(std::string_view prefix, const ct::base::json::Json& value);
// The same for a result the helper sent as text (ResultText), written from the text.
layer::ToolResult indented_text_result(std::string_view prefix, std::string_view text);
// The same for a value whose objects keep their own member order (a reply record's named
// members first).
layer::ToolResult labelled_json_result(std::string_view label, const ct::base::json::OrderedJson& value);

// The result of a body that failed with `error_text`: the rendered approval status when the
// text is the marker followed by one, else the error result "Error: " + text.
layer::ToolResult finish_tool_result(std::string_view error_text);

// An error result whose text is the message itself (no "Error: " prefix).
layer::ToolResult message_error_result(const std::string& message);

// Unicode white space trimmed, then full Unicode lower-casing.
std::string type_name_key(std::string_view name);

// A credential as a tool names it to the helper: the type as given (or as the lookup by name
// found it) and the name trimmed and lower-cased, the form the lookup compares and the only one
// the helper stores.
struct CredentialRef {
    std::string type;
    std::string name;
};

// A credential's name as the helper stores it and the lookup by name compares it (type_name_key).
std::string credential_name(std::string_view name);

// The type unchanged, the name in its stored form.
CredentialRef credential_ref(std::string type, std::string_view name);

// The given type with the name's stored form; else the type of the one `list` row named `name`
// (trimmed, lower-cased) whose kind is one of `kinds`, with that name.
boost::asio::awaitable<ct::base::Result<CredentialRef>> resolve_credential_type(const ToolContext& tool,
                                                                               const std::optional<std::string>& type,
                                                                               const std::string& name,
                                                                               const std::vector<std::string>& kinds);

// Succeeds when no credential type/name exists, or when `overwrite` is true; the value is
// whether a credential is being replaced (it exists and `overwrite` is true).
boost::asio::awaitable<ct::base::Result<bool>> check_credential_exists(const ToolContext& tool, const std::string& type,
                                                                       const std::string& name, bool overwrite);

// The params {type, name} that name one credential to the helper.
ct::base::json::Json credential_params(const std::string& type, const std::string& name);
ct::base::json::Json credential_params(const CredentialRef& credential);

}  // namespace ct::mcp
