// The one exchange through which the command line reads and changes the owner's settings
// while the helper holds them: the control command "remote_settings".
#pragma once

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-ipc/settings.hpp"
#include "ct-platform/control_request.hpp"

namespace ct::cli {

// Sends `request` (an empty object reads the settings; {expected, next} swaps them) and gives
// the settings the helper answers with. Errors carry a code and the command line's message for
// it: "ipc_unavailable" (or "timeout") when the helper cannot be reached, the helper's own
// code when it refuses (its `error` text, or the `code` of an `error` object),
// "invalid_response" for a reply that does not read.
base::Result<ipc::Settings> remote_settings_request(const base::json::Json& request,
                                                    const platform::PipeConnector& helper = {});

}  // namespace ct::cli
