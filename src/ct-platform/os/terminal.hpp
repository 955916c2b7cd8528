// The controlling terminal (/dev/tty): the stand-in for the console input and output
// devices. Prompts are written to it and answers read from it, never from standard input,
// which may be a pipe that another program fills.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "ct-base/secret.hpp"
#include "ct-base/unique_fd.hpp"

namespace ct::platform::os {

// /dev/tty opened for reading and writing; an invalid descriptor when the process has no
// controlling terminal.
ct::base::UniqueFd open_controlling_terminal();

// Writes `prompt`, then reads an entry without echo: ECHO, ICANON, ISIG and IEXTEN cleared,
// VMIN 1, VTIME 0, set with TCSANOW, type-ahead discarded once the mode is set. The keys
// are those of HiddenLineEditor. The terminal's attributes are restored on every path and
// when SIGTERM, SIGHUP, SIGQUIT or SIGINT arrives (the signal then takes its course).
// Nothing when the entry fails or the terminal cannot be used.
std::optional<ct::base::SecretString> read_hidden_entry(int tty, std::string_view prompt);

// Writes `prompt`, then reads one answer line with echo and line editing on; true only for
// "y" or "yes" (any letter case, blanks around ignored). Enter alone, the end of input, any
// other answer, no answer within `limit` or a terminal that cannot be used give false.
// Type-ahead is discarded once the mode is set; attributes are restored as above.
bool read_confirmation(int tty, std::string_view prompt, std::chrono::milliseconds limit);

}  // namespace ct::platform::os
