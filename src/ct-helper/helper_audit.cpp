#include "ct-helper/helper_audit.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/paths.hpp"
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

void audit_ipc_rejected(std::string_view reason) {
    ct::base::json::Json record = ct::base::json::Json::object();
    record["ok"] = false;
    record["op"] = "ipc_rejected";
    record["reason"] = ct::base::json::String(reason.data(), reason.size());
    audit_helper_event(std::move(record));
}

}  // namespace ct::helper
