// What a tool call can end with, and the one mapping of those outcomes to an answer.
#pragma once

#include <string>
#include <variant>

#include "ct-base/json_box.hpp"
#include "ct-mcp/mcp/connection.hpp"
#include "ct-mcp/mcp/jsonrpc.hpp"

namespace ct::mcp::layer {

// An MCP tool result: {"content": [...], "isError": bool}.
struct ToolResult {
    JsonBox value;
};
// The input-required result of the "2026-07-28" revision.
struct InputRequired {
    JsonBox value;
};
// The creation of a task (the tasks extension).
struct TaskCreated {
    JsonBox value;
};
using ToolOutcome = std::variant<ToolResult, InputRequired, TaskCreated, RpcError>;

inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";

// A result holding one text item.
ToolResult text_result(const std::string& text, bool is_error);
// The same taking the text as the item's own string (a long text is not copied).
ToolResult text_result_taking(ct::base::json::String&& text, bool is_error);

// Whether the client declares the tasks extension: in the request's `_meta` capabilities,
// else in those of the connection's initialize.
bool client_declares_tasks(const RequestContext& request);

// A task creation goes out only to a client with the tasks extension (-32021 otherwise); the
// input-required answer is left to the revision rules.
Answer map_tool_outcome(ToolOutcome outcome, bool client_has_tasks);

}  // namespace ct::mcp::layer
