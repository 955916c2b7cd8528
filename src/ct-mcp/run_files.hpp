// The private run files that ct-mcp writes for the owner (key files, environment scripts).
#pragma once

namespace ct::mcp {

// Deletes the private run files that processes no longer running left behind; every
// failure is ignored. For now nothing writes such files, so there is nothing to delete.
void cleanup_stale_run_files();

}  // namespace ct::mcp
