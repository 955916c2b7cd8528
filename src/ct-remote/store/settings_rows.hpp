// The settings table: one canonical JSON value per key with who wrote it and when. Writers
// and readers exist once per value type; who writes which key is decided by the operations.
// `set_by` and `set_at` are recorded only: no reader looks at them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-ipc/settings.hpp"
#include "ct-records/directive.hpp"
#include "ct-records/enums.hpp"
#include "ct-remote/store/state_store.hpp"

namespace ct::remote::store {

inline constexpr std::string_view kInvalidSettings = "invalid_settings";
// The longest remembered allow, in hours: a year.
inline constexpr double kMaxRememberHours = 8760;

// The upsert of one key: "invalid_json" when the value has no canonical text (nothing is
// written), "state_unavailable" for any storage failure. One writer per value type.
ct::base::Status put_setting_json(RemoteStore& store, std::string_view key, const ct::base::json::Json& value,
                                  std::string_view set_by, std::int64_t set_at);
ct::base::Status put_setting_text(RemoteStore& store, std::string_view key, std::string_view value,
                                  std::string_view set_by, std::int64_t set_at);
ct::base::Status put_setting_bool(RemoteStore& store, std::string_view key, bool value, std::string_view set_by,
                                  std::int64_t set_at);
ct::base::Status put_setting_u64(RemoteStore& store, std::string_view key, std::uint64_t value, std::string_view set_by,
                                 std::int64_t set_at);
ct::base::Status put_setting_texts(RemoteStore& store, std::string_view key, const std::vector<std::string>& value,
                                   std::string_view set_by, std::int64_t set_at);
ct::base::Status put_setting_settings(RemoteStore& store, std::string_view key, const ct::ipc::Settings& value,
                                      std::string_view set_by, std::int64_t set_at);
ct::base::Status put_setting_directive_state(RemoteStore& store, std::string_view key,
                                             const ct::records::DirectiveStateWire& value, std::string_view set_by,
                                             std::int64_t set_at);

// The value of `key` as T; none when there is no row. "state_unavailable", or
// "invalid_json" for a stored text that is not strict JSON or not a T. A bad row is never
// repaired. T is one of: std::string, bool, std::uint64_t, std::uint32_t,
// std::vector<std::string>, Json, NotifyPolicy, ct::ipc::Settings, DirectiveStateWire.
template <class T>
ct::base::Result<std::optional<T>> store_get_setting(RemoteStore& store, std::string_view key);
template <>
ct::base::Result<std::optional<std::string>> store_get_setting<std::string>(RemoteStore&, std::string_view);
template <>
ct::base::Result<std::optional<bool>> store_get_setting<bool>(RemoteStore&, std::string_view);
template <>
ct::base::Result<std::optional<std::uint64_t>> store_get_setting<std::uint64_t>(RemoteStore&, std::string_view);
template <>
ct::base::Result<std::optional<std::uint32_t>> store_get_setting<std::uint32_t>(RemoteStore&, std::string_view);
template <>
ct::base::Result<std::optional<std::vector<std::string>>> store_get_setting<std::vector<std::string>>(RemoteStore&,
                                                                                                      std::string_view);
template <>
ct::base::Result<std::optional<ct::base::json::Json>> store_get_setting<ct::base::json::Json>(RemoteStore&,
                                                                                              std::string_view);
template <>
ct::base::Result<std::optional<ct::records::NotifyPolicy>> store_get_setting<ct::records::NotifyPolicy>(
    RemoteStore&, std::string_view);
template <>
ct::base::Result<std::optional<ct::ipc::Settings>> store_get_setting<ct::ipc::Settings>(RemoteStore&, std::string_view);
template <>
ct::base::Result<std::optional<ct::records::DirectiveStateWire>> store_get_setting<ct::records::DirectiveStateWire>(
    RemoteStore&, std::string_view);

// The mode text of a Settings record: the grant mode's name, or for remember "remember:",
// the hours in shortest decimal form and "h".
ct::base::Result<std::string> settings_mode_text(const ct::ipc::Settings& settings);
// A Settings record from a mode text; `now_unix_millis` starts a remember window (one of 0
// hours has no end). A grant-mode name ("all" is per_session) gives that mode for 8 hours
// without an end. Anything else is "invalid_settings".
ct::base::Result<ct::ipc::Settings> settings_from_mode_text(std::string_view mode, std::int64_t now_unix_millis);

// `presence.escalate_after_s`: 30 when absent, and a stored 0 counts as 1.
ct::base::Result<std::uint32_t> escalate_after_secs(RemoteStore& store);
// `epoch`: 0 when absent.
ct::base::Result<std::uint64_t> read_lock_epoch(RemoteStore& store);
// `notify`: prefer-local when absent.
ct::base::Result<ct::records::NotifyPolicy> read_notify_policy(RemoteStore& store);

// The `unlock:` rows changed directly: the lock directive drops them all; a lower unlock
// time-to-live caps every one that ends after `until`. The rows changed.
ct::base::Result<std::int64_t> delete_remote_unlocks(RemoteStore& store);
ct::base::Result<std::int64_t> cap_remote_unlocks(RemoteStore& store, std::int64_t until);

}  // namespace ct::remote::store
