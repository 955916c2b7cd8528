// The owner's settings: the machine-wide grant mode, how long a remembered approval lasts and
// when the current remembered window ends. They live in "settings.json" in the data folder
// until a process installs a settings backend for that folder (the helper's remote runtime
// does); from then on that backend holds them. Readers never fail; every change is a
// compare-and-swap, so a change prepared against old settings never overwrites a newer one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/result.hpp"
#include "ct-ipc/settings.hpp"

namespace ct::core {

using ct::ipc::GrantMode;
using ct::ipc::kRememberForever;
using ct::ipc::Settings;

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kSettingsLockName = ".settings.lock";
inline constexpr std::string_view kSettingsTempPrefix = "settings.json.tmp-";
inline constexpr double kDefaultRememberHours = 8;

// The end of a remembered window of `hours` opened at `now_ms`: now + hours x 3,600,000 ms,
// or the unlimited value for 0 hours.
double remember_window_end(double hours, double now_ms);

// per_credential, 8 hours, no window: what a missing or broken settings.json reads as.
Settings default_settings();
// per_use, 0 hours, no window: what an unusable backend reads as.
Settings fail_closed_settings();

// The lenient reading of settings.json (its own form, RawSettings): every member optional,
// other members ignored; "grant_mode" counts only as a name grant_mode_from_name accepts
// ("all" too), else per_credential; "remember_hours" only as a finite number not below zero,
// else 8 (no upper bound here); "remember_until" a number or null, any other type makes the
// file invalid. An array of the three values in this order reads the same way. A member
// given twice, any text after the value, or invalid JSON: nothing (the caller takes the
// defaults).
std::optional<Settings> read_settings_file_text(std::string_view text);

// The file's text: two-space indentation, the three members in order, numbers in their
// shortest exact form with whole numbers ending in ".0", a non-finite number as null, one
// final line feed.
std::string render_settings_file(const Settings& settings);

// The local settings as the remote store keeps them (its `local_settings` row): the strict
// reader, then the settings record as an object or its three members as an array; any failure
// is "invalid_json".
ct::base::Result<Settings> parse_settings_json(std::string_view text);

// A number as settings.json writes it ("8.0", "1.5", "1734420000000.0"); null when not finite.
std::string render_settings_number(double value);

// Where the settings of a data folder live once a process has taken them over.
class SettingsBackend {
  public:
    virtual ~SettingsBackend() = default;
    virtual ct::base::Result<Settings> load() = 0;
    // true: `expected` was stored and is replaced by `next`; false: the stored settings
    // differed from `expected` and nothing changed.
    virtual ct::base::Result<bool> store(const Settings& expected, const Settings& next) = 0;
};

// The handle install_settings_backend gives. Dropping it removes the installation, unless the
// folder's entry has since been replaced by another installation.
class SettingsRegistration {
  public:
    SettingsRegistration(std::string key, std::uint64_t number) : key_(std::move(key)), number_(number) {}
    SettingsRegistration(SettingsRegistration&& other) noexcept;
    SettingsRegistration& operator=(SettingsRegistration&& other) noexcept;
    SettingsRegistration(const SettingsRegistration&) = delete;
    SettingsRegistration& operator=(const SettingsRegistration&) = delete;
    ~SettingsRegistration();

  private:
    void drop() noexcept;
    std::string key_;  // empty once moved from
    std::uint64_t number_ = 0;
};

// Whether two paths name the same data folder, compared component by component ("/a/b",
// "/a/b/" and "/a/./b" are one folder), as the backends' registry compares them.
bool same_data_dir(const std::filesystem::path& a, const std::filesystem::path& b);

// Installs the backend for `data_dir` (paths compared component by component). A second
// installation for the same folder fails with "settings backend already installed" while the
// first registration lives.
ct::base::Result<SettingsRegistration> install_settings_backend(const std::filesystem::path& data_dir,
                                                                std::shared_ptr<SettingsBackend> backend);

// The folder's backend when one is installed, else settings.json; never fails (defaults for
// a missing or broken file, the fail-closed value when the backend fails).
Settings load_settings(const std::filesystem::path& data_dir);

// Compare-and-swap. With a backend: its store. Otherwise, under an exclusive lock on
// ".settings.lock" held from the read to the rename: false when the current settings (read
// as load_settings reads them) differ from `expected`; else `next` is written to
// settings.json through a flushed private temporary file renamed over it. Every failure is
// reported; a failed write leaves the old file and no temporary file.
ct::base::Result<bool> update_settings(const std::filesystem::path& data_dir, const Settings& expected,
                                       const Settings& next);

// rename(2) as update_settings calls it; replaceable so that a rename blocked for a while can
// be tested. EBUSY and EACCES are retried every 2 ms for up to one second.
using RenameFunction = std::function<int(const char* from, const char* to)>;
ct::base::Result<bool> update_settings(const std::filesystem::path& data_dir, const Settings& expected,
                                       const Settings& next, const RenameFunction& rename);

// Leaves only the owner's read and write on the file (mode 0600).
ct::base::Status restrict_file_to_owner(const std::filesystem::path& path);

}  // namespace ct::core
