/*
 * Loads and changes the owner's settings for a data folder, either through a backend registered
 * for that folder or through its settings.json. Both load_settings and update_settings look in the
 * process-wide registry first and touch the file only when no backend is found. A file change
 * takes the lock file, rereads the settings, compares them with what the caller expected and
 * renames a temporary file into place. Registrations are handles whose destruction removes the
 * entry; the registry's mutex guards its map and counter but is not held while a backend loads or
 * stores.
 */
#include "ct-core/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-core/json_text.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/os/files.hpp"
#include "ct-base/random.hpp"
#include "ct-core/os/gate_files.hpp"
#include "ct-records/strict_reader.hpp"

namespace ct::core {

namespace {

using ct::base::Error;
using ct::base::json::Json;
using ct::base::json::String;

// settings.json is three members; a file this large is not one.
constexpr std::size_t kSettingsFileLimit = 64 * 1024;
constexpr auto kRenameRetryWindow = std::chrono::seconds(1);
constexpr auto kRenameRetryPause = std::chrono::milliseconds(2);

// ---- reading ----

GrantMode lenient_mode(const Json* value) {
    // A missing member, another type or an unknown name falls back to per_credential without
    // making the rest of the file invalid.
    if (value && value->is_string())
        if (auto mode = ct::ipc::grant_mode_from_name(view(value->get_ref<const String&>())))
            return *mode;
    return GrantMode::per_credential;
}

double lenient_hours(const Json* value) {
    if (value && value->is_number()) {
        // A value of -1 reads as the default 8, while 0 is kept and later means a window without
        // end.
        const double hours = value->get<double>();
        if (std::isfinite(hours) && hours >= 0)
            return hours + 0.0;  // -0 reads as 0
    }
    return kDefaultRememberHours;
}

// ---- backend registry ----

struct Installed {
    // Tells this installation from a later one under the same key. Numbers are handed out under
    // the mutex and not reused.
    std::uint64_t number = 0;
    std::shared_ptr<SettingsBackend> backend;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Installed> entries;
    std::uint64_t next_number = 1;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// The folder's path by components: "/a/b", "/a/b/" and "/a/./b" name the same folder.
std::string registry_key(const std::filesystem::path& dir) {
    // Each component is followed by a NUL, which no path can contain, so "a/b" and "ab" get
    // different keys. The comparison is textual: ".." is kept, links are not resolved, and a
    // relative path differs from its absolute form.
    std::string key;
    for (const auto& part : dir) {
        const std::string text = part.string();
        if (text.empty() || text == ".")
            continue;
        key += text;
        key.push_back('\0');
    }
    return key;
}

std::shared_ptr<SettingsBackend> find_backend(const std::filesystem::path& dir) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    const auto it = r.entries.find(registry_key(dir));
    // The returned copy of the pointer keeps the backend alive for the caller even if its
    // registration is dropped right after the lock is released.
    return it == r.entries.end() ? nullptr : it->second.backend;
}

// ---- the file ----

Settings load_settings_file(const std::filesystem::path& dir) {
    const auto path = dir / kSettingsFileName;
    auto fd = ct::base::os::open_for_reading(path);
    if (!fd.ok())
        return default_settings();
    // Reading one byte past the limit tells a file of exactly 65,536 bytes, which is accepted,
    // from a longer one, which gives the defaults.
    auto content = ct::base::os::read_at_most(fd->get(), kSettingsFileLimit + 1, path);
    if (!content.ok() || content->size() > kSettingsFileLimit)
        return default_settings();
    return read_settings_file_text(content->view()).value_or(default_settings());
}

ct::base::Result<std::string> temporary_name() {
    constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    CT_ASSIGN_OR_RETURN(const auto bytes, ct::base::random_bytes(6));
    std::string name(kSettingsTempPrefix);
    // Each byte picks one character by remainder: byte 65 gives index 3, the letter d. Six bytes
    // make a six-character suffix.
    for (auto b : bytes)
        name.push_back(kAlphabet[b % kAlphabet.size()]);
    return name;
}

ct::base::Status write_settings_file(const std::filesystem::path& dir, const Settings& settings,
                                     const RenameFunction& rename) {
    const std::string text = render_settings_file(settings);
    CT_ASSIGN_OR_RETURN(const std::string name, temporary_name());
    // Linux has no sharing violations; a rename refused for a moment is still given the
    // second that a reader holding the file on another system would get.
    const ct::base::os::RenameCall retrying = [&rename](const char* from, const char* to) {
        const auto first = std::chrono::steady_clock::now();
        for (;;) {
            if (rename(from, to) == 0)
                return 0;
            // Saved at once, because the clock call and the sleep may change errno; it is put back
            // before returning so that the rename's own error is what the caller sees.
            const int err = errno;
            // Any other error is final on the first try. The time is checked after a failed
            // attempt, so at least one rename is always made.
            if ((err != EBUSY && err != EACCES) || std::chrono::steady_clock::now() - first >= kRenameRetryWindow) {
                errno = err;
                return -1;
            }
            std::this_thread::sleep_for(kRenameRetryPause);
        }
    };
    // The new settings are in place once renamed; a folder that cannot be flushed does not
    // undo that.
    const ct::base::os::ReplaceOptions options{retrying, false};
    // The temporary file lies in the same folder because rename cannot move a file across file
    // systems.
    return ct::base::os::replace_file(dir / name, dir / kSettingsFileName,
                                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                      options);
}

}  // namespace

bool same_data_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
    return registry_key(a) == registry_key(b);
}

