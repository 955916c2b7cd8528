#include "ct-core/settings_op.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-core/grant_mode_text.hpp"
#include "ct-core/json_text.hpp"
#include "ct-core/owner_agent.hpp"
#include "ct-core/params.hpp"
#include "ct-core/prompt.hpp"
#include "ct-core/session_grants.hpp"
#include "ct-i18n/language.hpp"

namespace ct::core {

namespace {

using ct::base::Error;
using ct::i18n::pick_text;

Error settings_failure(std::string message) { return Error::other(std::move(message)); }

std::string denied_text() { return pick_text("用户拒绝了该修改", "The user denied this change"); }

bool window_open(const Settings& settings, double now) {
    return settings.remember_until && *settings.remember_until > now;
}

DispatchResult status(const DispatchContext& context, const Settings& settings, std::optional<std::string> note) {
    std::optional<GrantSnapshot> snapshot;
    if (context.grants)
        snapshot = snapshot_session_grants(*context.grants);
    Json out = build_grant_status(settings, snapshot, now_unix_ms());
    if (note)
        add_note(out, *note);
    return base::json::JsonBox(std::move(out));
}

// Puts `next` in place of `current`, narrows this session's grant mode to it and answers with
// the settings and the note `zh` / `en`. The settings file's lock may be held for long by
// another process: waited for off the session's thread, with the session mutex still held by
// this request.
boost::asio::awaitable<DispatchResult> apply_and_report(DispatchContext& context, const Settings& current,
                                                        const Settings& next, const char* zh, const char* en) {
    const auto apply = [&] { return apply_settings_change(context.vault.dir, current, next, context.grants); };
    auto applied = co_await async::run_blocking_step(context.blocking, async::LaneWork::write, apply);
    if (!applied)
        co_return abandoned_failure(denied_text());
    if (!applied->ok())
        co_return std::move(*applied).error();
    if (context.grants)
        clamp_session_grant_mode(*context.grants, next);
    co_return status(context, next, pick_text(zh, en));
}

}  // namespace

base::Status apply_settings_change(const std::filesystem::path& data_dir, const Settings& expected,
                                   const Settings& next, SessionGrants* grants) {
    const auto swapped = update_settings(data_dir, expected, next);
    if (!swapped.ok())
        return settings_failure(pick_text("内部错误：" + swapped.error().message, "Internal error: " + swapped.error().message));
    if (!*swapped) {
        if (grants)
            tighten_session_grant_mode(*grants, load_settings(data_dir));
        return settings_failure(pick_text("授权设置在操作期间已修改，请重试",
                                 "Authorization settings changed during the operation; please retry"));
    }
    return {};
}

boost::asio::awaitable<DispatchResult> run_settings(DispatchContext& context, const Json& params) {
    const std::filesystem::path& dir = context.vault.dir;
    // Under remote approval the settings are read from the remote store, under its lock.
    const auto read_settings = [&] { return load_settings(dir); };
    auto read = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, read_settings);
    if (!read)
        co_return abandoned_failure(denied_text());
    const Settings current = std::move(*read);

    if (read_bool_param(params, "forget")) {
        Settings next = current;
        next.remember_until.reset();
        co_return co_await apply_and_report(context, current, next, "已清除“记住”状态",
                                            "Cleared the remembered authorization");
    }
    if (!param_present(params, "grant_mode") && !param_present(params, "remember_hours"))
        co_return status(context, current, std::nullopt);

    Settings next{current.grant_mode, current.remember_hours, std::nullopt};
    if (const auto mode_text = read_str_param(params, "grant_mode")) {
        CT_CO_ASSIGN_OR_RETURN(next.grant_mode, ct::ipc::requested_grant_mode(*mode_text));
    }
    if (const auto hours = read_number_param(params, "remember_hours")) {
        CT_CO_TRY(ct::ipc::check_requested_remember_hours(*hours));
        next.remember_hours = *hours + 0.0;
    }

    const bool both_remember = next.grant_mode == GrantMode::remember && current.grant_mode == GrantMode::remember;
    const bool loosens = next.grant_mode > current.grant_mode ||
                         (both_remember && current.remember_hours != 0 &&
                          (next.remember_hours == 0 || next.remember_hours > current.remember_hours));
    if (!loosens) {
        // Same or stricter: an open window stays open, but no longer than the new length.
        const double now = now_unix_ms();
        if (both_remember && window_open(current, now))
            next.remember_until = std::min(*current.remember_until, remember_window_end(next.remember_hours, now));
    } else {
        const std::string prompt = describe_settings_change(describe_grant_mode(next.grant_mode, next.remember_hours));
        if (is_abandoned(context, co_await boost::asio::this_coro::cancellation_state))
            co_return abandoned_failure(denied_text());
        bool approved = false;
        // Set when the owner was never asked or never answered: that is not their refusal.
        std::optional<std::string> unanswered;
        try {
            if (context.grants) {
                const auto authenticated = co_await agent_authenticate_unlock(dir, context.agent, prompt);
                approved = authenticated.ok();
                // The owner's refusal and the gate's own refusals are refusals; anything else
                // (no agent, no dialog, nobody answering) says what happened.
                if (!approved && authenticated.error().kind != base::ErrorKind::permission_denied)
                    unanswered = authenticated.error().message;
            } else {
                const auto confirmed = co_await context.agent.confirm(prompt, pick_text("允许修改", "Allow Change"));
                approved = confirmed && *confirmed;
                if (!confirmed)
                    unanswered = confirmed.error().message;
            }
        } catch (const std::exception&) {
            // A cancelled wait ends here too; either way nothing was approved.
        }
        // The owner may answer after the session has gone: that answer changes nothing.
        if (is_abandoned(context, co_await boost::asio::this_coro::cancellation_state))
            co_return abandoned_failure(denied_text());
        if (unanswered)
            co_return settings_failure(*unanswered);
        // The reason the gate gave for a refusal is not passed on.
        if (!approved)
            co_return settings_failure(denied_text());
        if (next.grant_mode == GrantMode::remember)
            next.remember_until = remember_window_end(next.remember_hours, now_unix_ms());
    }
    co_return co_await apply_and_report(context, current, next, "已生效（包括当前会话）",
                                        "In effect now, including this session");
}

}  // namespace ct::core
