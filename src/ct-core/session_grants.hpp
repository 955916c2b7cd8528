// What the owner has already approved inside one local session, the fingerprint that binds a
// single-use approval to one exact operation against one state of the credential, and the
// status object that reports the settings and a session's grants.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-core/settings.hpp"
#include "ct-vault/records.hpp"

namespace ct::proxy {
class Gateway;
}

namespace ct::core {

inline constexpr std::size_t kPerUseGrantsPerCredential = 4;
inline constexpr std::size_t kPerUseGrantsInAll = 16;
// One approval of a device sign-in covers its repeated polls for this long.
inline constexpr auto kDevicePollGrantLife = std::chrono::seconds(1800);

using GrantClock = std::chrono::steady_clock;

struct PerUseGrant {
    std::string fingerprint;
    std::optional<GrantClock::time_point> expires;  // only oauthDevicePoll grants expire
    std::uint64_t recorded = 0;                     // order of recording in the session
};

// One per local session, reached only by that session's requests, one at a time.
struct SessionGrants {
    std::optional<GrantMode> requested;                       // what the session asked for; none: no request
    std::optional<GrantMode> effective;                       // unset until the session first applies the settings
    bool all_credentials = false;                             // per_session and remember
    std::set<std::string> granted;                            // "type/name"
    std::map<std::string, std::vector<PerUseGrant>> per_use;  // oldest first
    std::uint64_t next_recorded = 1;
    // Revokes the session's gateway tokens; empty while the session has no gateway.
    std::function<void()> revoke_gateway;
    // The session's gateway; empty (or giving none) while the session has no gateway.
    std::function<std::shared_ptr<proxy::Gateway>()> gateway;
};

// A session's grant state with the mode it asked for read by grant_mode_from_name (absent or
// unknown: no request).
SessionGrants new_session_grants(std::optional<std::string_view> requested_mode);

// The session start's remembered window, after the vault was unlocked: when the session's
// effective mode (the lesser of `requested` and the configured mode) is remember and no window
// is open at `now_ms`, a window opens now through a compare-and-swap against `loaded`, the
// settings read before the unlock. Gives whether it was written; false also when nothing was
// to do.
ct::base::Result<bool> open_remember_window(const std::filesystem::path& data_dir, const Settings& loaded,
                                            std::optional<GrantMode> requested, double now_ms);

// Sets the effective mode: the configured mode, lowered to the requested one when that is
// stricter. Revokes the gateway's tokens when the mode is set for the first time, changes, or
// is per_use; per_use also forgets every grant.
void clamp_session_grant_mode(SessionGrants& grants, const Settings& settings);

// Applies the settings only when they make the session stricter (an unset mode counts as
// per_credential); true when it did. A session is never loosened by a change it did not make.
bool tighten_session_grant_mode(SessionGrants& grants, const Settings& settings);

// Whether this use is approved. Outside per_use: every credential while the all-credentials
// flag is set, else the granted set. In per_use: an unexpired grant with exactly this
// fingerprint; one without expiry is used up by this check.
bool check_session_grant(SessionGrants& grants, const std::string& reference, std::string_view fingerprint,
                         GrantClock::time_point now = GrantClock::now());

// Records a single-use approval (for oauthDevicePoll one that lasts 30 minutes). At 16 grants
// in all the oldest entry of a longest list goes first; a credential keeps at most 4.
void record_per_use_grant(SessionGrants& grants, const std::string& reference, std::string fingerprint,
                          std::string_view operation, GrantClock::time_point now = GrantClock::now());

struct GrantSnapshot {
    std::optional<GrantMode> effective;
    std::optional<GrantMode> requested;
    bool grants_all = false;
    std::vector<std::string> granted;  // sorted
};

GrantSnapshot snapshot_session_grants(const SessionGrants& grants);

// The fingerprint of an operation: compact JSON, keys sorted, of {"op", "params"} where params
// lose "purpose" and gain "__corsanth_context", the credential's stored state (updated_at,
// generation, http, kind, config, attributes). Editing the credential changes it.
std::string attach_request_context(const ct::vault::CredentialRecord& record, std::string_view operation,
                                   const ct::base::json::Json& params);

// The status object of sessionInfo and settings: "grant_mode", "remember_hours" (null when not
// finite), "remembered_until" ("forever", an RFC 3339 time, or null when no remembered window
// is open at `now_ms`) and "session" (null without a snapshot).
ct::base::json::Json build_grant_status(const Settings& settings, const std::optional<GrantSnapshot>& snapshot,
                                        double now_ms);

}  // namespace ct::core
