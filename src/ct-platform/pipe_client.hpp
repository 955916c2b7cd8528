// A client's side of a helper socket: connecting, and proving before the first byte is
// written that the process serving the socket is the installed helper running as
// LocalSystem. Every client program reaches the helper through connect_helper_pipe; what
// it sends afterwards is the caller's business.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ct-base/result.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/identity.hpp"

namespace ct::platform {

inline constexpr std::string_view kServerUntrusted = "helper_server_binary_untrusted";
inline constexpr std::string_view kPipeBusy = "Corsanth pipe is busy";
inline constexpr auto kPipeConnectLimit = std::chrono::seconds(5);
inline constexpr auto kPipeBusyRetry = std::chrono::milliseconds(25);

// An open connection to a helper socket, owned by one task; dropping it closes it.
using PipeConnection = boost::asio::local::stream_protocol::socket;

// The code of the error for a stream that ended before the data a reader expected.
inline constexpr std::string_view kUnexpectedEof = "unexpected_eof";

// An error of a connection's read or write: the end of the stream as an error with the code
// "unexpected_eof", anything else as an os error with its errno.
ct::base::Error stream_error(const boost::system::error_code& ec);

// Timed-out errors are os errors with ETIMEDOUT.
ct::base::Error timed_out_error(std::string message);
bool is_timed_out(const ct::base::Error& error) noexcept;

// Success, or: the system text when the peer credentials cannot be read; the
// identification error when the server cannot be identified; permission denied
// "helper_server_binary_untrusted" when any trust test fails. `socket_path` is the path
// the client connected to: only root may be able to create entries in its folder.
// Unprivileged clients read the server's /proc entries; with /proc mounted hidepid they
// cannot, and every connection fails closed. Blocking.
ct::base::Status verify_helper_pipe_server(int socket_fd, const std::filesystem::path& socket_path,
                                           const std::filesystem::path& proc_root = kProcRoot);

// One non-blocking connection attempt, no retry. Fails with the errno of connect: EAGAIN
// while the listener's backlog is full (busy), ENOENT or ECONNREFUSED when nothing serves
// the path. The descriptor returned is non-blocking.
ct::base::Result<ct::base::UniqueFd> open_pipe_client(const std::filesystem::path& socket_path);

// Opens the socket, retrying every 25 ms for as long as it is busy, then verifies the
// server on a worker thread so that the caller's thread never blocks. Nothing is written.
// On a failed check the socket is closed and the check's error returned.
boost::asio::awaitable<ct::base::Result<PipeConnection>> open_verified_pipe(std::filesystem::path socket_path);

// open_verified_pipe within `limit`; when it passes first, whatever held the attempt up
// (a busy socket or a slow check), the attempt is abandoned, the socket closed, and the
// result is the timed-out error "Corsanth pipe is busy".
boost::asio::awaitable<ct::base::Result<PipeConnection>> connect_helper_pipe(
    std::filesystem::path socket_path, std::chrono::steady_clock::duration limit = kPipeConnectLimit);

// connect_helper_pipe on the helper's own socket.
boost::asio::awaitable<ct::base::Result<PipeConnection>> connect_helper_pipe();

}  // namespace ct::platform
