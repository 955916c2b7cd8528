/*
 * Decides whether a session may claim an approval: its agent must match the recorded one in uid,
 * pid, program hash and start time. A claim from the approval's own session, or while that session
 * can still be found, succeeds with nothing written; otherwise the claiming session is recorded as
 * its successor in the remote state.
 */
#include "ct-remote/state/agent_binding.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::Status;
using ct::base::json::Json;

namespace {

using ct::base::coded_error;

}  // namespace

boost::asio::awaitable<Status> check_approval_agent_binding(RemoteRuntime& runtime, LiveSessionRegistry& sessions,
                                                            const OperationRequest& approval,
                                                            std::string_view claiming_session) {
    auto found = sessions.find_live_session(claiming_session);
    if (!found)
        co_return std::move(found).error();
    const AgentIdentity& claimant = found->identity;
    const Json& facts = *approval.agent_facts;
    const Json* start = nullptr;
    if (facts.is_object())
        if (const auto it = facts.find("start_time"); it != facts.end())
            start = &*it;
    // A negative stamp is ruled out before the cast, since −1 would become 2^64 − 1 and could
    // equal an unsigned stamp. A missing or floating-point one is a mismatch.
    const bool same_start = start && start->is_number_integer() && !start->is_number_float() &&
                            (start->is_number_unsigned()
                                 ? start->get<std::uint64_t>() == claimant.start_time
                                 : start->get<std::int64_t>() >= 0 &&
                                       static_cast<std::uint64_t>(start->get<std::int64_t>()) == claimant.start_time);
    // The pid alone is not enough, since the system reuses pids; the start time tells two such
    // processes apart.
    if (approval.agent.uid != claimant.uid || approval.agent.pid != claimant.pid ||
        approval.agent.exe_sha256 != claimant.exe_sha256 || !same_start)
        co_return coded_error("agent_identity_mismatch");

    const auto session = ct::base::json::text_member(*approval.context, "session_id");
    if (!session)
        co_return coded_error("session_unavailable");
    const std::string approval_session(*session);
    if (approval_session == claiming_session)
        co_return Status{};
    if (sessions.find_live_session(approval_session))
        co_return Status{};  // the approval's own session is still open: nothing to record

    const std::string claimant_session(claiming_session);
    co_return co_await with_remote_state(runtime, [&](StateGuard& state) -> Status {
        auto& successors = state.maps().successors;
        // Tested before inserting: with a limit of 128, the 128th entry is accepted and the next
        // claim is refused.
        if (successors.size() >= kSuccessorLimit)
            return coded_error("session_unavailable");
        // A later claimant replaces an earlier one: after A to B, a claim by C leaves A to C.
        successors.insert_or_assign(approval_session, claimant_session);
        return {};
    });
}

}  // namespace ct::remote
