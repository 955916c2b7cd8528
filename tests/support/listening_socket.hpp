// A Unix stream socket listening at a path, for tests that play a server by hand.
#pragma once

#include <filesystem>

namespace ct::test {

// A socket bound at `path` and listening, created with SOCK_CLOEXEC and `extra_flags`
// (SOCK_NONBLOCK); throws std::runtime_error when it cannot be made. The caller closes it.
int listen_at(const std::filesystem::path& path, int extra_flags = 0);

}  // namespace ct::test
