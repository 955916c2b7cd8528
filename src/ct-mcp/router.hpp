// The tool router: the catalogue built once when the worker starts serving, the call of a tool
// by its exact name, and the tool list.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

inline constexpr std::string_view kToolNotFound = "tool not found";

// The catalogue from the five groups, merged in order, with the session and an empty
// PendingCallStore. Descriptions follow the process language, so the worker builds it after
// taking over the launcher's context. Fails, naming the tool, when a schema's root is not
// an object type (a programming error that must stop the worker at start-up).
ct::base::Result<std::shared_ptr<McpHandler>> build_tool_router(std::shared_ptr<Session> session);

// Runs the tool named exactly `name`: "tool not found" (-32602) when there is none; a failed
// argument reading becomes an error result holding its text.
boost::asio::awaitable<ToolOutcome> call_tool(const std::shared_ptr<McpHandler>& handler, const std::string& name,
                                              const std::optional<JsonBox>& arguments, ToolCallContext* context);

// The declarations {name, description, inputSchema, annotations?} in byte order of the
// names, each with the approval bits of its schema.
Json list_tools(const McpHandler& handler);

}  // namespace ct::mcp
