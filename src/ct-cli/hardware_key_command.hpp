// The owner's commands for the protection of the master key: setting up the device key (or
// migrating a file-key vault to it), testing it, re-binding the vault with the recovery
// passphrase, rotating key and passphrase, removing what a migration left, and checking the
// recovery passphrase. The key operations reach the owner's agent through the helper; the
// vault files are changed in this process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-cli/console.hpp"
#include "ct-platform/control_request.hpp"
#include "ct-vault/key_slot.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::cli {

// What the hardware-key commands work with besides the vault.
// The owner's yes/no confirmation: the message and the confirm label; Cancel is the default.
using ConfirmFunction = std::function<bool(std::string_view message, std::string_view confirm_label)>;

// The command line's confirmation dialog (the terminal first).
bool confirm_on_terminal_first(std::string_view message, std::string_view confirm_label);

struct KeyCommandContext {
    Console& console;
    vault::HardwareKeyOps& keys;        // the device key, through the owner's agent
    platform::PipeConnector helper;     // for the session count; empty: the helper's socket
    ConfirmFunction confirm = confirm_on_terminal_first;
};

// Whether `word` is one of setup-hello, setup-enclave, migrate-to-enclave, hello-test,
// enclave-test, recover-vault, rotate-recovery, finish-enclave-migration and recovery-check.
bool is_hardware_key_word(std::string_view word);

// Runs the command named by `word` (is_hardware_key_word must hold). Success when it ran to
// its end; otherwise the error to report.
base::Status hardware_key_command(std::string_view word, const std::vector<std::string>& rest, vault::Vault& vault,
                                  const base::json::JsonBox& client, KeyCommandContext& context);

// A new recovery passphrase typed twice: 12 to 1,024 bytes, both entries equal; otherwise
// asked again with the reason in front. Fails only when an entry is cancelled or fails.
base::Result<base::SecretString> prompt_new_recovery_passphrase(Console& console);

// Succeeds only when the helper answers the control command "sessions" within 6 seconds
// with a `sessions` member that is the integer 0.
base::Status ensure_no_sessions(const platform::PipeConnector& helper = {});

}  // namespace ct::cli
