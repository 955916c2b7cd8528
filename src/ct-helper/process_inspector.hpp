// The live-session table's view of agent processes on Linux: the full identity (the running
// file's hash, the start stamp, the owner check) and the cheap fingerprint that tells whether
// the process and its file are still the ones registered.
#pragma once

#include <filesystem>

#include "ct-remote/runtime/live_sessions.hpp"

namespace ct::helper {

class HelperProcessInspector final : public remote::ProcessInspector {
  public:
    // The owner named in `owner_sid_file` (the data folder's owner.sid when empty).
    explicit HelperProcessInspector(std::filesystem::path owner_sid_file = {});

    // resolve_agent_identity.
    ct::base::Result<remote::AgentIdentity> identify(std::uint32_t pid) override;
    // stat of /proc/<pid>/exe (the file it names: device, inode, size, change time) and the
    // start stamp; "agent_unavailable" when the process is gone.
    ct::base::Result<remote::ProcessFingerprint> fingerprint(std::uint32_t pid) override;

  private:
    std::filesystem::path owner_sid_file_;
};

}  // namespace ct::helper
