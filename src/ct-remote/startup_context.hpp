// The record that start-up hands to remote-approval start-up, held in a process-wide
// set-once slot.
#pragma once

#include <filesystem>
#include <memory>
#include <semaphore>
#include <string>

#include "ct-base/result.hpp"
#include "ct-platform/agent_registry.hpp"

namespace ct::platform {
class DeviceKeyFactory;
}

namespace ct::remote {

// How remote start-up reaches the owner's agent for hardware-key operations: bound to the
// owner's SID text (empty when it could not be written) and to the agent registry.
struct AgentKeyAccess {
    std::string owner_sid;
    std::shared_ptr<ct::platform::AgentRegistry> agents;
};

struct RemoteStartupContext {
    RemoteStartupContext(std::filesystem::path state_dir, AgentKeyAccess key_access)
        : state_dir(std::move(state_dir)), key_access(std::move(key_access)) {}

    std::filesystem::path state_dir;  // "remote" under the data folder
    AgentKeyAccess key_access;
    // The device keys of every role, built once the runtime exists (the strong role reaches
    // the agent through it); null before.
    std::shared_ptr<const ct::platform::DeviceKeyFactory> device_keys;
    std::binary_semaphore startup_permit{1};  // serialises remote start-up
};

// Stores the context; every later call drops the offered one and fails with the code
// "remote_already_initialized".
ct::base::Status install_remote_startup_context(std::shared_ptr<RemoteStartupContext> context);

// The installed context, or null while none is.
std::shared_ptr<RemoteStartupContext> remote_startup_context();

}  // namespace ct::remote
