// `grant-mode`: shows or changes the machine-wide grant mode and the length of a remembered
// approval, or ends the current remembered window. The helper holds the settings while its
// remote runtime runs, so it is always asked first; settings.json is edited here only when
// the helper cannot serve the request and no remote state exists on this machine. Every
// change is a compare-and-swap against the settings read at the start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-cli/console.hpp"
#include "ct-ipc/settings.hpp"
#include "ct-platform/control_request.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::cli {

// The mode's name, and for `remember` " (forever)" or " (<hours>h)" with the hours in their
// shortest decimal form: what the show form prints.
std::string describe_grant_mode(const ipc::Settings& settings);

// The hours word: a decimal number (one leading "+" allowed) read whole, finite, 0 to 8760.
std::optional<double> parse_remember_hours(std::string_view word);

// The words after `grant-mode`: none (show), "forget", or a mode word and an optional hours
// word. Anything else is the usage or the hours error, found before the vault is opened.
struct GrantModeWords {
    bool forget = false;
    std::optional<ipc::GrantMode> mode;
    std::optional<double> hours;
};
base::Result<GrantModeWords> read_grant_mode_words(const std::vector<std::string>& rest);

// Replaces `expected` by `next` through the helper, or in the data folder's settings.json
// when the helper cannot serve it and no remote-state marker exists.
base::Status grant_mode_update(const std::filesystem::path& data_dir, const ipc::Settings& expected,
                               const ipc::Settings& next, const platform::PipeConnector& helper = {});

// The command with the words after `grant-mode`; the vault handle gives the data folder and
// receives the "settings" audit line of a change.
base::Status grant_mode_command(const std::vector<std::string>& rest, const vault::Vault& vault,
                                const base::json::JsonBox& client, Console& console,
                                const platform::PipeConnector& helper = {});

}  // namespace ct::cli
