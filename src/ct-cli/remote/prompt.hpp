// Questions the remote commands ask the owner at the terminal: a line typed within a time
// limit, and the y/N answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ct-cli/console.hpp"
#include "ct-cli/remote/errors.hpp"

namespace ct::cli {

// Without a console on standard input: "user_cancelled" at once, nothing written. Otherwise
// the prompt on standard error (no line feed; a refused write is the I/O error's code), then
// one line waited for at most `seconds`: the line, or nothing when the time ran out or the
// input ended.
RemoteOutcome<std::optional<std::string>> prompt_line_with_timeout(Console& console, std::string_view prompt,
                                                                   std::int64_t seconds);

// Exactly "y" or "Y".
bool is_yes_answer(std::string_view line);

}  // namespace ct::cli
