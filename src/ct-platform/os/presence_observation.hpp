// What the agent can read of its login session for presence: logind's facts of the session
// named by XDG_SESSION_ID (state, seat, remote, the lock and idle hints) and the DRM
// connectors of sysfs for the display. Each reading may fail; a failed one stays unread and
// the snapshot built from it is undetermined there, which gives away.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "ct-platform/presence.hpp"

namespace ct::platform::os {

// The displays as the DRM connectors show them. Attached: a connector whose `status` is
// "connected" and `enabled` "enabled". On: one of those reads `dpms` "On"; off when all of
// them read "Off"; otherwise undetermined.
struct DisplayReading {
    bool attached = false;
    std::optional<bool> on;
};

// The connectors <sysfs_root>/class/drm/card*-*/; no readable folder: not attached, on
// undetermined.
DisplayReading read_drm_displays(const std::filesystem::path& sysfs_root = "/sys");

struct PresenceObservation {
    std::optional<std::string> session_id;  // XDG_SESSION_ID when logind knows the session
    uid_t expected_uid = 0;                 // the agent's user at start-up
    std::optional<uid_t> own_uid;           // the agent's user now
    std::optional<uid_t> session_uid;
    std::optional<std::string> state;  // "active", "online", "closing"
    std::optional<std::string> seat;   // none: the session has no seat, or it was unreadable
    std::optional<std::string> seat_active_session;
    std::optional<bool> remote;
    std::optional<bool> locked_hint;
    std::optional<bool> idle_hint;
    std::optional<std::uint64_t> idle_since_us;  // realtime microseconds
    std::int64_t now_us = 0;                     // realtime microseconds of the reading
    DisplayReading displays;
    std::optional<bool> hello_supported;
};

// The snapshot of one observation.
PresenceSnapshot presence_snapshot(const PresenceObservation& observation);

// Reads logind (sd-login, and the hints through sd-bus on the system bus) for the session
// `session_id` (none: every session fact unread) and the displays under `sysfs_root`. Hello
// is left for the caller.
PresenceObservation observe_presence(const std::optional<std::string>& session_id, uid_t expected_uid,
                                     const std::filesystem::path& sysfs_root = "/sys");

}  // namespace ct::platform::os
