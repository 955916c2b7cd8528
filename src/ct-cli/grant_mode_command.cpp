/*
 * Shows or changes how long an authorization lasts. The command parses its words, reads the
 * current settings, derives the next ones and submits both as a compare-and-swap, so a change made
 * by someone else in between is not overwritten. Reads and updates go to the helper first and fall
 * back to the local settings file only when the helper cannot serve and no remote store exists.
 * The audit line and the confirmation follow a successful update.
 */
#include "ct-cli/grant_mode_command.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "ct-base/os/files.hpp"
#include "ct-cli/audit_record.hpp"
#include "ct-cli/remote/settings.hpp"
#include "ct-core/settings.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/text.hpp"

namespace ct::cli {

using base::Error;
using base::json::Json;
using i18n::pick_text;
using ipc::GrantMode;
using ipc::Settings;

namespace {

constexpr double kMaxRememberHours = 8760;

// While this file exists the helper keeps the settings in its remote store, and a copy
// edited here would silently diverge from them.
std::filesystem::path remote_state_marker(const std::filesystem::path& data_dir) {
    return data_dir / "remote" / "vault.enc";
}

// Just these two codes permit the local fallback. Any other error is an answer from the helper,
// and going round it could override a refusal.
bool helper_cannot_serve(const Error& error) {
    return error.code == "ipc_unavailable" || error.code == "remote_unavailable";
}

base::Result<Settings> current_settings(const std::filesystem::path& data_dir, const platform::PipeConnector& helper) {
    // An empty object asks for the settings without changing them; grant_mode_update sends
    // "expected" and "next" through the same call.
    auto remote = remote_settings_request(Json::object(), helper);
    if (remote.ok())
        return *remote;
    // Both conditions are needed: with the marker present, the local file may be out of step with
    // the remote store, so the helper's error is returned instead.
    if (helper_cannot_serve(remote.error()) && !base::os::path_exists(remote_state_marker(data_dir)))
        return core::load_settings(data_dir);
    return std::move(remote).error();
}

std::string shortest(double value) {
    char buffer[64];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double: 1.5 gives "1.5" and 24 gives "24". That fits easily in 64 characters.
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

Error grant_mode_usage() {
    return Error::invalid(pick_text("用法：grant-mode [per-use|per-credential|per-session|remember [小时，0=永久]|forget]",
                                    "Usage: grant-mode [per-use|per-credential|per-session|remember [hours, "
                                    "0=forever]|forget]"));
}

}  // namespace

std::string describe_grant_mode(const Settings& settings) {
    std::string out(ipc::grant_mode_name(settings.grant_mode));
    // Zero hours means no time limit, not an expired one. In remember mode, 0 adds " (forever)"
    // and 1.5 adds " (1.5h)".
    if (settings.grant_mode == GrantMode::remember)
        out += settings.remember_hours == 0 ? " (forever)" : " (" + shortest(settings.remember_hours) + "h)";
    return out;
}

// The whole word must be a number from 0 to 8760, both ends included. "+5" gives 5 and "1e3" gives
// 1000, while "12h", "-1", "8761" and an empty word give nothing. "+-5" also fails, since the plus
// is removed only before a digit or a point.
std::optional<double> parse_remember_hours(std::string_view word) {
    // from_chars reads no sign but "-"; a decimal number may carry one "+".
    if (word.size() > 1 && word.front() == '+' && (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.'))
        word.remove_prefix(1);
    double hours = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), hours, std::chars_format::general);
    // from_chars also accepts "nan" and "inf". NaN would slip past both range comparisons, so the
    // finite check has to stay.
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(hours) || hours < 0 ||
        hours > kMaxRememberHours)
        return std::nullopt;
    return hours;
}

base::Status grant_mode_update(const std::filesystem::path& data_dir, const Settings& expected, const Settings& next,
                               const platform::PipeConnector& helper) {
    // Whole settings are sent, not just the changed fields, so the other side can compare the full
    // expected state before it swaps.
    Json request = Json::object();
    request["expected"] = ipc::serialize_settings(expected);
    request["next"] = ipc::serialize_settings(next);
    auto remote = remote_settings_request(request, helper);
    if (remote.ok())
        return {};
    if (!helper_cannot_serve(remote.error()) || base::os::path_exists(remote_state_marker(data_dir)))
        return std::move(remote).error();
    // The local file follows the same rule as the helper: if the stored settings no longer match
    // the expected ones, nothing is replaced and the owner is asked to retry.
    CT_ASSIGN_OR_RETURN(const bool swapped, core::update_settings(data_dir, expected, next));
    if (!swapped)
        return Error::other(pick_text("授权设置在操作期间已修改，请重试",
                                      "Authorization settings changed during the operation; please retry"));
    return {};
}

base::Result<GrantModeWords> read_grant_mode_words(const std::vector<std::string>& rest) {
    GrantModeWords words;
    // No mode and no forget flag is the request to show the current mode.
    if (rest.empty())
        return words;
    if (rest.front() == "forget") {
        if (rest.size() > 1)
            return grant_mode_usage();
        words.forget = true;
        return words;
    }
    if (rest.size() > 2)
        return grant_mode_usage();
    std::string word = rest.front();
    // The command line spells modes with hyphens, the lookup with underscores: "per-use" is looked
    // up as "per_use".
    std::replace(word.begin(), word.end(), '-', '_');
    words.mode = ipc::grant_mode_from_name(word);
    if (!words.mode)
        return grant_mode_usage();
    if (rest.size() > 1) {
        words.hours = parse_remember_hours(rest[1]);
        if (!words.hours)
            return Error::invalid(pick_text("小时数必须在 0~8760 之间", "Hours must be between 0 and 8760"));
    }
    return words;
}

base::Status grant_mode_command(const std::vector<std::string>& rest, const vault::Vault& vault,
                                const base::json::JsonBox& client, Console& console,
                                const platform::PipeConnector& helper) {
    // Parsed before the helper is contacted, so a bad word costs no request.
    CT_ASSIGN_OR_RETURN(const GrantModeWords words, read_grant_mode_words(rest));
    CT_ASSIGN_OR_RETURN(const Settings current, current_settings(vault.dir, helper));
    if (!words.forget && !words.mode) {
        console.out(describe_grant_mode(current) + "\n");
        return {};
    }
    // Starting from a copy keeps the settings this command does not touch; current stays unchanged
    // because the update needs it as the expected state.
    Settings next = current;
    next.remember_until.reset();  // any change ends a running remembered window
    Json line = Json::object();
    if (words.forget) {
        line["forget"] = true;
    } else {
        // The mode is set here, as the early return above took the case with neither a mode nor
        // forget. Hours left out keep their stored value, so "remember" alone reuses the earlier
        // number.
        next.grant_mode = *words.mode;
        if (words.hours)
            next.remember_hours = *words.hours;
        line["grant_mode"] = ipc::grant_mode_name(next.grant_mode);
        line["remember_hours"] = next.remember_hours;
    }
    // A failed update returns here, so no "settings" line is recorded for it and no confirmation
    // is printed.
    CT_TRY(grant_mode_update(vault.dir, current, next, helper));
    // Has to be read before the line is moved into the audit record.
    const bool forget = line.contains("forget");
    record_vault_op(vault, "settings", base::json::JsonBox(std::move(line)), client, nullptr);
    if (forget)
        console.out(pick_text("已清除“记住”状态", "Cleared the remembered authorization") + "\n");
    else
        console.out(vault::fill(pick_text("授权模式已设为 {}（新会话生效）", "Grant mode set to {} (new sessions)"),
                                {ipc::grant_mode_name(next.grant_mode)}) +
                    "\n");
    return {};
}

}  // namespace ct::cli
