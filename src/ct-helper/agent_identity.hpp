// The AI agent process a session speaks for, and the check that binds an approval to it:
// an approval may be claimed only from a session of the same agent process (same program
// bytes, same pid, same start), possibly a later session when the first one has ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"

namespace ct::helper {

struct AgentIdentity {
    std::string exe_sha256;       // lowercase hex SHA-256 of the running program file
    std::uint64_t start_time = 0;  // the process's start stamp (query_process_start_time)
    std::uint32_t uid = 0;        // always 0
    std::uint32_t pid = 0;
    bool operator==(const AgentIdentity&) const = default;
};

// The process must run as the vault owner (SID from `owner_sid_file`), its running file a
// regular file under 1 GiB + 1 byte that does not change while it is hashed. Errors (code
// and message): "agent_unavailable", "agent_identity_mismatch".
ct::base::Result<AgentIdentity> resolve_agent_identity(std::uint32_t pid, const std::filesystem::path& owner_sid_file);
ct::base::Result<AgentIdentity> resolve_agent_identity(std::uint32_t pid);

// A number fixed for the life of a process and unlike that of any other process of this
// boot or another one; only compared.
ct::base::Result<std::uint64_t> query_process_start_time(std::uint32_t pid);

namespace remote {
class RemoteRuntime;
class LiveSessionRegistry;
struct OperationRequest;
}  // namespace remote

// The claiming session must be of the agent recorded with the approval. A claim from another
// session than the approval's own, once that one has ended, records the claimant as its
// successor (at most 128). Codes: "agent_identity_mismatch", "session_unavailable",
// "state_unavailable", and those of find_live_session.
ct::base::Status check_approval_agent_binding(remote::RemoteRuntime& runtime, remote::LiveSessionRegistry& sessions,
                                              const remote::OperationRequest& approval,
                                              std::string_view claiming_session);

}  // namespace ct::helper
