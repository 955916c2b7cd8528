// The first-message router: what an elevated process's connection on the helper socket
// gets. One line within 5 seconds, then a protection probe answer, a control command, the
// remote session, or a close without an answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ct-helper/admission.hpp"
#include "ct-helper/listener.hpp"
#include "ct-platform/agent_registry.hpp"

namespace ct::helper {

inline constexpr std::size_t kFirstLineLimit = 65535;  // for anything but a remote request

struct RouterInput {
    bool installed_cli = false;              // the installed ct-cli (image and chain)
    std::optional<remote::RemoteCallerInfo> caller;  // none: no remote caller kind
    std::string owner_sid_text;              // empty when the owner SID could not be written
    std::shared_ptr<std::atomic<std::uint64_t>> live_sessions;
    std::shared_ptr<platform::AgentRegistry> agents;
};

boost::asio::awaitable<void> route_elevated_connection(LocalSocket socket, RouterInput input);

}  // namespace ct::helper
