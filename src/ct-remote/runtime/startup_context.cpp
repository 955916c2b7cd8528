/*
 * Keeps one start-up context for the process behind a mutex: the first non-null one offered stays,
 * while the vault slot inside a context can be published to repeatedly under its own poisoning
 * lock.
 */
#include "ct-remote/runtime/startup_context.hpp"

#include <mutex>

namespace ct::remote {
namespace {

std::mutex g_slot_mutex;
std::shared_ptr<RemoteStartupContext> g_slot;

}  // namespace

ct::base::Status RemoteVaultSlot::publish(std::shared_ptr<ct::vault::Vault> vault) {
    return lock.hold([&]() -> ct::base::Status {
        vault_ = std::move(vault);
        return {};
    });
}

ct::base::Result<std::shared_ptr<ct::vault::Vault>> RemoteVaultSlot::current() {
    return lock.hold([&]() -> ct::base::Result<std::shared_ptr<ct::vault::Vault>> { return vault_; });
}

ct::base::Status install_remote_startup_context(std::shared_ptr<RemoteStartupContext> context) {
    // Refused before the slot is looked at, so a null offer does not use up the single
    // installation.
    if (!context)
        return ct::base::Error::invalid("no remote start-up context");
    std::lock_guard lock(g_slot_mutex);
    if (g_slot)
        return ct::base::Error::with_code("remote_already_initialized", "remote_already_initialized");
    g_slot = std::move(context);
    return {};
}

std::shared_ptr<RemoteStartupContext> remote_startup_context() {
    std::lock_guard lock(g_slot_mutex);
    return g_slot;
}

}  // namespace ct::remote
