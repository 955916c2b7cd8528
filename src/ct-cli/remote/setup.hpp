// `setup-remote <account-id> [--software] [--label <label>]`: creates the helper's
// remote-approval identity through the control command "remote_bootstrap", protected by a
// new recovery passphrase that the owner types twice.
#pragma once

#include <string>
#include <vector>

#include "ct-base/result.hpp"
#include "ct-cli/console.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::cli {

// Success once the helper has answered `ok` true; otherwise the text to report: an option
// error, the passphrase entry's, the exchange's, or the helper's refusal ("Remote setup
// failed" when it gives none).
base::Status setup_remote(const std::vector<std::string>& rest, Console& console,
                          const platform::PipeConnector& helper = {});

}  // namespace ct::cli
