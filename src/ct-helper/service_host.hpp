// The two ways the helper runs: as the systemd service and in a console.
#pragma once

namespace ct::helper {

// --service: requires the service manager (NOTIFY_SOCKET), reports READY=1 at once and
// STOPPING=1 on the first SIGTERM, ignores SIGHUP, SIGUSR1 and SIGUSR2, runs run_helper
// and gives tasks still running at most 5 seconds after it returns. Returns the exit status.
int run_service_mode();

// --console: runs run_helper until the first SIGINT, then releases the runtime. SIGTERM and
// SIGQUIT keep their default action. Returns the exit status.
int run_console_mode();

}  // namespace ct::helper
