/*
 * Turns stored settings into the state a directive is judged against, and writes the changes back.
 * load_directive_state starts from the runtime's configuration and lays the stored settings over
 * it. put_directive_setting sends "mode" through parse_directive_mode and the grant-mode store,
 * and writes other keys directly with an audit entry. The functions that touch the store expect
 * the state lock to be held, and the writes open no transaction of their own.
 */
#include "ct-remote/directives/directive_state.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "ct-remote/store/remote_settings.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DirectiveClass;
using ct::records::DirectiveStateWire;

namespace {

// The largest integer a double holds exactly: a remember window without end.
constexpr double kEndlessRememberMillis = 9007199254740991.0;

// An absent pattern becomes an explicit JSON null, so the member is present in every configured
// class's match.
Json configured_pattern(const std::optional<std::string>& pattern) {
    return pattern ? Json(ct::base::json::text(*pattern)) : Json(nullptr);
}

Status put_mode_setting(RemoteRuntime& runtime, StateGuard& state, const Json& value, std::string_view set_by) {
    if (!value.is_string())
        return ct::base::coded_error(store::kInvalidSettings);
    const std::string mode = ct::base::json::to_std(value.get_ref<const ct::base::json::String&>());
    CT_ASSIGN_OR_RETURN(const ct::ipc::Settings current, read_local_settings(runtime, state));
    const auto parsed = parse_directive_mode(mode);
    if (!parsed)
        return ct::base::coded_error(store::kInvalidSettings);
    ct::ipc::Settings next;
    next.grant_mode = parsed->mode;
    if (parsed->mode == ct::ipc::GrantMode::remember) {
        const std::uint64_t hours = parsed->hours;
        // Compared as an unsigned integer before the conversion to double, so a huge parsed value
        // can't be rounded first.
        if (hours > static_cast<std::uint64_t>(store::kMaxRememberHours))
            return ct::base::coded_error(store::kInvalidSettings);
        next.remember_hours = static_cast<double>(hours);
        // The deadline is in Unix milliseconds while the clock gives seconds. At second 1000,
        // "remember:2h" gives 1,000,000 + 7,200,000 = 8,200,000; zero hours takes the endless
        // value instead.
        next.remember_until = hours == 0 ? kEndlessRememberMillis
                                         : static_cast<double>(runtime.now_unix_secs()) * 1000.0 +
                                               static_cast<double>(hours) * 3600000.0;
    } else {
        // Leaving remember mode keeps the previously chosen number of hours instead of resetting
        // it.
        next.remember_hours = current.remember_hours;
    }
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    store::DeviceRowsRuntime rows = sqlite->device_rows();
    // Set before the call below so that the store's audit entry goes through this runtime and the
    // state lock already held. The lambda captures by reference and must not outlive this
    // function.
    rows.append_audit = [&](std::string_view op, Json members) { return runtime.append_remote_audit(state, op, members); };
    return store::set_local_grant_mode(rows, next, set_by);
}

}  // namespace

std::optional<DirectiveModeText> parse_directive_mode(std::string_view text) {
    for (const ct::ipc::GrantMode mode :
         {ct::ipc::GrantMode::per_use, ct::ipc::GrantMode::per_credential, ct::ipc::GrantMode::per_session})
        if (text == ct::ipc::grant_mode_name(mode))
            return DirectiveModeText{mode, 0};
    constexpr std::string_view prefix = "remember:";
    if (!text.starts_with(prefix) || !text.ends_with('h'))
        return std::nullopt;
    // The length can't underflow: the prefix ends in ":" and the text in "h", so at least ten
    // characters are present. "remember:24h" has 12, giving 12 - 9 - 1 = 2 characters, "24";
    // "remember:h" gives an empty string, refused below.
    std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    // Only one plus sign is dropped, as from_chars doesn't accept one. "+5" becomes "5", while
    // "++5" leaves "+5" and fails the digit test.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9')
        return std::nullopt;
    std::uint64_t hours = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), hours);
    // Both tests are needed: ec catches a number too large for 64 bits, and end catches trailing
    // text, as in "1.5", where parsing stops at the point.
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return DirectiveModeText{ct::ipc::GrantMode::remember, hours};
}

Result<DirectiveStateWire> load_directive_state(RemoteRuntime& runtime, StateGuard& state) {
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_ASSIGN_OR_RETURN(const std::optional<Json> classes_setting, store::store_get_setting<Json>(sqlite->db(), "classes"));
    CT_ASSIGN_OR_RETURN(const std::optional<std::string> mode, state.store().get_setting_string("mode"));
    // The mode has no configured fallback here, unlike the time-to-live and the classes.
    if (!mode)
        return ct::base::coded_error(kMissingState);
    CT_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> unlock_ttl,
                        store::store_get_setting<std::uint64_t>(sqlite->db(), "unlock_ttl"));

    DirectiveStateWire wire;
    wire.mode = *mode;
    wire.unlock_ttl_s = unlock_ttl.value_or(runtime.approval_config().unlock_ttl_s);
    for (const ApprovalClass& configured : runtime.approval_config().classes) {
        Json match = Json::object();
        match["credential"] = configured_pattern(configured.match.credential);
        match["host"] = configured_pattern(configured.match.host);
        wire.classes[configured.name] = DirectiveClass{std::move(match), configured.exp_s};
    }
    const Json stored = classes_setting.value_or(Json::object());
    if (!stored.is_object())
        return ct::base::coded_error(kInvalidApprovalClass);
    for (const auto& [name, member] : stored.items()) {
        const Json* exp_s = ct::base::json::find_member(member, "exp_s");
        const auto seconds = exp_s ? json_count(*exp_s) : std::nullopt;
        if (!seconds)
            return ct::base::coded_error(kInvalidApprovalClass);
        const Json* match = ct::base::json::find_member(member, "match");
        // A stored class replaces the configured one of the same name as a whole. If it has no
        // match member, the match becomes null; the configured patterns are not carried over.
        wire.classes[std::string(name)] = DirectiveClass{match ? *match : Json(nullptr), *seconds};
    }
    return wire;
}

Status put_directive_setting(RemoteRuntime& runtime, StateGuard& state, std::string_view key, const Json& value,
                             std::string_view set_by) {
    // Returns before the audit entry below, because the mode path hands its own audit hook to the
    // store.
    if (key == "mode")
        return put_mode_setting(runtime, state, value, set_by);
    CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
    CT_TRY(store::put_setting_json(sqlite->db(), key, value, set_by, runtime.now_unix_secs()));
    Json members = Json::object();
    members["key"] = ct::base::json::text(key);
    members["by"] = ct::base::json::text(set_by);
    return runtime.append_remote_audit(state, "setting_changed", members);
}

}  // namespace ct::remote
