// The private run files that ct-mcp writes for the owner (key files, environment scripts).
// Writing them is allowed only while the session is unlocked (or kept for an approved
// request); every lock takes the permission back and deletes every file this process wrote.
#pragma once

#include <string>

#include "ct-base/unique_fd.hpp"
#include "ct-platform/os/files.hpp"

namespace ct::mcp {

// Deletes the private run files that processes no longer running left behind; every
// failure is ignored. For now nothing writes such files, so there is nothing to delete.
void cleanup_stale_run_files();

// The process-wide permission to write private run files.
void allow_private_run_files();
bool private_run_files_allowed();

// Clears the permission and deletes every registered file (through its held folder, only
// while the name still is the file written), closing the held folders. Cannot fail.
void remove_private_run_files();

// Registers a file this process wrote, for deletion by remove_private_run_files.
void register_private_run_file(ct::base::UniqueFd folder, std::string name, ct::platform::os::FileIdentity identity);

}  // namespace ct::mcp
