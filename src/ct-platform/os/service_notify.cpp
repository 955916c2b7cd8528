/*
 * Reports the state of a service to systemd through libsystemd and tests for its presence; no
 * state is kept between calls.
 */
#include "ct-platform/os/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace ct::platform::os {

namespace {
base::Error not_under_systemd() {
    return base::Error::other("NOTIFY_SOCKET is not set (--service runs under systemd)");
}
}  // namespace

base::Status check_service_manager() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0')
        return not_under_systemd();
    return base::ok_status();
}

base::Status notify_ready() {
    // The first argument 0 leaves NOTIFY_SOCKET in the environment, so that notify_stopping can
    // still reach the manager.
    const int sent = ::sd_notify(0, "READY=1");
    if (sent < 0)
        return base::Error::os(-sent, "cannot send READY=1 to the service manager: " +
                                          base::errno_text(-sent));
    // sd_notify gives 0 when NOTIFY_SOCKET is unset: nothing was sent, which is an error here.
    if (sent == 0)
        return not_under_systemd();
    return base::ok_status();
}

void notify_stopping() { (void)::sd_notify(0, "STOPPING=1"); }

// A negative errno result also counts as not booted with systemd.
bool systemd_booted() { return ::sd_booted() > 0; }

}  // namespace ct::platform::os
