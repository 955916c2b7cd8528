/*
 * Narrows the account's trusted devices to those an audience reaches. A filter without store
 * access picks by capability and id; the resolver feeds it the trusted list under the state lock
 * and, for "*" alone, drops the devices that opted out. The result is a copy that stays usable
 * after the lock is released.
 */
#include "ct-remote/grants/recipients.hpp"

#include <optional>
#include <string>

#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::records::DeviceRecord;

std::vector<DeviceRecord> filter_recipient_devices(const std::vector<DeviceRecord>& devices, std::string_view audience) {
    std::vector<DeviceRecord> out;
    for (const DeviceRecord& device : devices) {
        bool executes = false;
        // The flag is gathered over all capabilities before the device is added, so one listing
        // `execute` twice still appears once.
        for (const auto& cap : device.caps)
            executes = executes || cap.named() == ct::records::DeviceCapabilityName::execute;
        if (executes && (audience == "*" || device.device_id == audience))
            out.push_back(device);
    }
    return out;
}

Result<std::vector<DeviceRecord>> resolve_recipients(RemoteRuntime& runtime, std::string_view audience) {
    CT_ASSIGN_OR_RETURN(StateGuard state, runtime.lock_remote_state());
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::RemoteStore& db = sqlite->db();
    CT_ASSIGN_OR_RETURN(const std::vector<DeviceRecord> trusted,
                        store::list_trusted_devices(db, runtime.account_id()));
    std::vector<DeviceRecord> reached = filter_recipient_devices(trusted, audience);
    // A device named by its id skips this step, so its exclusion setting does not matter then. An
    // absent setting counts as not excluded, but one that cannot be read fails the whole call.
    if (audience == "*") {
        std::vector<DeviceRecord> kept;
        for (DeviceRecord& device : reached) {
            CT_ASSIGN_OR_RETURN(const std::optional<bool> excluded,
                                store::store_get_setting<bool>(db, "global_excluded:" + device.device_id));
            if (!excluded.value_or(false))
                kept.push_back(std::move(device));
        }
        reached = std::move(kept);
    }
    // Checked after the exclusions, so "*" with every device opted out fails too, and a successful
    // result holds at least one device.
    if (reached.empty())
        return ct::base::coded_error("wrong_recipient");
    return reached;
}

}  // namespace ct::remote
