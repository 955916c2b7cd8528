// The text a person reads for each kind of remote result: fixed texts in the process
// language, values from the helper, the relay or a device cleaned first, columns separated by
// TAB, and the unattended warning in red only on a terminal.
#pragma once

#include <string>

#include "ct-cli/remote/success.hpp"

namespace ct::cli {

// The whole text without a final line feed. `terminal`: standard output is a terminal, read
// just before printing. `summary`: the status command's --summary.
std::string print_remote_result(const RemoteSuccess& success, bool terminal, bool summary);

}  // namespace ct::cli
