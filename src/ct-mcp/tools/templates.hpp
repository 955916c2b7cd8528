// The credential_templates tool: a search over the template catalogue and the full view of
// one template. It never reaches the helper, so it works while the vault is locked.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-mcp/args.hpp"
#include "ct-mcp/templates.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

// The templates matching the query (trimmed, lower-cased; against id and name) and the kind
// (exact bytes), best first, at most `limit` (1 to 100).
std::vector<const CredentialTemplate*> search_templates(const std::vector<CredentialTemplate>& catalog,
                                                        const std::optional<std::string>& query,
                                                        const std::optional<std::string>& kind, std::size_t limit);

// The short view a search lists and the full view of one template.
ct::base::json::Json template_summary(const CredentialTemplate& entry);
ct::base::json::Json template_detail(const CredentialTemplate& entry);

// "Template:" and the full view, or the not-found error with the id as given.
layer::ToolResult show_template(const std::vector<CredentialTemplate>& catalog, const std::string& id);

// The whole answer over a catalogue: one template for a present id, else the search.
layer::ToolResult templates_result(const std::vector<CredentialTemplate>& catalog, const TemplatesArgs& args);

// The tool body over the process's catalogue; it needs no session.
boost::asio::awaitable<ToolOutcome> credential_templates(const ToolCall& call, TemplatesArgs args);

}  // namespace ct::mcp
