// The owner's presence at this computer as the agent reports it to the helper: each step
// takes a snapshot of the session (active, locked, display, idle time, Hello), turns it into
// present, idle or away, holds a change back until it has lasted 5 seconds, and sends the
// state when it changed or when the last accepted update is 60 seconds old. Any flag that
// cannot be read leaves the snapshot undetermined there, which gives away.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"

namespace ct::platform {

enum class Presence { present, idle, away };

std::string_view presence_text(Presence state);

inline constexpr std::int64_t kIdleThresholdSeconds = 120;
inline constexpr std::int64_t kPresenceDebounceSeconds = 5;
inline constexpr std::int64_t kPresenceRepeatSeconds = 60;

// Every flag is true, false or undetermined (none).
struct PresenceSnapshot {
    std::optional<std::uint64_t> idle_seconds;
    std::optional<bool> user_match;
    std::optional<bool> session_active;
    std::optional<bool> locked;
    std::optional<bool> screen_saver;
    std::optional<bool> display_attached;
    std::optional<bool> display_on;
    std::optional<bool> remote_session;
    std::optional<bool> hello_supported;
};

// The state a snapshot stands for, before smoothing.
Presence computed_presence(const PresenceSnapshot& snapshot);

struct PresenceEvaluation {
    PresenceSnapshot snapshot;
    Presence state = Presence::away;
    std::int64_t since = 0;  // UNIX seconds at which the state began
};

using PresenceSnapshotSource = std::function<PresenceSnapshot()>;

// One per reporter. Starts away since its creation; a new state replaces the current one
// once it has been seen for 5 seconds, since the first evaluation that saw it.
class PresenceTracker {
  public:
    PresenceTracker(PresenceSnapshotSource source, std::int64_t now);
    PresenceEvaluation evaluate(std::int64_t now);

  private:
    PresenceSnapshotSource source_;
    std::mutex mutex_;
    std::optional<Presence> candidate_;
    std::int64_t candidate_first_seen_ = 0;
    std::int64_t since_;
    std::int64_t last_evaluation_;
    Presence current_ = Presence::away;
};

// What the helper accepted last, passed from step to step.
struct PresenceReportState {
    bool sent = false;
    std::int64_t last_sent_at = 0;
    std::string device_id;
    std::optional<Presence> last_state;
    std::int64_t last_since = 0;
};

struct PresenceUpdate {
    std::string device_id;
    Presence state = Presence::away;
    std::int64_t since = 0;
    std::int64_t sent_at = 0;
};

// {"op":"remote.presence.update","params":{"device_id","since","sent_at","state"}} and LF.
std::string presence_update_line(const PresenceUpdate& update);

// Delivers one update; a failure (refused, timed out, unreachable) is a failure text.
using PresenceSender = std::function<base::Status(const PresenceUpdate& update)>;

// Evaluates at `now` and sends unless the same state and since were accepted 0 to 59
// seconds ago. Gives whether an update was accepted; on a failure the report state is left
// as it was, so the next step sends again.
base::Result<bool> report_presence(PresenceReportState& state, PresenceTracker& tracker, const PresenceSender& sender,
                                   std::int64_t now);

}  // namespace ct::platform
