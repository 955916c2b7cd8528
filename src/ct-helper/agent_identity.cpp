#include "ct-helper/agent_identity.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/paths.hpp"
#include "ct-base/random.hpp"
#include "ct-helper/startup.hpp"
#include "ct-platform/identity.hpp"
#include "ct-platform/sid.hpp"
#include "ct-platform/os/process_image.hpp"

namespace ct::helper {

using ct::base::Error;
using ct::base::Result;

namespace {

using ct::base::coded_error;

}  // namespace

Result<std::uint64_t> query_process_start_time(std::uint32_t pid) {
    return ct::platform::os::process_start_stamp(ct::platform::kProcRoot, pid);
}

Result<remote::AgentIdentity> resolve_agent_identity(std::uint32_t pid, const std::filesystem::path& owner_sid_file) {
    const auto identity = ct::platform::query_process_identity(pid);
    if (!identity)
        return coded_error("agent_unavailable");
    const auto owner = load_owner_sid(owner_sid_file);
    if (!owner)
        return coded_error("agent_unavailable");
    if (!ct::platform::sids_equal(identity->sid, *owner))
        return coded_error("agent_identity_mismatch");
    // The user the process acts for (a root process's login uid): what the approver is shown.
    const auto uid = ct::platform::uid_acting_for_sid(identity->sid);
    if (!uid)
        return coded_error("agent_identity_mismatch");
    // The running file itself, whatever name the process was started by.
    auto digest = ct::platform::os::hash_process_image(ct::platform::kProcRoot, pid);
    if (!digest)
        return coded_error("agent_unavailable");
    const auto start = query_process_start_time(pid);
    if (!start)
        return coded_error("agent_unavailable");
    // The pid may have been reused between the reads; the identity must be that of one process.
    const auto again = ct::platform::query_process_identity(pid);
    const auto start_again = query_process_start_time(pid);
    if (!again || !ct::platform::sids_equal(again->sid, *owner) || !start_again || *start_again != *start)
        return coded_error("agent_unavailable");
    return remote::AgentIdentity{ct::base::to_hex(*digest), *start, static_cast<std::uint32_t>(*uid), pid};
}

Result<remote::AgentIdentity> resolve_agent_identity(std::uint32_t pid) {
    return resolve_agent_identity(pid, ct::base::paths::owner_sid_file());
}

}  // namespace ct::helper
