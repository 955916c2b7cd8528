/*
 * Keeps typed settings as canonical JSON text in the settings table, one row for each key, and
 * converts grant settings to and from the older mode text. The typed writers meet in one upsert,
 * and the typed readers in one template that takes a parser for the type. A missing row is an
 * empty optional, while a row that cannot be read is an error, so the defaults of the readers
 * further down stand in for absent rows and never for damaged ones. Two bulk operations work on
 * the "unlock:" rows directly in SQL.
 */
#include "ct-remote/store/settings_rows.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/protocol_error.hpp"
#include "ct-records/canonical_text.hpp"
#include "ct-records/strict_parsers.hpp"
#include "ct-records/strict_reader.hpp"
#include "ct-records/value_text.hpp"

namespace ct::remote::store {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::ipc::GrantMode;
using ct::ipc::Settings;

namespace {

constexpr std::string_view kRememberPrefix = "remember:";
constexpr std::int64_t kMillisPerHour = 3'600'000;
constexpr std::uint32_t kDefaultEscalateAfterSecs = 30;

Error invalid_json() { return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json); }
Error invalid_settings() { return ct::base::coded_error(kInvalidSettings); }

// The upsert with the value's canonical text already made.
Status put_setting_text_json(RemoteStore& store, std::string_view key, const Result<std::string>& canonical,
                             std::string_view set_by, std::int64_t set_at) {
    // Checked before the database is touched, so a value without canonical text leaves the old row
    // in place.
    if (!canonical)
        return invalid_json();
    // A second write of a key replaces the value together with who set it and when, so the three
    // columns describe the same write.
    auto statement = store.db().prepare(
        "INSERT INTO settings (key, value_json, set_by, set_at) VALUES (?1, ?2, ?3, ?4)\n"
        "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json, set_by=excluded.set_by, "
        "set_at=excluded.set_at");
    // The order matters: the chain stops at the first failure, so the statement runs only after
    // all four values are bound. The parameter count catches a change of the SQL that the binds
    // did not follow.
    if (!statement || statement->parameter_count() != 4 || !statement->bind_text(1, key) ||
        !statement->bind_text(2, *canonical) || !statement->bind_text(3, set_by) || !statement->bind_int64(4, set_at) ||
        !statement->run())
        return state_unavailable();
    return {};
}

// The stored text of `key`, then the type's reader, whose every failure is "invalid_json".
template <class T, class Reader>
Result<std::optional<T>> get_with(RemoteStore& store, std::string_view key, Reader reader) {
    // A storage failure leaves here with its own code; only text that was found and then refused
    // by the reader becomes "invalid_json".
    CT_ASSIGN_OR_RETURN(const std::optional<std::string> text, read_setting_value_json(store, key));
    if (!text)
        return std::optional<T>();
    Result<T> value = reader(std::string_view(*text));
    if (!value)
        return invalid_json();
    return std::optional<T>(std::move(*value));
}

Result<Json> strict_value(std::string_view text) { return ct::records::parse_json_strict(text); }

}  // namespace

Status put_setting_json(RemoteStore& store, std::string_view key, const Json& value, std::string_view set_by,
                        std::int64_t set_at) {
    return put_setting_text_json(store, key, ct::records::canonical_text_of(value), set_by, set_at);
}

Status put_setting_text(RemoteStore& store, std::string_view key, std::string_view value, std::string_view set_by,
                        std::int64_t set_at) {
    return put_setting_json(store, key, Json(ct::base::json::text(value)), set_by, set_at);
}

Status put_setting_bool(RemoteStore& store, std::string_view key, bool value, std::string_view set_by,
                        std::int64_t set_at) {
    return put_setting_json(store, key, Json(value), set_by, set_at);
}

Status put_setting_u64(RemoteStore& store, std::string_view key, std::uint64_t value, std::string_view set_by,
                       std::int64_t set_at) {
    return put_setting_json(store, key, Json(value), set_by, set_at);
}

Status put_setting_texts(RemoteStore& store, std::string_view key, const std::vector<std::string>& value,
                         std::string_view set_by, std::int64_t set_at) {
    // An empty list is stored as an empty array, which reads back as a present, empty list and not
    // as a missing setting.
    Json list = Json::array();
    for (const std::string& item : value)
        list.push_back(ct::base::json::text(item));
    return put_setting_json(store, key, list, set_by, set_at);
}

