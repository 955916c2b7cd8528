// The vault commands that run in this process on the unlocked (or recovery read-only) vault:
// types, list, get, set, delete, delete-type and audit. Each vault operation is recorded as
// one audit line; failures come back as the error to report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-cli/console.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::cli {

inline constexpr std::uint64_t kDefaultAuditLines = 50;
inline constexpr std::size_t kAuditTailBytes = 4194304;
inline constexpr std::size_t kMaxValueUnits = 65536;  // UTF-16 code units

// The words after `set`.
struct SetOptions {
    std::vector<std::string> positionals;
    std::optional<std::string> description;       // --desc
    std::optional<std::string> type_description;  // --type-desc
    std::map<std::string, std::string> attributes;  // --attr key=value
    bool overwrite = false;                         // --overwrite
};

// Whether `word` names one of the seven vault commands.
bool is_vault_command(std::string_view word);

// The checks of a vault command's words that need no vault: their count, the type and name
// under the vault's name rules, the options of `set` and their values. The usage line or
// the rule's message on failure.
base::Status check_vault_command_words(std::string_view word, const std::vector<std::string>& rest);

// Runs the vault command named by `word` (is_vault_command must hold), its words checked
// first. `unlocked` is what the unlock read for a get, if anything.
base::Status run_vault_command(std::string_view word, const std::vector<std::string>& rest, vault::Vault& vault,
                               const base::json::JsonBox& client, Console& console,
                               std::optional<vault::UnlockedCredential> unlocked = std::nullopt);

// One pass from left to right: --desc, --type-desc and --attr take the next word, a later
// one replacing an earlier one (per key for --attr); --overwrite is a flag; every other word
// is positional.
base::Result<SetOptions> parse_set_options(const std::vector<std::string>& words);

// The value of `set`: typed twice through hidden console input when standard input is a
// console; otherwise standard input to its end without its trailing CR and LF characters
// (input that is not UTF-8 reads as nothing). A failed read is an error, never a shorter value.
base::Result<base::SecretString> read_credential_value(Console& console, std::string_view label);

// Decimal digits with an optional leading "+"; nothing for anything else or beyond 64 bits.
std::optional<std::uint64_t> parse_line_count(std::string_view word);

}  // namespace ct::cli
