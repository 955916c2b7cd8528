// The service manager link: systemd's notification socket (Type=notify) stands in for the
// service control dispatcher and its status reports.
#pragma once

#include "ct-base/result.hpp"

namespace ct::helper::os {

// Started by the service manager at all: NOTIFY_SOCKET is set.
base::Status check_service_manager();

// "READY=1": the running report, sent before the runtime and the start-up checks exist.
base::Status notify_ready();

// "STOPPING=1": the stop-pending report. A failure changes nothing and is ignored.
void notify_stopping();

}  // namespace ct::helper::os
