// The command line's entry: the language choice, the sorting of the command words into the
// remote commands, help, run, the key maintenance commands and the vault commands, the
// checks each family needs, and the exit status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-cli/console.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::cli {

// Writes "corsanth: ", the message and LF to standard error; gives 1, the status the
// process then ends with.
int report_error_and_exit(Console& console, std::string_view message);

// "run vault command: " (Chinese "在终端执行 ") and the word, cleaned for a prompt and cut
// to 24 characters: what the owner's unlock confirmation shows.
std::string command_unlock_purpose(std::string_view word);

// The command word on the opened vault: a vault command, the scan or grant-mode, or "Unknown command", the word,
// an empty line and the usage. `unlocked`, when given, is what the unlock read for a get.
base::Status run_opened_vault_command(std::string_view word, const std::vector<std::string>& rest,
                                      vault::Vault& vault, const base::json::JsonBox& client, Console& console,
                                      std::optional<vault::UnlockedCredential> unlocked = std::nullopt);

// Runs one command line (the words after the program name) and gives the exit status:
// 0 done, 1 a reported failure, 2 to 6 a remote command's error class.
int main_dispatch(std::vector<std::string> words, Console& console);

// The program: process set-up, then main_dispatch on the standard streams.
int program_main(int argc, char** argv);

}  // namespace ct::cli
