// The settings a directive judges and changes: the grant mode, the unlock time-to-live and the
// approval classes as one state, and the writes of the settings the operations change, each
// with its one "setting_changed" entry in the directive's own transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-ipc/grant_mode.hpp"
#include "ct-records/directive.hpp"
#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

inline constexpr std::string_view kMissingState = "missing_state";
inline constexpr std::string_view kInvalidApprovalClass = "invalid_approval_class";

// A directive's mode text: per_use, per_credential, per_session, or "remember:" with a
// decimal number of hours (an optional leading "+", digits only, at most 2^64 − 1) and "h".
struct DirectiveModeText {
    ct::ipc::GrantMode mode = ct::ipc::GrantMode::per_credential;
    std::uint64_t hours = 0;  // remember only; 0: without end
};
// None for any other text ("all", "remember", a fraction, a sign "-", a number too large).
std::optional<DirectiveModeText> parse_directive_mode(std::string_view text);

// The configured classes overlaid by the `classes` setting (by name), the `mode` setting and
// the `unlock_ttl` setting, else the configured time-to-live. "missing_state" without a mode;
// "invalid_approval_class" for a classes setting that is not an object or a class without a
// non-negative integer `exp_s`; the store's read codes. Under the state lock.
ct::base::Result<ct::records::DirectiveStateWire> load_directive_state(RemoteRuntime& runtime, StateGuard& state);

// Writes one directive-controlled setting with `set_by` as its setter, inside the caller's
// transaction. `mode` takes a mode text (remember:<N>h with N at most 8760, or one of the
// three other grant modes) and becomes the owner's grant mode; every other key is stored as
// its canonical JSON. "invalid_settings", the store's and the audit's codes.
ct::base::Status put_directive_setting(RemoteRuntime& runtime, StateGuard& state, std::string_view key,
                                       const ct::base::json::Json& value, std::string_view set_by);

}  // namespace ct::remote
