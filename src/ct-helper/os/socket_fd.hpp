// Descriptors of a connected socket that several parts of the helper hold.
#pragma once

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::helper::os {

// A second descriptor of the same open socket or file (close-on-exec).
base::Result<base::UniqueFd> duplicate_fd(int fd);

// Ends both directions of a socket, so that every pending read on any descriptor of it
// returns; closing one duplicate alone would not. Errors are ignored.
void shutdown_socket(int fd) noexcept;

}  // namespace ct::helper::os
