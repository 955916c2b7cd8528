/*
 * Keeps one session's approvals and answers whether a use of a credential is covered by them. The
 * configured mode, lowered by what the session asked for, becomes the effective mode, and that
 * mode decides whether a check reads the all-credentials flag, the granted set or the per-use
 * lists. In per_use, the string from attach_request_context is recorded with an approval and must
 * match exactly at the check, so both sides have to build it from the same operation, params and
 * credential state. The functions take no lock and change the state in place, so callers must not
 * run two of them on one session at once.
 */
#include "ct-core/session_grants.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/time.hpp"

namespace ct::core {

namespace {

using ct::base::json::Json;
using ct::base::json::String;
using ct::base::json::text;

Json mode_json(GrantMode mode) { return text(ct::ipc::grant_mode_name(mode)); }

// GrantMode values compare from stricter to looser, so a request can lower the configured mode but
// never raise it: per_use asked for under remember gives per_use, remember asked for under per_use
// stays per_use.
GrantMode mode_for(const SessionGrants& grants, const Settings& settings) {
    GrantMode mode = settings.grant_mode;
    if (grants.requested && *grants.requested < mode)
        mode = *grants.requested;
    return mode;
}

void apply_mode(SessionGrants& grants, GrantMode mode) {
    // Tested before the new mode is stored, because the comparison needs the old one. In per_use
    // the tokens are revoked on each call, even when the mode stays the same.
    if ((!grants.effective || *grants.effective != mode || mode == GrantMode::per_use) && grants.revoke_gateway)
        grants.revoke_gateway();
    grants.effective = mode;
    grants.all_credentials = mode == GrantMode::per_session || mode == GrantMode::remember;
    // Lists left behind when a session moves from per_use to another mode are not read there, and
    // this clears them when per_use returns.
    if (mode == GrantMode::per_use) {
        grants.granted.clear();
        grants.per_use.clear();
    }
}

// Expired entries count too until a check of their reference or an eviction removes them.
std::size_t grant_count(const SessionGrants& grants) {
    std::size_t n = 0;
    for (const auto& [ref, list] : grants.per_use)
        n += list.size();
    return n;
}

// Of the longest lists, the one whose oldest entry was recorded first.
void evict_from_a_longest_list(SessionGrants& grants) {
    // With lists of 3, 3 and 1 entries whose oldest numbers are 5, 2 and 1, the second list is
    // chosen and loses entry 2; the single entry stays although it is the oldest of all.
    auto victim = grants.per_use.end();
    for (auto it = grants.per_use.begin(); it != grants.per_use.end(); ++it) {
        if (it->second.empty())
            continue;
        if (victim == grants.per_use.end() || it->second.size() > victim->second.size() ||
            (it->second.size() == victim->second.size() &&
             it->second.front().recorded < victim->second.front().recorded))
            victim = it;
    }
    if (victim != grants.per_use.end())
        victim->second.erase(victim->second.begin());
    std::erase_if(grants.per_use, [](const auto& entry) { return entry.second.empty(); });
}

// RFC 3339 in UTC with milliseconds; none outside the range the system clock can hold.
Json remembered_time(double until_ms) {
    using namespace std::chrono;
    constexpr double kLimitMs = static_cast<double>(duration_cast<milliseconds>(nanoseconds::max()).count());
    // Written as a negated "less than" so that NaN, which fails every comparison, also gives null.
    // The test has to precede the cast, since converting a double that does not fit the integer is
    // undefined.
    if (!(std::fabs(until_ms) < kLimitMs))
        return nullptr;
    return text(ct::base::format_rfc3339_millis(ct::base::from_unix_millis(static_cast<std::int64_t>(until_ms))));
}

}  // namespace

SessionGrants new_session_grants(std::optional<std::string_view> requested_mode) {
    SessionGrants grants;
    if (requested_mode)
        grants.requested = ct::ipc::grant_mode_from_name(*requested_mode);
    return grants;
}

ct::base::Result<bool> open_remember_window(const std::filesystem::path& data_dir, const Settings& loaded,
                                            std::optional<GrantMode> requested, double now_ms) {
    const GrantMode effective = requested ? std::min(*requested, loaded.grant_mode) : loaded.grant_mode;
    // A window ending exactly at now_ms counts as closed. An open one is left alone, so starting
    // another session does not prolong it.
    if (effective != GrantMode::remember || (loaded.remember_until && *loaded.remember_until > now_ms))
        return false;
    Settings next = loaded;
    next.remember_until = remember_window_end(loaded.remember_hours, now_ms);
    // Passing `loaded` as the expected value means that settings changed since they were read make
    // this return false and keep the newer ones.
    return update_settings(data_dir, loaded, next);
}

void clamp_session_grant_mode(SessionGrants& grants, const Settings& settings) {
    apply_mode(grants, mode_for(grants, settings));
}

bool tighten_session_grant_mode(SessionGrants& grants, const Settings& settings) {
    const GrantMode mode = mode_for(grants, settings);
    // An equal mode returns here as well, so a session already in per_use keeps its pending grants
    // and tokens, whereas clamp_session_grant_mode would drop them.
    if (mode >= grants.effective.value_or(GrantMode::per_credential))
        return false;
    apply_mode(grants, mode);
    return true;
}

bool check_session_grant(SessionGrants& grants, const std::string& reference, std::string_view fingerprint,
                         GrantClock::time_point now) {
    // An effective mode that is still unset also takes this branch.
    if (grants.effective != GrantMode::per_use)
        return grants.all_credentials || grants.granted.contains(reference);
    const auto it = grants.per_use.find(reference);
    if (it == grants.per_use.end())
        return false;
    auto& list = it->second;
    // Expired grants go before the search, so none can match; one whose expiry equals `now` is
    // already expired.
    std::erase_if(list, [&](const PerUseGrant& g) { return g.expires && *g.expires <= now; });
    bool approved = false;
    const auto match =
        std::find_if(list.begin(), list.end(), [&](const PerUseGrant& g) { return g.fingerprint == fingerprint; });
    if (match != list.end()) {
        approved = true;
        // Only the first match is used up: the same approval recorded twice allows two uses.
        if (!match->expires)
            list.erase(match);
    }
    if (list.empty())
        grants.per_use.erase(it);
    return approved;
}

void record_per_use_grant(SessionGrants& grants, const std::string& reference, std::string fingerprint,
                          std::string_view operation, GrantClock::time_point now) {
    PerUseGrant grant{std::move(fingerprint), std::nullopt, grants.next_recorded++};
    if (operation == "oauthDevicePoll")
        grant.expires = now + kDevicePollGrantLife;
    // Eviction must come before the list is looked up below: it erases empty lists from the map,
    // which would leave a reference to a newly created one dangling.
    if (grant_count(grants) >= kPerUseGrantsInAll)
        evict_from_a_longest_list(grants);
    auto& list = grants.per_use[reference];
    // Entries are in order of recording, so the first is the oldest. With four present, it goes
    // and the new one becomes the fourth.
    if (list.size() >= kPerUseGrantsPerCredential)
        list.erase(list.begin());
    list.push_back(std::move(grant));
}

GrantSnapshot snapshot_session_grants(const SessionGrants& grants) {
    return GrantSnapshot{grants.effective, grants.requested, grants.all_credentials,
                         std::vector<std::string>(grants.granted.begin(), grants.granted.end())};
}

std::string attach_request_context(const ct::vault::CredentialRecord& record, std::string_view operation,
                                   const Json& params) {
    Json context = Json::object();
    context["updated_at"] = text(record.updated_at);
    context["generation"] = record.generation ? Json(text(*record.generation)) : Json(nullptr);
    context["http"] = record.http ? Json(ct::vault::http_config_to_json(*record.http)) : Json(nullptr);
    // A record without a kind gives the same fingerprint as one marked static_.
    context["kind"] = text(ct::vault::kind_name(record.kind.value_or(ct::vault::Kind::static_)));
    context["config"] = record.config ? record.config->get() : Json(nullptr);
    Json attributes = Json::object();
    for (const auto& [name, value] : record.attributes)
        attributes[text(name)] = text(value);
    context["attributes"] = std::move(attributes);

    Json bound = params.is_object() ? params : Json::object();
    // The same request with another purpose text therefore matches an approval already given.
    bound.erase("purpose");
    // Set after the params are copied, so a member of this name in the params is replaced by the
    // stored state.
    bound["__corsanth_context"] = std::move(context);
    Json fingerprint = Json::object();
    fingerprint["op"] = text(operation);
    fingerprint["params"] = std::move(bound);
    return ct::base::json::to_std(ct::base::json::write_compact(fingerprint));
}

Json build_grant_status(const Settings& settings, const std::optional<GrantSnapshot>& snapshot, double now_ms) {
    Json out = Json::object();
    out["grant_mode"] = mode_json(settings.grant_mode);
    out["remember_hours"] = std::isfinite(settings.remember_hours) ? Json(settings.remember_hours) : Json(nullptr);
    Json remembered = nullptr;
    // A window left in the settings is reported only while the configured mode is remember and its
    // end lies after now_ms.
    if (settings.grant_mode == GrantMode::remember && settings.remember_until && *settings.remember_until > now_ms)
        remembered = *settings.remember_until == kRememberForever ? Json(text("forever"))
                                                                  : remembered_time(*settings.remember_until);
    out["remembered_until"] = std::move(remembered);
    Json session = nullptr;
    if (snapshot) {
        session = Json::object();
        // An unset mode is shown as per_credential, the same reading tighten_session_grant_mode
        // uses.
        session["effective_mode"] = mode_json(snapshot->effective.value_or(GrantMode::per_credential));
        session["requested_mode"] = snapshot->requested ? mode_json(*snapshot->requested) : Json(nullptr);
        session["grants_all"] = snapshot->grants_all;
        Json granted = Json::array();
        for (const auto& ref : snapshot->granted)
            granted.push_back(text(ref));
        session["granted"] = std::move(granted);
    }
    out["session"] = std::move(session);
    return out;
}

}  // namespace ct::core