double remember_window_end(double hours, double now_ms) {
    constexpr double kMillisPerHour = 3'600'000;
    // 8 hours add 28,800,000 ms. Zero has to be caught first, since the sum would give a window
    // that ends at once.
    return hours == 0 ? kRememberForever : now_ms + hours * kMillisPerHour;
}

Settings default_settings() { return Settings{GrantMode::per_credential, kDefaultRememberHours, std::nullopt}; }

// Stricter than default_settings on purpose of its use: load_settings returns it when a backend
// exists but cannot answer, so a failed load never grants more than single uses.
Settings fail_closed_settings() { return Settings{GrantMode::per_use, 0, std::nullopt}; }

std::optional<Settings> read_settings_file_text(std::string_view text) {
    auto doc = ct::base::json::parse(text);
    if (!doc.ok())
        return std::nullopt;
    const Json& root = doc->root();
    // The positions are fixed as mode, hours and window end, for the object form and the array
    // form alike; kNames must keep that order.
    const Json* members[3] = {nullptr, nullptr, nullptr};
    if (root.is_object()) {
        // The parsed object holds one value per name, so repetition has to be asked of the
        // document. A repeated unknown member invalidates the text too.
        for (const auto& [key, value] : root.items())
            if (doc->key_repeated(root, view(key)))
                return std::nullopt;
        constexpr std::string_view kNames[3] = {"grant_mode", "remember_hours", "remember_until"};
        for (std::size_t i = 0; i < 3; ++i)
            if (const auto it = root.find(String(kNames[i].data(), kNames[i].size())); it != root.end())
                members[i] = &*it;
    } else if (root.is_array() && root.size() <= 3) {
        // A shorter array leaves the remaining members absent: one holding only "per_use" reads as
        // per_use, 8 hours and no window.
        for (std::size_t i = 0; i < root.size(); ++i)
            members[i] = &root[i];
    } else {
        return std::nullopt;
    }
    Settings out{lenient_mode(members[0]), lenient_hours(members[1]), std::nullopt};
    // Unlike the other two members, a wrong type here rejects everything, so even a valid
    // grant_mode beside it is lost and the caller falls back to the defaults.
    if (const Json* until = members[2]) {
        if (until->is_number())
            out.remember_until = until->get<double>();
        else if (!until->is_null())
            return std::nullopt;
    }
    return out;
}

std::string render_settings_number(double value) {
    // Must come first: infinity equals its own truncation and would otherwise be written as a
    // whole number.
    if (!std::isfinite(value))
        return "null";
    // Large enough for the longest whole double in fixed form, which has 309 digits and perhaps a
    // sign.
    char buf[512];
    // Whole numbers use the fixed form so that a time in milliseconds never turns into an exponent
    // form: 8 becomes "8" here and "8.0" below.
    const bool whole = value == std::trunc(value);
    const auto [end, ec] = whole ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                                 : std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, ec == std::errc() ? end : buf);
    if (whole)
        return out + ".0";
    // The shortest form may be an exponent form: written as "1e-7", not "1e-07".
    if (const auto e = out.find('e'); e != std::string::npos) {
        std::string_view exponent = std::string_view(out).substr(e + 1);
        const bool negative = exponent.starts_with('-');
        if (negative || exponent.starts_with('+'))
            exponent.remove_prefix(1);
        // Stops at the last digit, so "07" becomes "7" and "10" stays as it is.
        while (exponent.size() > 1 && exponent.front() == '0')
            exponent.remove_prefix(1);
        out = out.substr(0, e) + (negative ? "e-" : "e") + std::string(exponent);
    }
    return out;
}

