// The error of every remote command: the message that belongs to each code, the cleaning of
// texts from the helper, the relay or a device before they reach the terminal, and the two
// printed forms of an error (a line for people, a JSON line for scripts).
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "ct-base/result.hpp"
#include "ct-cli/remote/results.hpp"

namespace ct::cli {

// The error value of the remote commands.
using CliError = RemoteCommandError;

// A remote command's value or its error.
template <typename T>
using RemoteOutcome = std::variant<T, CliError>;

// The text with every control character (U+0000 to U+001F, U+007F to U+009F) shown as "?";
// everything else, other non-ASCII characters included, is kept. Ill-formed UTF-8 is read
// lossily (U+FFFD), since a stray byte could act as a control sequence on a terminal.
std::string sanitize_text(std::string_view text);

// The command line's own message for a code, whoever raised it; codes compared exactly. A
// code without a message of its own is named (cleaned) inside the fallback text.
std::string error_message_for_code(std::string_view code);

// `code` with error_message_for_code's message.
CliError error_for_code(std::string_view code);

// "invalid_argument" with the given pair of texts.
CliError invalid_argument_error(std::string_view zh, std::string_view en);

// "invalid_response": a reply or record of the helper that does not read.
CliError invalid_response_error();

// "user_cancelled": the owner did not confirm in time, typed something else, or there was no
// console to ask on.
CliError user_cancelled_error();

// Any code with the given pair of texts.
CliError new_remote_error(std::string_view code, std::string_view zh, std::string_view en);

// "relay_unreachable" for a failed health check; the failure's own text is dropped.
CliError relay_unreachable_from_io(const base::Error& error);

// The printed form, without its line feed: "corsanth: " and the cleaned message (the
// cleaned completed devices on a second line); with `json` the compact
// {"error":{"code":…,"completed_devices":…,"message":…},"ok":false} of the texts as they are.
std::string print_remote_error(const CliError& error, bool json);

}  // namespace ct::cli
