// Processes as a test sets them, for the live-session table: identities and fingerprints by
// pid, each identification counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ct-remote/runtime/live_sessions.hpp"

namespace ct::test {

// Processes by pid as the test sets them; a pid not in the map has exited.
class ScriptedInspector final : public ct::remote::ProcessInspector {
  public:
    struct Process {
        ct::remote::AgentIdentity identity;
        ct::remote::ProcessFingerprint fingerprint;
    };
    ct::base::Result<ct::remote::AgentIdentity> identify(std::uint32_t pid) override {
        ++identifications;
        const auto found = processes.find(pid);
        if (found == processes.end())
            return ct::base::Error::with_code("agent_unavailable", "agent_unavailable");
        return found->second.identity;
    }
    ct::base::Result<ct::remote::ProcessFingerprint> fingerprint(std::uint32_t pid) override {
        const auto found = processes.find(pid);
        if (found == processes.end())
            return ct::base::Error::with_code("agent_unavailable", "agent_unavailable");
        return found->second.fingerprint;
    }
    void run(std::uint32_t pid, std::uint32_t uid = 1000) {
        processes[pid] = Process{ct::remote::AgentIdentity{"hash-" + std::to_string(pid), 500 + pid, uid, pid},
                                 ct::remote::ProcessFingerprint{1, pid, 4096, 10, 0, 500 + pid}};
    }
    std::map<std::uint32_t, Process> processes;
    int identifications = 0;
};

}  // namespace ct::test
