// Owner dialogs: a secret or recovery passphrase entry, and a yes/no confirmation that
// gives up after two minutes. Neither reports an error: a dialog that cannot be shown, a
// cancelled entry or an unanswered question give nothing or false, which callers treat as
// the owner declining.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "ct-base/secret.hpp"

namespace ct::platform {

// Where a program's dialogs appear; every program names its own.
enum class DialogPolicy {
    // ct-cli: the controlling terminal (/dev/tty) when it can be opened, else a graphical
    // dialog when DISPLAY or WAYLAND_DISPLAY is set (run as the invoking user, never as
    // root), else none.
    terminal_first,
    // ct-mcp and ct-agent: a graphical dialog when a display is set, else none. Never the
    // terminal, which belongs to the AI client.
    graphical_only,
};

inline constexpr auto kConfirmationLimit = std::chrono::seconds(120);
inline constexpr std::size_t kSecretMaxUnits = 1024;  // UTF-16 code units

// Shows the caption "Corsanth · Save Secret / Recovery" and the message: `what`, a blank
// line, and the warning not to enter the system login password or PIN. Gives the entry when
// it has 1 to 1,024 UTF-16 code units of well-formed text, else nothing.
std::optional<ct::base::SecretString> prompt_secret_dialog(DialogPolicy policy, std::string_view what);

// Shows "Corsanth", the message and two choices, the confirm label and "取消"/"Cancel";
// Cancel is the default. True only when the owner chose the confirm label.
bool confirm_dialog(DialogPolicy policy, std::string_view message, std::string_view confirm_label);

}  // namespace ct::platform
