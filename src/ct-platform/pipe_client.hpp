// A client's side of a helper socket: connecting, and proving before the first byte is
// written that the process serving the socket is the installed helper running as
// LocalSystem. Both block; programs on an asynchronous runtime call them on a blocking
// worker thread.
#pragma once

#include <filesystem>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::platform {

inline constexpr std::string_view kServerUntrusted = "helper_server_binary_untrusted";

// Success, or: the system text when the peer credentials cannot be read; the
// identification error when the server cannot be identified; permission denied
// "helper_server_binary_untrusted" when any trust test fails. `socket_path` is the path
// the client connected to: only root may be able to create entries in its folder.
// Unprivileged clients read the server's /proc entries; with /proc mounted hidepid they
// cannot, and every connection fails closed.
ct::base::Status verify_helper_pipe_server(int socket_fd, const std::filesystem::path& socket_path);

// Connects to the socket, retrying every 25 ms for at most 5 s while its backlog is full
// (then "Corsanth pipe is busy", errno ETIMEDOUT); a missing socket or a refused
// connection fails at once. The returned descriptor is blocking.
ct::base::Result<ct::base::UniqueFd> connect_socket(const std::filesystem::path& socket_path);

// connect_socket, then verify_helper_pipe_server; on a failed check the socket is closed
// and the check's error returned. No retry after a failed check.
ct::base::Result<ct::base::UniqueFd> connect_helper_pipe(const std::filesystem::path& socket_path);

}  // namespace ct::platform
