// The owner as a local session's requests reach them: the owner's own agent, found in the
// helper's agent registry by the owner's SID text.
#pragma once

#include <memory>
#include <string>

#include "ct-core/owner_agent.hpp"
#include "ct-platform/agent_registry.hpp"

namespace ct::helper {

class OwnerLink final : public core::OwnerAgent {
  public:
    // Without a registry nobody is reachable: every confirmation and authentication fails
    // with the agent-not-running text.
    OwnerLink(std::shared_ptr<platform::AgentRegistry> agents, std::string owner_sid)
        : agents_(std::move(agents)), owner_sid_(std::move(owner_sid)) {}

    boost::asio::awaitable<ct::base::Status> authenticate(std::string reason) override;
    boost::asio::awaitable<ct::base::Result<bool>> confirm(std::string message, std::string ok_label) override;

  private:
    std::shared_ptr<platform::AgentRegistry> agents_;
    std::string owner_sid_;
};

}  // namespace ct::helper
