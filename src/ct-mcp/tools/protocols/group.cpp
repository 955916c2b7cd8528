#include "ct-mcp/tools/groups.hpp"

namespace ct::mcp {

std::vector<ToolEntry> protocol_tools() { return {}; }

}  // namespace ct::mcp
