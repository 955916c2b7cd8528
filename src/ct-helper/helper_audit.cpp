/*
 * Builds small JSON records and appends them to the audit log, discarding the result of the
 * append. Helper and peer events go straight to the log, while refused requests first pass a rate
 * gate that is shared by all callers naming the same data folder.
 */
#include "ct-helper/helper_audit.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "ct-base/paths.hpp"
#include "ct-platform/refusal_audit.hpp"
#include "ct-vault/audit_log.hpp"

namespace ct::helper {

void audit_helper_event(ct::base::json::Json record) {
    const vault::Vault vault = vault::build_data_dir_paths(base::paths::data_dir());
    (void)vault::append_audit_record(vault, std::move(record));
}

void audit_peer_event(std::string_view op, std::string_view reason) {
    ct::base::json::Json record = ct::base::json::Json::object();
    record["op"] = ct::base::json::String(op.data(), op.size());
    record["reason"] = ct::base::json::String(reason.data(), reason.size());
    audit_helper_event(std::move(record));
}

void audit_ipc_rejected(const boost::asio::any_io_executor& executor, std::string_view reason) {
    audit_ipc_rejected(executor, reason, base::paths::data_dir());
}

void audit_ipc_rejected(const boost::asio::any_io_executor& executor, std::string_view reason,
                        const std::filesystem::path& data_dir) {
    // One rate per audit log (the helper has one): its listeners share it, so a flood on any
    // of them counts against the same second.
    static std::mutex mutex;
    // Gates are never removed, so each distinct path keeps its entry until the process ends.
    static std::map<std::filesystem::path, std::shared_ptr<platform::RefusalAudit>> by_log;
    std::shared_ptr<platform::RefusalAudit> refusals;
    {
        // The lock covers only finding or creating the gate. The copied pointer lets the refusal
        // be handled after the lock is released.
        std::lock_guard lock(mutex);
        auto& gate = by_log[data_dir];
        if (!gate)
            gate = platform::RefusalAudit::create("reason");
        refusals = gate;
    }
    ct::base::json::Json record = ct::base::json::Json::object();
    record["ok"] = false;
    record["op"] = "ipc_rejected";
    record["reason"] = ct::base::json::String(reason.data(), reason.size());
    // The folder is captured by value because the summary timer can run this after the caller's
    // reference is gone.
    refusals->refused(executor, std::move(record), [data_dir](ct::base::json::Json line) {
        (void)vault::append_audit_record(vault::build_data_dir_paths(data_dir), std::move(line));
    });
}

}  // namespace ct::helper
