// The bodies of the vault tools: each reads its argument record and answers one tool result.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ct-mcp/args.hpp"
#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

// No arguments: whatever the call carries is ignored.
boost::asio::awaitable<ToolOutcome> credential_status(const ToolCall& call);
boost::asio::awaitable<ToolOutcome> credential_list(const ToolCall& call, ListArgs args);
boost::asio::awaitable<ToolOutcome> credential_get(const ToolCall& call, GetArgs args);
boost::asio::awaitable<ToolOutcome> credential_export_file(const ToolCall& call, ExportFileArgs args);
boost::asio::awaitable<ToolOutcome> credential_unlock(const ToolCall& call, UnlockArgs args);
boost::asio::awaitable<ToolOutcome> credential_lock(const ToolCall& call, LockArgs args);
boost::asio::awaitable<ToolOutcome> credential_settings(const ToolCall& call, SettingsArgs args);
boost::asio::awaitable<ToolOutcome> credential_list_types(const ToolCall& call, ListTypesArgs args);
boost::asio::awaitable<ToolOutcome> credential_create_type(const ToolCall& call, CreateTypeArgs args);
boost::asio::awaitable<ToolOutcome> credential_delete_type(const ToolCall& call, DeleteTypeArgs args);
boost::asio::awaitable<ToolOutcome> credential_delete(const ToolCall& call, DeleteArgs args);
boost::asio::awaitable<ToolOutcome> credential_audit_log(const ToolCall& call, AuditLogArgs args);

}  // namespace ct::mcp
