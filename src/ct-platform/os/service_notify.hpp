// The service manager link of the programs that run as services: systemd's notification
// socket (Type=notify) stands in for the service control dispatcher and its status reports.
#pragma once

#include "ct-base/result.hpp"

namespace ct::platform::os {

// Started by the service manager at all: NOTIFY_SOCKET is set.
base::Status check_service_manager();

// "READY=1": the running report.
base::Status notify_ready();

// "STOPPING=1": the stop-pending report. A failure changes nothing and is ignored.
void notify_stopping();

// Whether this machine was booted with systemd as its service manager (sd_booted).
bool systemd_booted();

}  // namespace ct::platform::os
