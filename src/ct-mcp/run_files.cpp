#include "ct-mcp/run_files.hpp"

namespace ct::mcp {

void cleanup_stale_run_files() {}

}  // namespace ct::mcp
