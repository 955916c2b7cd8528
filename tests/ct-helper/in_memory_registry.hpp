// The remote engine's live-session table in memory, for the helper's session tests: each
// registration resolves the agent process with the helper's own resolver.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "ct-remote/state/agent_binding.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::test {

namespace remote = ct::remote;

// The engine's live-session table kept in memory: each registration resolves the agent
// process for real, against the owner named in `owner_sid_file`.
class InMemoryRegistry final : public remote::LiveSessionRegistry {
  public:
    explicit InMemoryRegistry(std::filesystem::path owner_sid_file) : owner_sid_file_(std::move(owner_sid_file)) {}
    ct::base::Status register_live_session(std::string_view session, std::uint32_t uid, std::uint32_t agent_pid,
                                          std::uint64_t unlock_ttl_s, std::shared_ptr<remote::SessionHandle> session_object) override;
    ct::base::Result<ct::remote::FoundSession> find_live_session(std::string_view session_id) override;

    struct Registered {
        ct::remote::AgentIdentity identity;
        std::uint64_t unlock_ttl_s = 0;
        std::shared_ptr<remote::SessionHandle> session;
    };
    std::mutex mutex;
    std::map<std::string, Registered> sessions;

  private:
    std::filesystem::path owner_sid_file_;
};

}  // namespace ct::test