std::string render_settings_file(const Settings& settings) {
    // The name goes between quotes without escaping, so mode names must not contain quotes or
    // backslashes.
    const std::string_view mode = ct::ipc::grant_mode_name(settings.grant_mode);
    return "{\n  \"grant_mode\": \"" + std::string(mode) +
           "\",\n  \"remember_hours\": " + render_settings_number(settings.remember_hours) +
           ",\n  \"remember_until\": " +
           (settings.remember_until ? render_settings_number(*settings.remember_until) : std::string("null")) + "\n}\n";
}

ct::base::Result<Settings> parse_settings_json(std::string_view text) {
    const auto invalid = [] { return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json); };
    const auto value = ct::records::parse_json_strict(text);
    if (!value)
        return invalid();
    auto settings = ct::ipc::deserialize_settings_value(*value);
    if (!settings)
        return invalid();
    return std::move(*settings);
}

SettingsRegistration::SettingsRegistration(SettingsRegistration&& other) noexcept
    : key_(std::move(other.key_)), number_(other.number_) {
    // A moved-from string may still hold its text; clearing it ensures that only the new handle
    // removes the entry.
    other.key_.clear();
}

SettingsRegistration& SettingsRegistration::operator=(SettingsRegistration&& other) noexcept {
    if (this != &other) {
        // The entry this handle already owns is removed first, or nothing would be left to remove
        // it. The self-assignment test keeps a handle from dropping its own entry.
        drop();
        key_ = std::move(other.key_);
        number_ = other.number_;
        other.key_.clear();
    }
    return *this;
}

SettingsRegistration::~SettingsRegistration() { drop(); }

void SettingsRegistration::drop() noexcept {
    if (key_.empty())
        return;
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    // Erasing may destroy the backend while the mutex is held, if this was its last owner. A
    // backend's destructor must therefore not load or update settings or drop a registration, as
    // the mutex is not recursive.
    if (const auto it = r.entries.find(key_); it != r.entries.end() && it->second.number == number_)
        r.entries.erase(it);
    key_.clear();
}

ct::base::Result<SettingsRegistration> install_settings_backend(const std::filesystem::path& data_dir,
                                                                std::shared_ptr<SettingsBackend> backend) {
    Registry& r = registry();
    std::string key = registry_key(data_dir);
    const std::lock_guard lock(r.mutex);
    if (r.entries.contains(key))
        return Error::exists("settings backend already installed");
    const std::uint64_t number = r.next_number++;
    r.entries.emplace(key, Installed{number, std::move(backend)});
    // The temporary handle is destroyed while the lock is still held. Its key is empty after the
    // move, so drop returns before it tries to lock the same mutex again.
    return SettingsRegistration(std::move(key), number);
}

Settings load_settings(const std::filesystem::path& data_dir) {
    if (const auto backend = find_backend(data_dir)) {
        auto loaded = backend->load();
        // A failing backend does not lead back to settings.json, whose content may no longer be
        // current.
        return loaded.ok() ? *loaded : fail_closed_settings();
    }
    return load_settings_file(data_dir);
}

ct::base::Result<bool> update_settings(const std::filesystem::path& data_dir, const Settings& expected,
                                       const Settings& next) {
    return update_settings(data_dir, expected, next,
                           [](const char* from, const char* to) { return ::rename(from, to); });
}

ct::base::Result<bool> update_settings(const std::filesystem::path& data_dir, const Settings& expected,
                                       const Settings& next, const RenameFunction& rename) {
    if (const auto backend = find_backend(data_dir))
        return backend->store(expected, next);
    // The lock lives until the function returns, covering both the comparison and the rename. If
    // two processes read 8 hours and one stores 4, the other then finds 4, gets false and must
    // start again from the new settings. A missing file reads as the defaults, so a caller
    // expecting those creates it.
    CT_ASSIGN_OR_RETURN(const ct::base::UniqueFd lock, os::open_and_lock(data_dir / kSettingsLockName));
    // Equal: the same mode, hours equal as numbers, both windows absent or equal numbers.
    if (!(load_settings_file(data_dir) == expected))
        return false;
    CT_TRY(write_settings_file(data_dir, next, rename));
    return true;
}

ct::base::Status restrict_file_to_owner(const std::filesystem::path& path) {
    // The mode is changed through the open descriptor, so it applies to the file opened here even
    // if the path is renamed meanwhile. A file that cannot be opened for reading gives that error
    // and stays unchanged.
    CT_ASSIGN_OR_RETURN(const ct::base::UniqueFd fd, ct::base::os::open_for_reading(path));
    return os::restrict_fd_to_owner(fd.get(), path);
}

}  // namespace ct::core
