// The AI agent process a session speaks for, read from the running process: its owner, the
// bytes of its running program and its start stamp (the record is ct-remote/state/agent_binding.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-remote/state/agent_binding.hpp"

namespace ct::helper {

// The process must run as the vault owner (SID from `owner_sid_file`), its running file a
// regular file under 1 GiB + 1 byte that does not change while it is hashed. Errors (code
// and message): "agent_unavailable", "agent_identity_mismatch".
ct::base::Result<remote::AgentIdentity> resolve_agent_identity(std::uint32_t pid,
                                                               const std::filesystem::path& owner_sid_file);
ct::base::Result<remote::AgentIdentity> resolve_agent_identity(std::uint32_t pid);

// A number fixed for the life of a process and unlike that of any other process of this
// boot or another one; only compared.
ct::base::Result<std::uint64_t> query_process_start_time(std::uint32_t pid);

}  // namespace ct::helper
