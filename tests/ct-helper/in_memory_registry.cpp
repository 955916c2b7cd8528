/*
 * Keeps live sessions in a map under one mutex. Registering checks the name and the table's size,
 * resolves the agent process and compares its uid before it stores the entry; finding hands back
 * the stored identity and session object.
 */
#include "in_memory_registry.hpp"

#include "ct-helper/agent_identity.hpp"

namespace ct::test {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;

namespace {

Error code(const char* text) { return Error::with_code(text, text); }

}  // namespace

Status InMemoryRegistry::register_live_session(std::string_view session, std::uint32_t uid, std::uint32_t agent_pid,
                                              std::uint64_t unlock_ttl_s, std::shared_ptr<remote::SessionHandle> session_object) {
    std::lock_guard lock(mutex);
    // A taken name and a full table give the same error, before the process is looked up.
    if (sessions.contains(std::string(session)) || sessions.size() >= remote::kSuccessorLimit)
        return code("session_unavailable");
    CT_ASSIGN_OR_RETURN(auto identity, ct::helper::resolve_agent_identity(agent_pid, owner_sid_file_));
    if (identity.uid != uid)
        return code("agent_identity_mismatch");
    // The lock is held since the check above, so the name is still free here.
    sessions.emplace(std::string(session), Registered{identity, unlock_ttl_s, std::move(session_object)});
    return {};
}

Result<ct::remote::FoundSession> InMemoryRegistry::find_live_session(std::string_view session_id) {
    std::lock_guard lock(mutex);
    const auto it = sessions.find(std::string(session_id));
    if (it == sessions.end())
        return code("session_expired");
    return ct::remote::FoundSession{it->second.identity, it->second.session};
}

}  // namespace ct::test
