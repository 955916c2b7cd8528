/*
 * Opens the controlling terminal for each call and reads the entry there; without one it returns
 * before the prompt is escaped.
 */
#include "ct-platform/hidden_input.hpp"

#include "ct-base/display_text.hpp"
#include "ct-platform/os/terminal.hpp"

namespace ct::platform {

std::optional<ct::base::SecretString> read_hidden_line(std::string_view prompt) {
    const ct::base::UniqueFd tty = os::open_controlling_terminal();
    if (!tty)
        return std::nullopt;
    return os::read_hidden_entry(tty.get(), ct::base::escape_display_text(prompt));
}

}  // namespace ct::platform
