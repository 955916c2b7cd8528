// The five groups of tools the catalogue is merged from, in this order: basic, http, mail,
// protocols, approval.
#pragma once

#include <vector>

#include "ct-mcp/tool_entry.hpp"

namespace ct::mcp {

// The thirteen vault tools.
std::vector<ToolEntry> basic_tools();
// Templates, proxied HTTP, its configuration and the gateway.
std::vector<ToolEntry> http_tools();
// The mailbox checks: credential_imap_test and credential_graph_mail_test.
std::vector<ToolEntry> mail_tools();
// The nine tools of the protocol credentials: their setups, tokens, codes and AWS credentials.
std::vector<ToolEntry> protocol_tools();
// credential_wait_approval.
std::vector<ToolEntry> approval_tools();

}  // namespace ct::mcp
