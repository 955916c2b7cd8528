/*
 * Keeps the device id in one global guarded by a mutex, while the runtime handle is null and both
 * start-up calls fail without reading their arguments.
 */
#include "ct-helper/remote/remote_runtime.hpp"

#include <mutex>

namespace ct::helper::remote {

namespace {

std::mutex g_device_id_mutex;
std::optional<std::string> g_device_id;

ct::base::Error unavailable() { return ct::base::Error::with_code("remote_unavailable", "remote_unavailable"); }

}  // namespace

std::shared_ptr<RemoteRuntime> remote_runtime_handle() { return nullptr; }

std::optional<std::string> helper_device_id() {
    std::lock_guard lock(g_device_id_mutex);
    // The copy is made under the lock, so a later store cannot change the string a caller holds;
    // empty until the first store.
    return g_device_id;
}

void store_helper_device_id(std::string device_id) {
    std::lock_guard lock(g_device_id_mutex);
    g_device_id = std::move(device_id);
}

ct::base::Status start_remote_runtime(const RemoteStartupContext&) { return unavailable(); }

ct::base::Status bootstrap_remote_runtime(const RemoteStartupContext&, const BootstrapRequest&) {
    return unavailable();
}

}  // namespace ct::helper::remote
