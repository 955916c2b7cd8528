// The helper's registry of connected per-user agents, keyed by the user's SID text, with
// the counter that numbers requests to agents. One is created at start-up and shared by
// the listeners, the sessions and the remote start-up context.
#pragma once

#include <atomic>
#include <cstdint>

namespace ct::platform {

class AgentRegistry {
  public:
    AgentRegistry() = default;
    AgentRegistry(const AgentRegistry&) = delete;
    AgentRegistry& operator=(const AgentRegistry&) = delete;

    // The next request number; the first is 1.
    std::uint64_t next_request_id() noexcept { return next_request_id_.fetch_add(1); }

  private:
    std::atomic<std::uint64_t> next_request_id_{1};
};

}  // namespace ct::platform
