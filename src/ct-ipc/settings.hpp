// The owner's grant settings as the control command and the remote store carry them. What the
// values mean, their defaults and their ranges belong to the settings file's owner.
#pragma once

#include <optional>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/result.hpp"
#include "ct-ipc/grant_mode.hpp"

namespace ct::ipc {

// `remember_until` value that means a remember window without end (2^53 - 1 milliseconds).
inline constexpr double kRememberForever = 9007199254740991.0;

struct Settings {
    GrantMode grant_mode = GrantMode::per_credential;
    double remember_hours = 0;                 // 0: a remember window has no end
    std::optional<double> remember_until;      // milliseconds since 1970-01-01 UTC; none: no window

    friend bool operator==(const Settings&, const Settings&) = default;
};

// An object of the three members, or an array of exactly three values in the order
// grant_mode, remember_hours, remember_until. Integers are widened. No range checks here.
ct::base::Result<Settings> deserialize_settings_value(const Json& value,
                                                      const ct::base::json::Document* doc = nullptr);

// Always all three members; remember_until null when none (or not finite).
Json serialize_settings(const Settings& settings);

inline constexpr double kMaxRememberHours = 8760;

// A session's settings change, checked where it is made and again where it is carried out:
// the mode by its name ("grant_mode must be one of ..."), the hours finite and 0 to 8760
// ("remember_hours must be between 0 and 8760 (0 = forever)").
ct::base::Result<GrantMode> requested_grant_mode(std::string_view name);
ct::base::Status check_requested_remember_hours(double hours);

}  // namespace ct::ipc
