/*
 * Moves the owner's grant settings from the data folder into the remote store and then serves the
 * folder's settings store from there. Installation fills the store once, under the state lock, and
 * registers an access object as the backend. Each later load or store picks a runtime, takes its
 * state lock and holds both until it returns, so a compare and its write cannot be split by
 * another holder of the lock.
 */
#include "ct-remote/store/settings_backend.hpp"

#include <limits>

#include "ct-base/paths.hpp"
#include "ct-remote/store/remote_settings.hpp"
#include "ct-remote/store/settings_rows.hpp"

namespace ct::remote {

using ct::base::Error;
using ct::base::Result;
using ct::ipc::Settings;

namespace {

Error remote_settings_unavailable() { return Error::other("remote settings unavailable"); }

// Holds at the maximum instead of overflowing: 2 gives 2000, while 9223372036854776 gives the
// largest 64-bit value.
std::int64_t millis_of(std::int64_t seconds) {
    constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max() / 1000;
    return seconds > kLast ? std::numeric_limits<std::int64_t>::max() : seconds * 1000;
}

// The folder's settings with the store's older mode text laid over them.
Result<Settings> migrated_settings(RemoteRuntime& runtime, StateGuard& state, const std::filesystem::path& data_dir) {
    Settings record = ct::core::load_settings(data_dir);
    CT_ASSIGN_OR_RETURN(const auto stored_mode, state.store().get_setting_string("mode"));
    const std::string mode = stored_mode.value_or("per_credential");
    // No row and a stored "per_credential" look the same here: both keep the folder's record
    // whole, even if it names another mode.
    if (mode == "per_credential")
        return record;
    CT_ASSIGN_OR_RETURN(const Settings from_mode,
                        store::settings_from_mode_text(mode, millis_of(runtime.now_unix_secs())));
    if (from_mode.remember_until)  // a remember text: its hours and window
        return from_mode;
    // A plain mode name says nothing about hours, so the folder's hours stay in place of the 8 the
    // text parser fills in. With "per_use" over a folder record of 24 hours, the result is
    // per_use, 24 hours and no window.
    record.grant_mode = from_mode.grant_mode;
    record.remember_until.reset();
    return record;
}

}  // namespace

std::shared_ptr<RemoteRuntime> RemoteSettingsAccess::chosen() const {
    // Asked anew on each call, so a runtime that replaced the first one is picked up. With no
    // current runtime the original one is tried, and the result is null when that is gone too.
    if (follows_current_)
        if (auto current = remote_runtime_handle())
            return current;
    return runtime_.lock();
}

Result<RemoteSettingsAccess::Held> RemoteSettingsAccess::lock_chosen() const {
    auto runtime = chosen();
    if (!runtime)
        return remote_settings_unavailable();
    auto state = runtime->lock_remote_state();
    if (!state)
        return remote_settings_unavailable();
    // The shared pointer travels with the guard, so the runtime cannot be destroyed while its lock
    // is held, even if it is replaced meanwhile.
    return Held{std::move(runtime), std::move(*state)};
}

Result<Settings> RemoteSettingsAccess::load() {
    auto held = lock_chosen();
    if (!held)
        return std::move(held).error();
    auto read = read_local_settings(*held->runtime, held->state);
    if (!read)
        return remote_settings_unavailable();
    return *read;
}

// False means that the caller's view is out of date and it may read again; an error means that the
// store could not be used. The two must stay apart.
Result<bool> RemoteSettingsAccess::store(const Settings& expected, const Settings& next) {
    auto held = lock_chosen();
    if (!held)
        return std::move(held).error();
    StateGuard& state = held->state;
    const auto current = read_local_settings(*held->runtime, state);
    if (!current)
        return remote_settings_unavailable();
    // Equal as numbers: a NaN never matches, so a record holding one is never replaced.
    if (!(*current == expected))
        return false;
    auto tx = state.store().begin_state_transaction();
    if (!tx)
        return remote_settings_unavailable();
    // A refused write drops the transaction with nothing written.
    if (!state.store().set_local_grant_mode(**tx, next, "local"))
        return remote_settings_unavailable();
    if (!state.store().commit_state_transaction(std::move(*tx)))
        return remote_settings_unavailable();
    return true;
}

Result<ct::core::SettingsRegistration> install_local_settings(const std::shared_ptr<RemoteRuntime>& runtime,
                                                              const std::filesystem::path& data_dir) {
    {
        // The inner block lets go of the state lock before the backend is made and registered, so
        // registration does not run under it.
        CT_ASSIGN_OR_RETURN(StateGuard state, runtime->lock_remote_state());
        CT_ASSIGN_OR_RETURN(const auto stored, state.store().get_local_settings());
        // Settings already in the store are never touched again.
        if (!stored) {
            CT_ASSIGN_OR_RETURN(const Settings record, migrated_settings(*runtime, state, data_dir));
            // Made before the first write: settings that have no mode text, such as remember hours
            // out of range, are refused while the store is still untouched.
            CT_ASSIGN_OR_RETURN(const std::string mode, store::settings_mode_text(record));
            const std::int64_t now = runtime->now_unix_secs();
            CT_TRY(state.store().put_local_settings(record, "local", now));
            CT_TRY(state.store().put_mode_setting(mode, "local", now));
        }
    }
    // The backend keeps a weak reference and so does not keep the runtime alive. It follows the
    // current runtime only when this folder is the default data folder.
    auto backend = std::make_shared<RemoteSettingsAccess>(
        runtime, ct::core::same_data_dir(data_dir, ct::base::paths::data_dir()));
    auto registered = ct::core::install_settings_backend(data_dir, std::move(backend));
    if (!registered)
        return ct::base::coded_error("settings_unavailable");
    return std::move(*registered);
}

}  // namespace ct::remote
