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
#include "ct-platform/os/tpm_store.hpp"
#include "ct-vault/protection_status.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::helper {

// The seven members of the vault's protection status.
ct::base::json::Json protection_status_to_value(const vault::VaultProtectionStatus& status);

// The whole report from its sources; the summary in the process language.
// `agent_session_type` is the logind type of the session the connected agent was started
// for, nothing when no agent is connected or the type is unknown (written as null).
ct::base::json::Json build_key_protection_report(const vault::VaultProtectionStatus& status,
                                                 const os::TpmPresence& tpm,
                                                 const ct::base::json::Json& inventory,
                                                 const std::optional<std::string>& agent_session_type);

// read_protection_status of the vault (its error unchanged), the TPM, the inventory of the
// device keys in `keys` (the machine's TPM unless a test gives another store) and the
// session type of the agent open in `agents` (null: no registry, so no agent).
ct::base::Result<ct::base::json::Json> key_protection_status(
    const vault::Vault& vault, const platform::AgentRegistry* agents,
    const platform::os::TpmStoreOpener& keys = platform::os::machine_tpm_store());

// The answer to a protection status probe that speaks `protocol`: the report of the vault
// when the protocol versions match, else a failure response.
ct::base::json::Json protection_probe_reply(std::uint32_t protocol, const vault::Vault& vault,
                                            const platform::AgentRegistry* agents,
                                            const platform::os::TpmStoreOpener& keys = platform::os::machine_tpm_store());

}  // namespace ct::helper
