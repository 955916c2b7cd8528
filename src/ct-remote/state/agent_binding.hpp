// The AI agent process a session speaks for, and the check that binds an approval to it:
// an approval may be claimed only from a session of the same agent process (same program
// bytes, same pid, same start), possibly a later session when the first one has ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"

namespace ct::remote {

struct AgentIdentity {
    std::string exe_sha256;        // lowercase hex SHA-256 of the running program file
    std::uint64_t start_time = 0;  // the process's start stamp (query_process_start_time)
    std::uint32_t uid = 0;         // the owner's uid the process acts for (its login uid when root)
    std::uint32_t pid = 0;
    bool operator==(const AgentIdentity&) const = default;
};

class RemoteRuntime;
class LiveSessionRegistry;
struct OperationRequest;

// The claiming session must be of the agent recorded with the approval. A claim from another
// session than the approval's own, once that one has ended, records the claimant as its
// successor (at most 128). Codes: "agent_identity_mismatch", "session_unavailable",
// "state_unavailable", and those of find_live_session. The successor is recorded on the
// blocking lane (with_remote_state).
boost::asio::awaitable<ct::base::Status> check_approval_agent_binding(RemoteRuntime& runtime,
                                                                      LiveSessionRegistry& sessions,
                                                                      const OperationRequest& approval,
                                                                      std::string_view claiming_session);

}  // namespace ct::remote
