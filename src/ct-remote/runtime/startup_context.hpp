// The record that start-up hands to remote-approval start-up, held in a process-wide
// set-once slot: where the remote state lives, how the device keys are reached, the locks
// that keep start-ups apart and the remote vault a finished start-up publishes.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ct-async/async_lock.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-records/enums.hpp"
#include "ct-remote/runtime/helper_production.hpp"
#include "ct-remote/runtime/remote_install.hpp"
#include "ct-vault/vault_handle.hpp"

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

// A mutex that a holder leaving by an exception leaves poisoned: every later holder is refused
// with "state_unavailable" and the exception goes on to the first holder's caller.
class PoisoningLock {
  public:
    template <class Section>
    auto hold(const Section& section) -> decltype(section()) {
        std::lock_guard lock(mutex_);
        if (poisoned_)
            return ct::base::coded_error("state_unavailable");
        try {
            return section();
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }
    bool poisoned() const {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

  private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
};

// The remote vault of the last successful start-up, for the other remote entry points.
class RemoteVaultSlot {
  public:
    // Replaces what the slot holds; "state_unavailable" (and the slot unchanged) once poisoned.
    ct::base::Status publish(std::shared_ptr<ct::vault::Vault> vault);
    // The published vault (null before any); "state_unavailable" once poisoned.
    ct::base::Result<std::shared_ptr<ct::vault::Vault>> current();

    PoisoningLock lock;

  private:
    std::shared_ptr<ct::vault::Vault> vault_;
};

struct RemoteStartupContext {
    RemoteStartupContext(std::filesystem::path state_dir, AgentKeyAccess key_access)
        : state_dir(std::move(state_dir)), key_access(std::move(key_access)) {}

    std::filesystem::path state_dir;  // "remote" under the data folder
    AgentKeyAccess key_access;
    ct::records::DeviceOs os{ct::records::DeviceOsName::linux};
    // The device keys of every role (the strong role reaches the agent through it); null when
    // the helper has none, and then only a software identity can be made or loaded.
    std::shared_ptr<const ct::platform::DeviceKeyFactory> device_keys;
    // A new production object for each start-up (its process inspector and the agent's
    // dialogs are the helper's), keeping the start-up's time; null: the runtime runs without
    // one, and so without an engine.
    std::function<std::shared_ptr<HelperProduction>(std::shared_ptr<const RemoteClock> clock)> make_production;
    // Where the installed runtime's tasks run; without an executor installation fails with
    // "runtime_unavailable".
    RemoteTasks tasks;
    std::shared_ptr<const RemoteClock> clock;  // null: the system clock

    PoisoningLock startup_lock;   // serialises start-ups, bootstrap and installation included
    ct::async::AsyncLock setup_lock;  // one pairing set-up or account recovery at a time
    RemoteVaultSlot remote_vault;
};

// The record every remote entry point is handed.
using RemoteHostState = RemoteStartupContext;

// Stores the context; every later call drops the offered one and fails with the code
// "remote_already_initialized".
ct::base::Status install_remote_startup_context(std::shared_ptr<RemoteStartupContext> context);

// The installed context, or null while none is.
std::shared_ptr<RemoteStartupContext> remote_startup_context();

}  // namespace ct::remote