Status put_setting_settings(RemoteStore& store, std::string_view key, const Settings& value, std::string_view set_by,
                            std::int64_t set_at) {
    return put_setting_json(store, key, ct::ipc::serialize_settings(value), set_by, set_at);
}

Status put_setting_directive_state(RemoteStore& store, std::string_view key,
                                   const ct::records::DirectiveStateWire& value, std::string_view set_by,
                                   std::int64_t set_at) {
    // The record has its own canonical writer, so it skips the Json step and joins the others at
    // the upsert.
    return put_setting_text_json(store, key, ct::records::canonical_json_bytes(value), set_by, set_at);
}

template <>
Result<std::optional<std::string>> store_get_setting<std::string>(RemoteStore& store, std::string_view key) {
    return get_with<std::string>(store, key, ct::records::parse_json_string);
}

template <>
Result<std::optional<bool>> store_get_setting<bool>(RemoteStore& store, std::string_view key) {
    return get_with<bool>(store, key, [](std::string_view text) -> Result<bool> {
        CT_ASSIGN_OR_RETURN(const Json value, strict_value(text));
        // No conversion: a stored 1 or "true" is refused.
        if (!value.is_boolean())
            return invalid_json();
        return value.get<bool>();
    });
}

template <>
Result<std::optional<std::uint64_t>> store_get_setting<std::uint64_t>(RemoteStore& store, std::string_view key) {
    return get_with<std::uint64_t>(store, key, [](std::string_view text) -> Result<std::uint64_t> {
        CT_ASSIGN_OR_RETURN(const Json value, strict_value(text));
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>();
        // A JSON integer may be held as signed even when it is not negative, so 5 is accepted in
        // either form. A value of -1 passes neither test and is refused, which keeps it from
        // wrapping to a huge number in the cast.
        if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(value.get<std::int64_t>());
        return invalid_json();
    });
}

template <>
Result<std::optional<std::uint32_t>> store_get_setting<std::uint32_t>(RemoteStore& store, std::string_view key) {
    return get_with<std::uint32_t>(store, key, ct::records::parse_json_u32);
}

template <>
Result<std::optional<std::vector<std::string>>> store_get_setting<std::vector<std::string>>(RemoteStore& store,
                                                                                            std::string_view key) {
    return get_with<std::vector<std::string>>(store, key, ct::records::parse_json_string_list);
}

template <>
Result<std::optional<Json>> store_get_setting<Json>(RemoteStore& store, std::string_view key) {
    return get_with<Json>(store, key, strict_value);
}

template <>
Result<std::optional<ct::records::NotifyPolicy>> store_get_setting<ct::records::NotifyPolicy>(RemoteStore& store,
                                                                                              std::string_view key) {
    return get_with<ct::records::NotifyPolicy>(store, key, ct::records::parse_notify_policy_json);
}

template <>
Result<std::optional<Settings>> store_get_setting<Settings>(RemoteStore& store, std::string_view key) {
    return get_with<Settings>(store, key, [](std::string_view text) -> Result<Settings> {
        CT_ASSIGN_OR_RETURN(const Json value, strict_value(text));
        // Settings that parse as JSON but are refused here also come out as "invalid_json", since
        // get_with replaces the reader's error.
        return ct::ipc::deserialize_settings_value(value);
    });
}

template <>
Result<std::optional<ct::records::DirectiveStateWire>> store_get_setting<ct::records::DirectiveStateWire>(
    RemoteStore& store, std::string_view key) {
    return get_with<ct::records::DirectiveStateWire>(store, key,
                                                     ct::records::from_json<ct::records::DirectiveStateWire>);
}

// The inverse of settings_from_mode_text for hours, but not for the window: remember_until is not
// part of the text, so reading it back starts a new window from the clock.
Result<std::string> settings_mode_text(const Settings& settings) {
    if (settings.grant_mode != GrantMode::remember)
        return std::string(ct::ipc::grant_mode_name(settings.grant_mode));
    const double hours = settings.remember_hours;
    // The finite test is needed beside the range: a NaN compares false with both bounds and would
    // pass them.
    if (!std::isfinite(hours) || hours < 0 || hours > kMaxRememberHours)
        return invalid_settings();
    char buffer[64];
    // Without a precision this gives the shortest digits that read back as the same number: 8
    // becomes "8" and 0.5 becomes "0.5". A tiny value whose fixed form is longer than the buffer
    // sets `ec` and is refused, not cut short.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, hours, std::chars_format::fixed);
    if (ec != std::errc())
        return invalid_settings();
    std::string text(kRememberPrefix);
    text.append(buffer, end);
    text.push_back('h');
    return text;
}

