// The key-protection report: how the vault's master key is protected, whether the machine
// has a TPM, and whether it holds the helper's remote identity keys. Built on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-helper/os/tpm_sysfs.hpp"
#include "ct-platform/agent_registry.hpp"
#include "ct-vault/protection_status.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::helper {

// The helper's device keys: {pcp_ecdh, pcp_ecdsa, ready, evidence}. No device keys exist yet,
// so both are absent and it is not ready.
ct::base::json::Json device_key_inventory();

// The seven members of the vault's protection status.
ct::base::json::Json protection_status_to_value(const vault::VaultProtectionStatus& status);

// The whole report from its sources; the summary in the process language.
// `agent_session_type` is the logind type of the session the connected agent was started
// for, nothing when no agent is connected or the type is unknown (written as null).
ct::base::json::Json build_key_protection_report(const vault::VaultProtectionStatus& status,
                                                 const os::TpmPresence& tpm,
                                                 const ct::base::json::Json& inventory,
                                                 const std::optional<std::string>& agent_session_type);

// read_protection_status of the vault (its error unchanged), the TPM, the inventory and the
// session type of the agent open in `agents` (null: no registry, so no agent).
ct::base::Result<ct::base::json::Json> key_protection_status(const vault::Vault& vault,
                                                            const platform::AgentRegistry* agents);

// The answer to a protection status probe that speaks `protocol`: the report of the vault
// when the protocol versions match, else a failure response.
ct::base::json::Json protection_probe_reply(std::uint32_t protocol, const vault::Vault& vault,
                                            const platform::AgentRegistry* agents);

}  // namespace ct::helper
