// Read-only access with the recovery passphrase: asking for the existing passphrase,
// opening the vault with it without hardware, helper or write lock, `recovery-check`, and
// the opening step of `recovery-read`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-cli/console.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::cli {

// "Enter the vault's recovery passphrase: " through hidden console input (standard input a
// console) or the secret dialog. Fails with "Recovery passphrase entry cancelled or failed".
base::Result<base::SecretString> prompt_recovery_passphrase(Console& console);

// Forgets any key of the handle, decrypts vault.enc with the master key unwrapped from the
// recovery wrap, and installs that key read-only: every save through the handle is then
// refused. Gives the number of credentials over all types. Writes nothing.
base::Result<std::uint64_t> open_vault_read_only_with_recovery(vault::Vault& vault, std::string_view passphrase);

// `recovery-check`: no further words; the passphrase opens the vault read-only, one audit
// line "recovery-check", and the verification text with the credential count.
base::Status recovery_check(const std::vector<std::string>& rest, vault::Vault& vault,
                            const base::json::JsonBox& client, Console& console);

// The opening of `recovery-read`: passphrase, read-only opening recorded as
// "recoveryUnlock", and the notice on standard error.
base::Status open_for_recovery_read(vault::Vault& vault, const base::json::JsonBox& client, Console& console);

// "This command takes no arguments; never put passphrases on the command line" when `rest`
// holds any word.
base::Status refuse_arguments(const std::vector<std::string>& rest);

}  // namespace ct::cli
