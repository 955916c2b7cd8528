#include "ct-platform/presence.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"

namespace ct::platform {

std::string_view presence_text(Presence state) {
    switch (state) {
        case Presence::present:
            return "present";
        case Presence::idle:
            return "idle";
        case Presence::away:
            break;
    }
    return "away";
}

Presence computed_presence(const PresenceSnapshot& s) {
    const bool usable = s.user_match == true && s.session_active == true && s.locked == false &&
                        s.screen_saver == false && s.display_attached && s.display_on && s.remote_session &&
                        s.hello_supported == true;
    if (!usable)
        return Presence::away;
    const auto by_idle_time = [&] {
        if (!s.idle_seconds)
            return Presence::away;
        return *s.idle_seconds >= static_cast<std::uint64_t>(kIdleThresholdSeconds) ? Presence::idle
                                                                                    : Presence::present;
    };
    if (*s.display_attached && *s.display_on)
        return by_idle_time();
    if (*s.remote_session && s.idle_seconds)
        return by_idle_time();
    return Presence::away;
}

PresenceTracker::PresenceTracker(PresenceSnapshotSource source, std::int64_t now)
    : source_(std::move(source)), since_(now), last_evaluation_(now) {}

PresenceEvaluation PresenceTracker::evaluate(std::int64_t now) {
    PresenceEvaluation out;
    out.snapshot = source_ ? source_() : PresenceSnapshot{};
    const Presence computed = computed_presence(out.snapshot);
    std::lock_guard lock(mutex_);
    if (now < last_evaluation_) {
        // The clock went back: start over from away rather than trust older times.
        current_ = Presence::away;
        since_ = now;
        candidate_.reset();
    }
    last_evaluation_ = now;
    if (computed == current_) {
        candidate_.reset();
    } else if (candidate_ == computed) {
        if (now - candidate_first_seen_ >= kPresenceDebounceSeconds) {
            current_ = computed;
            since_ = candidate_first_seen_;
            candidate_.reset();
        }
    } else {
        candidate_ = computed;
        candidate_first_seen_ = now;
    }
    out.state = current_;
    out.since = since_;
    return out;
}

std::string presence_update_line(const PresenceUpdate& update) {
    using base::json::Json;
    const Json line{{"op", "remote.presence.update"},
                    {"params",
                     Json{{"device_id", update.device_id},
                          {"state", presence_text(update.state)},
                          {"since", update.since},
                          {"sent_at", update.sent_at}}}};
    return base::json::to_std(base::json::write_compact(line)) + "\n";
}

base::Result<bool> report_presence(PresenceReportState& state, PresenceTracker& tracker, const PresenceSender& sender,
                                   std::int64_t now) {
    const PresenceEvaluation evaluation = tracker.evaluate(now);
    // Both times are readings of the clock, 0 or more, so the difference cannot overflow; a
    // clock that went back sends at once.
    if (state.sent && state.last_state == evaluation.state && state.last_since == evaluation.since &&
        now >= state.last_sent_at && now - state.last_sent_at < kPresenceRepeatSeconds)
        return false;
    const PresenceUpdate update{state.device_id, evaluation.state, evaluation.since, now};
    CT_TRY(sender(update));
    state.last_state = evaluation.state;
    state.last_since = evaluation.since;
    state.sent = true;
    state.last_sent_at = now;
    return true;
}

}  // namespace ct::platform
