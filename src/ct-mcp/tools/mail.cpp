#include "ct-mcp/tools/groups.hpp"

namespace ct::mcp {

std::vector<ToolEntry> mail_tools() { return {}; }

}  // namespace ct::mcp
