// The key-protection report as a short text for people, in the process language.
#pragma once

#include <string>

#include "ct-base/json.hpp"

namespace ct::platform {

// Ten lines, each ended by LF: an empty line, the title between ten "=" on each side, the
// scheme, hardware, TPM and authorization rows, the summary, the recovery row, the memory
// note, forty "=". Never fails: a missing or unexpected member shows its fall-back text.
// The scheme "windows_hello_software" and the authorization "windows_hello" are shown as
// what they are on Linux: the agent's software key and a confirmation in its dialog.
std::string render_protection_status(const ct::base::json::Json& report);

}  // namespace ct::platform
