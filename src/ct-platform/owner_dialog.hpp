// The renderer of the owner's remote-approval dialogs: reads a view record (a JSON object),
// shows it as a form (summary, plain rows, a red block, an optional scope chooser and text
// field, allow and deny with deny the default) and gives the owner's answer as a result
// record. It has no texts of its own: every word shown comes from the view, except the fixed
// caption of a label confirmation's field.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-platform/dialog_backend.hpp"

namespace ct::platform {

inline constexpr auto kOwnerDialogLimit = std::chrono::seconds(120);

// Failure codes carried in Error::code.
inline constexpr std::string_view kInvalidRemoteRequest = "invalid_remote_request";
inline constexpr std::string_view kInvalidRemoteResponse = "invalid_remote_response";
inline constexpr std::string_view kRemoteUiUnavailable = "remote_ui_unavailable";

struct OwnerDialogResult {
    bool approval = false;  // kind "approval": decision, selected, reason; else confirmed, text
    std::string decision = "cancel";
    int selected = 0;
    std::string reason;
    bool confirmed = false;
    std::string text;
};

// {"decision","selected","reason"} for an approval, {"confirmed","text"} otherwise.
ct::base::json::Json owner_dialog_result_to_json(const OwnerDialogResult& result);

// Shows the view with the graphical-only policy and blocks until it is answered, refused
// ("invalid_remote_request": no text `title`, `summary` or `deny_label`, or no usable allow
// label) or cannot be shown ("remote_ui_unavailable"). An unanswered dialog ends at 120 s
// as cancel / not confirmed.
ct::base::Result<OwnerDialogResult> show_owner_dialog(const ct::base::json::Json& view);

namespace detail {
using Now = std::function<std::chrono::steady_clock::time_point()>;
// The same over a given backend (none: nothing can be shown) and clock.
ct::base::Result<OwnerDialogResult> show_owner_dialog(DialogBackend* backend, const ct::base::json::Json& view,
                                                      const Now& now);
}  // namespace detail

}  // namespace ct::platform
