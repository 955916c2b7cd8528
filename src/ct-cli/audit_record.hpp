// The audit lines the command line writes: the audit client object that every one of them
// carries, and the wrapper that records a vault operation around its run.
#pragma once

#include <string_view>
#include <utility>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::cli {

// {"client":"corsanth-cli","user":SUDO_USER or null}, with "access":
// "recovery_passphrase_read_only" added in recovery-read mode. `user` is null unless
// SUDO_USER is set and valid UTF-8.
base::json::JsonBox audit_client_object(bool recovery_read_only);

// Appends {…further, "op", "ok", "error" (only on failure), "client"}; `failure` is null on
// success. A line that cannot be appended changes nothing: the operation's outcome stands.
void record_vault_op(const vault::Vault& vault, std::string_view op, base::json::JsonBox further,
                     const base::json::JsonBox& client, const base::Error* failure);

// Runs the operation, records its line, and gives its result.
template <typename Run>
auto audited_vault_op(const vault::Vault& vault, std::string_view op, base::json::JsonBox further,
                      const base::json::JsonBox& client, Run&& run) -> decltype(run()) {
    auto result = std::forward<Run>(run)();
    record_vault_op(vault, op, std::move(further), client, result.ok() ? nullptr : &result.error());
    return result;
}

// The members {"type": type} and {"type": type, "name": name} of the vault commands' lines.
base::json::JsonBox type_member(std::string_view type);
base::json::JsonBox type_and_name_members(std::string_view type, std::string_view name);

}  // namespace ct::cli
