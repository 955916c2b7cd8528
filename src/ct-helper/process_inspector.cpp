#include "ct-helper/process_inspector.hpp"

#include <sys/stat.h>

#include <string>

#include "ct-helper/agent_identity.hpp"
#include "ct-platform/identity.hpp"

namespace ct::helper {

using ct::base::Error;
using ct::base::Result;

HelperProcessInspector::HelperProcessInspector(std::filesystem::path owner_sid_file)
    : owner_sid_file_(std::move(owner_sid_file)) {}

Result<remote::AgentIdentity> HelperProcessInspector::identify(std::uint32_t pid) {
    if (owner_sid_file_.empty())
        return resolve_agent_identity(pid);
    return resolve_agent_identity(pid, owner_sid_file_);
}

Result<remote::ProcessFingerprint> HelperProcessInspector::fingerprint(std::uint32_t pid) {
    const auto before = query_process_start_time(pid);
    struct stat st {};
    const std::string exe = (ct::platform::kProcRoot / std::to_string(pid) / "exe").string();
    const bool stated = ::stat(exe.c_str(), &st) == 0;
    // Read on both sides of the stat, so that the file is that of the one process.
    const auto after = query_process_start_time(pid);
    if (!before || !stated || !after || *before != *after)
        return Error::with_code("agent_unavailable", "agent_unavailable");
    return remote::ProcessFingerprint{
        static_cast<std::uint64_t>(st.st_dev),         static_cast<std::uint64_t>(st.st_ino),
        static_cast<std::uint64_t>(st.st_size),        static_cast<std::int64_t>(st.st_ctim.tv_sec),
        static_cast<std::int64_t>(st.st_ctim.tv_nsec), *before};
}

}  // namespace ct::helper
