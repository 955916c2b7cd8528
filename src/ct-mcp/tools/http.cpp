#include "ct-mcp/tools/groups.hpp"

namespace ct::mcp {

std::vector<ToolEntry> http_tools() { return {}; }

}  // namespace ct::mcp