Result<Settings> settings_from_mode_text(std::string_view mode, std::int64_t now_unix_millis) {
    Settings out;
    // "remember:h" passes this test with an empty number and is refused below. A text that fails
    // here, such as "remember:8", falls through to the named modes and is refused there.
    if (mode.size() >= kRememberPrefix.size() + 1 && mode.starts_with(kRememberPrefix) && mode.ends_with('h')) {
        const std::string_view number = mode.substr(kRememberPrefix.size(), mode.size() - kRememberPrefix.size() - 1);
        double hours = 0;
        // Fixed format takes no exponent: in "1e3" the parse stops at the "e", and the check of
        // `end` refuses the rest. The same check refuses "8x", so the whole text between prefix
        // and "h" must be the number.
        const auto [end, ec] =
            std::from_chars(number.data(), number.data() + number.size(), hours, std::chars_format::fixed);
        if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(hours) ||
            hours < 0 || hours > kMaxRememberHours)
            return invalid_settings();
        out.grant_mode = GrantMode::remember;
        out.remember_hours = hours;
        // With now at 1000 and 2 hours the window ends at 1000 + 2 * 3600000 = 7201000. Zero hours
        // must not take that path, as the window would end at once.
        out.remember_until =
            hours == 0 ? ct::ipc::kRememberForever : static_cast<double>(now_unix_millis) + hours * kMillisPerHour;
        return out;
    }
    // Only the names this system writes: a bare "remember" would be a window of no length, and
    // "all" is a name of the owner's settings file, not of the store.
    constexpr std::array<std::pair<std::string_view, GrantMode>, 3> kNamed = {
        std::pair{std::string_view("per_use"), GrantMode::per_use},
        std::pair{std::string_view("per_credential"), GrantMode::per_credential},
        std::pair{std::string_view("per_session"), GrantMode::per_session}};
    const auto named = std::find_if(kNamed.begin(), kNamed.end(), [mode](const auto& entry) { return entry.first == mode; });
    if (named == kNamed.end())
        return invalid_settings();
    // No window is set for a named mode; migrated_settings tells a remember text from a plain name
    // by that.
    out.grant_mode = named->second;
    out.remember_hours = 8;
    return out;
}

Result<std::uint32_t> escalate_after_secs(RemoteStore& store) {
    CT_ASSIGN_OR_RETURN(const std::optional<std::uint32_t> stored,
                        store_get_setting<std::uint32_t>(store, "presence.escalate_after_s"));
    if (!stored)
        return kDefaultEscalateAfterSecs;
    // A stored 0 is raised to 1, so callers never get a delay of zero: no row gives 30, 0 gives 1
    // and 45 stays 45.
    return *stored == 0 ? 1U : *stored;
}

Result<std::uint64_t> read_lock_epoch(RemoteStore& store) {
    CT_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> stored, store_get_setting<std::uint64_t>(store, "epoch"));
    // A store that has no epoch row yet counts as epoch 0; an unreadable row is an error and not
    // 0.
    return stored.value_or(0);
}

Result<ct::records::NotifyPolicy> read_notify_policy(RemoteStore& store) {
    CT_ASSIGN_OR_RETURN(const auto stored, store_get_setting<ct::records::NotifyPolicy>(store, "notify"));
    return stored.value_or(ct::records::NotifyPolicy::prefer_local);
}

// Gives the number of rows removed; 0 is a success and means that there was nothing to remove.
Result<std::int64_t> delete_remote_unlocks(RemoteStore& store) {
    auto changed = execute_sql_params(store, "DELETE FROM settings WHERE key LIKE 'unlock:%'", {});
    if (!changed)
        return state_unavailable();
    return *changed;
}

// Lowers unlock times and never raises one: with `until` at 500, a row of 900 becomes 500 and a
// row of 300 stays. The stored text is compared as an integer because as text "1000" would sort
// before "900", and the new value is written as text like the other rows. The columns set_by and
// set_at keep the original write. The result counts only the rows that were lowered.
Result<std::int64_t> cap_remote_unlocks(RemoteStore& store, std::int64_t until) {
    auto changed = execute_sql_params(
        store,
        "UPDATE settings SET value_json=CAST(?1 AS TEXT) WHERE key LIKE 'unlock:%' AND CAST(value_json AS INTEGER)>?1",
        {SqlValue(until)});
    if (!changed)
        return state_unavailable();
    return *changed;
}

}  // namespace ct::remote::store
