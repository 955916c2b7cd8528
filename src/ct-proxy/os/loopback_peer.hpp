// Who is at the other end of a loopback TCP connection to the gateway: the kernel's socket
// table is asked for the one socket with exactly this connection's two endpoints, and its
// user (or, for a root-owned socket, the processes holding it) gives the identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "ct-base/sid.hpp"
#include "ct-platform/identity.hpp"

namespace ct::proxy {

// The SID of the process that holds the client end 127.0.0.1:peer_port → 127.0.0.1:gateway_port;
// nothing when the socket is not found or no single user holds it.
std::optional<base::SidBytes> find_loopback_peer_sid(std::uint16_t peer_port, std::uint16_t gateway_port,
                                                     const std::filesystem::path& proc_root = platform::kProcRoot);

// Whether the client end is held by the owner: both SIDs well formed and byte for byte equal.
bool peer_matches_owner(const base::SidBytes& owner, std::uint16_t peer_port, std::uint16_t gateway_port,
                        const std::filesystem::path& proc_root = platform::kProcRoot);

}  // namespace ct::proxy
