#include "ct-helper/agent_identity.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/paths.hpp"
#include "ct-base/random.hpp"
#include "ct-helper/remote/remote_runtime.hpp"
#include "ct-helper/startup.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/os/process_image.hpp"

namespace ct::helper {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

namespace {

Error code(const char* text) { return Error::with_code(text, text); }

}  // namespace

Result<std::uint64_t> query_process_start_time(std::uint32_t pid) {
    return ct::platform::os::process_start_stamp(ct::platform::kProcRoot, pid);
}

Result<AgentIdentity> resolve_agent_identity(std::uint32_t pid, const std::filesystem::path& owner_sid_file) {
    const auto identity = ct::platform::query_process_identity(pid);
    if (!identity)
        return code("agent_unavailable");
    const auto owner = load_owner_sid(owner_sid_file);
    if (!owner)
        return code("agent_unavailable");
    if (!ct::platform::sids_equal(identity->sid, *owner))
        return code("agent_identity_mismatch");
    // The running file itself, whatever name the process was started by.
    auto digest = ct::platform::os::hash_process_image(ct::platform::kProcRoot, pid);
    if (!digest)
        return code("agent_unavailable");
    const auto start = query_process_start_time(pid);
    if (!start)
        return code("agent_unavailable");
    // The pid may have been reused between the reads; the identity must be that of one process.
    const auto again = ct::platform::query_process_identity(pid);
    const auto start_again = query_process_start_time(pid);
    if (!again || !ct::platform::sids_equal(again->sid, *owner) || !start_again || *start_again != *start)
        return code("agent_unavailable");
    return AgentIdentity{ct::base::to_hex(*digest), *start, 0, pid};
}

Result<AgentIdentity> resolve_agent_identity(std::uint32_t pid) {
    return resolve_agent_identity(pid, ct::base::paths::owner_sid_file());
}

Status check_approval_agent_binding(remote::RemoteRuntime& runtime, remote::LiveSessionRegistry& sessions,
                                    const remote::OperationRequest& approval, std::string_view claiming_session) {
    CT_ASSIGN_OR_RETURN(const AgentIdentity claimant, sessions.find_live_session(claiming_session));
    const Json& facts = *approval.agent_facts;
    const Json* start = nullptr;
    if (facts.is_object())
        if (const auto it = facts.find("start_time"); it != facts.end())
            start = &*it;
    const bool same_start = start && start->is_number_integer() && !start->is_number_float() &&
                            (start->is_number_unsigned() ? start->get<std::uint64_t>() == claimant.start_time
                                                         : start->get<std::int64_t>() >= 0 &&
                                                               static_cast<std::uint64_t>(start->get<std::int64_t>()) ==
                                                                   claimant.start_time);
    if (approval.agent.uid != claimant.uid || approval.agent.pid != claimant.pid ||
        approval.agent.exe_sha256 != claimant.exe_sha256 || !same_start)
        return code("agent_identity_mismatch");

    const auto session = ct::base::json::text_member(*approval.context, "session_id");
    if (!session)
        return code("session_unavailable");
    const std::string approval_session(*session);
    if (approval_session == claiming_session)
        return {};
    if (sessions.find_live_session(approval_session))
        return {};  // the approval's own session is still open: nothing to record

    CT_ASSIGN_OR_RETURN(remote::StateGuard state, runtime.lock_remote_state());
    auto& successors = state.maps().successors;
    if (successors.size() >= remote::kSuccessorLimit)
        return code("session_unavailable");
    successors.insert_or_assign(approval_session, std::string(claiming_session));
    return {};
}

}  // namespace ct::helper
