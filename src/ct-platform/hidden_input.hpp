// Hidden console input: the prompt goes to the controlling terminal and the entry is read
// from it without echo. Used for secrets and passphrases typed at the command line.
#pragma once

#include <optional>
#include <string_view>

#include "ct-base/secret.hpp"

namespace ct::platform {

// Shows `prompt` (control characters escaped, its line feeds kept) on /dev/tty and reads
// one hidden line there: Enter ends it, Backspace and Delete remove a character, Ctrl-U
// clears, Ctrl-W removes a word, Ctrl-C or Ctrl-D on an empty entry fail it, other control
// keys and escape sequences are ignored. The terminal's mode is restored afterwards, also
// when the process is ended by a signal during the entry. Nothing when there is no
// controlling terminal or the entry fails; the entry may be empty.
std::optional<ct::base::SecretString> read_hidden_line(std::string_view prompt);

}  // namespace ct::platform
