/*
 * Turns a parsed grant command into helper calls and gathers the answers into one success value.
 * Issuing runs in two phases: first each target gets an intent and, when unattended, two typed
 * confirmations; only after that does the first grant go out. Time passes while the user types, so
 * the clock is read again after each prompt and once more before sending. Listing follows cursors
 * until the helper names no further page, and revoking is a single call. A failed step ends the
 * command with its error at once.
 */
#include "ct-cli/remote/grants.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/calls.hpp"
#include "ct-cli/remote/directives.hpp"
#include "ct-cli/remote/prompt.hpp"
#include "ct-cli/remote/values.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {

using base::json::Json;
using i18n::pick_text;

namespace {

// A grant's target: a device id or "*", and for an unattended grant the device it confirms.
struct GrantTarget {
    // The audience written into the intent: one device id, or "*" for a single global grant.
    std::string aud;
    // Set only for an unattended grant; its presence is what sends the target through
    // confirm_unattended.
    std::optional<records::DeviceRecord> device;
};

// For a grant whose own end time passed while targets were being prepared; a confirmation window
// that closed is reported by confirmation_expired instead.
CliError grant_expired() {
    return new_remote_error("expired", "授权已到期；请重新发起", "The grant has expired; start again");
}

// Sanitizing touches only the text shown; ask_for_label compares the answer with the label as the
// helper sent it.
std::string first_prompt(std::string_view label) {
    const std::string shown = sanitize_text(label);
    return pick_text("无人值守（含敏感操作）：请输入执行端标签 " + shown + " 确认：",
                     "Unattended (including sensitive operations): type executor label " + shown + " to confirm: ");
}

std::string second_prompt(std::string_view label) {
    const std::string shown = sanitize_text(label);
    return pick_text("无人值守（含敏感操作）：请再次输入执行端标签 " + shown + " 确认（2/2）：",
                     "Unattended (including sensitive operations): type executor label " + shown + " again (2/2): ");
}

// The label typed within the window, byte for byte; anything else cancels.
std::optional<CliError> ask_for_label(const RemoteEnvironment& env, const std::string& prompt,
                                      std::string_view label, std::int64_t expires_at) {
    // The wait is what remains of the window: with expires_at 1000 and the clock at 940, the user
    // has 60 seconds.
    auto answer = prompt_line_with_timeout(env.console, prompt, expires_at - env.now());
    if (auto* error = std::get_if<CliError>(&answer))
        return std::move(*error);
    // No line at all and a line that differs, even by case or one space, end the same way.
    const auto& line = std::get<std::optional<std::string>>(answer);
    if (!line || *line != label)
        return user_cancelled_error();
    return std::nullopt;
}

// Sends the same issue request as the final step but reads the reply as a confirmation. Which
// round it is shows only in the intent: no token at first, then the label and the first token.
RemoteOutcome<records::GrantConfirmation> confirmation_step(const RemoteEnvironment& env,
                                                            const records::GrantIntent& intent) {
    return call_grant_issue(grant_issue_params(intent), env.ipc());
}

// The two confirmations of an unattended target; the intent leaves with the second token and
// the window's end as the target's deadline.
RemoteOutcome<std::int64_t> confirm_unattended(const RemoteEnvironment& env, const records::DeviceRecord& device,
                                               records::GrantIntent& intent) {
    auto first = confirmation_step(env, intent);
    if (auto* error = std::get_if<CliError>(&first))
        return std::move(*error);
    // Refers into `first`, which must therefore live until the function returns: the second round
    // still uses this label and reply.
    const records::GrantConfirmation& opened = std::get<records::GrantConfirmation>(first);
    // Checked before prompting, so a refused reply never puts its label before the user.
    if (auto refused = check_first_confirmation(opened, device.device_id, env.now()))
        return std::move(*refused);
    if (auto refused = ask_for_label(env, first_prompt(opened.label), opened.label, opened.expires_at))
        return std::move(*refused);
    // Typing took time, so the clock is read afresh. The end is exclusive: with expires_at 1000,
    // an answer at 999 goes on and one at 1000 is expired. The grant's own end is held to the same
    // test.
    const std::int64_t now = env.now();
    if (now >= opened.expires_at || (intent.exp && now >= *intent.exp))
        return confirmation_expired();

    // The typed text equals this label by now, so the helper gets back its own label together with
    // the token of that round.
    intent.confirm = opened.label;
    intent.confirmation_token = opened.confirmation_token;
    auto second = confirmation_step(env, intent);
    if (auto* error = std::get_if<CliError>(&second))
        return std::move(*error);
    const records::GrantConfirmation& again = std::get<records::GrantConfirmation>(second);
    if (auto refused = check_second_confirmation(opened, again, device.device_id, env.now()))
        return std::move(*refused);
    // The label is still the one from the first round, but the time allowed comes from the second
    // reply.
    if (auto refused = ask_for_label(env, second_prompt(opened.label), opened.label, again.expires_at))
        return std::move(*refused);
    if (env.now() >= again.expires_at)
        return confirmation_expired();
    // Replaces the first round's token while `confirm` stays set; run_grant_issue sends the intent
    // in this state.
    intent.confirmation_token = again.confirmation_token;
    return again.expires_at;
}

// Resolves the device word against a freshly fetched list. The list is fetched for "*" too, so a
// global grant also fails when the helper cannot be reached.
RemoteOutcome<std::vector<GrantTarget>> grant_targets(const RemoteEnvironment& env,
                                                      const remote_command::GrantIssue& c) {
    auto listed = call_devices_list(env.ipc());
    if (auto* error = std::get_if<CliError>(&listed))
        return std::move(*error);
    auto chosen = select_devices(c.target, std::get<DevicesListResult>(listed).devices);
    if (auto* error = std::get_if<CliError>(&chosen))
        return std::move(*error);
    auto& devices = std::get<std::vector<records::DeviceRecord>>(chosen);
    std::vector<GrantTarget> targets;
    // An unattended "*" becomes one target for each chosen device, not a global grant, because
    // each device has its own label to confirm.
    if (c.unattended) {
        // Braced initializers are evaluated left to right, so the id is copied before the record
        // is moved from.
        for (records::DeviceRecord& device : devices)
            targets.push_back(GrantTarget{device.device_id, std::move(device)});
    } else if (c.target == "*") {
        // The warning must reach the user before a global grant is issued; if it cannot be
        // written, the command stops here.
        if (auto written = env.console.write_err(pick_text("此全局授权也会影响以后加入的执行端。\n",
                                                           "This global grant also applies to executors paired "
                                                           "in the future.\n"));
            !written.ok())
            return io_error_to_cli_error(written.error());
        targets.push_back(GrantTarget{"*", std::nullopt});
    } else {
        // front() needs a nonempty selection, so this relies on select_devices returning an error
        // when nothing matches.
        targets.push_back(GrantTarget{devices.front().device_id, std::nullopt});
    }
    return targets;
}

}  // namespace

RemoteOutcome<records::GrantIntent> grant_intent(const remote_command::GrantIssue& c, std::string_view aud,
                                                 std::int64_t now) {
    const GrantSpec& spec = c.spec;
    records::GrantIntent intent;
    intent.source = c.from_grant_command ? records::GrantSource::preauthorization : records::GrantSource::settings;
    intent.kind = records::GrantKind::grant;
    intent.aud = std::string(aud);
    // With --all, "*" gives the global level and a device id gives the device level; without it
    // the level is credential whatever the audience.
    if (!spec.all)
        intent.scope.level = records::GrantScopeLevel::credential;
    else
        intent.scope.level = aud == "*" ? records::GrantScopeLevel::global : records::GrantScopeLevel::device;
    intent.scope.credential = spec.credential;
    intent.scope.hosts = spec.hosts;
    intent.scope.methods = spec.methods;
    intent.scope.paths = spec.paths;
    intent.scope.agent = spec.agent;
    // This tier is what sets an unattended grant's scope apart; the other scope fields are copied
    // from the spec unchanged.
    intent.scope.max_tier = c.unattended ? records::Tier::T2 : records::Tier::T1;
    intent.budget = spec.budget;
    intent.nbf = now;
    // Converted against the same `now` that became nbf. Without `until`, exp stays unset and the
    // grant is standing.
    if (spec.until) {
        auto until = until_to_unix(*spec.until, now);
        if (auto* error = std::get_if<CliError>(&until))
            return std::move(*error);
        intent.exp = std::get<std::int64_t>(until);
    }
    intent.origin = "settings";
    return intent;
}

RemoteOutcome<RemoteSuccess> run_grant_issue(const RemoteEnvironment& env, const remote_command::GrantIssue& c) {
    auto targets = grant_targets(env, c);
    if (auto* error = std::get_if<CliError>(&targets))
        return std::move(*error);

    // The two lists do not run in parallel: each target adds an intent, but only an unattended one
    // adds a deadline.
    std::vector<records::GrantIntent> prepared;
    std::vector<std::int64_t> deadlines;
    for (const GrantTarget& target : std::get<std::vector<GrantTarget>>(targets)) {
        // The clock is read per target, so a device handled after a long prompt gets a later
        // start.
        auto intent = grant_intent(c, target.aud, env.now());
        if (auto* error = std::get_if<CliError>(&intent))
            return std::move(*error);
        records::GrantIntent& wanted = std::get<records::GrantIntent>(intent);
        if (target.device) {
            auto deadline = confirm_unattended(env, *target.device, wanted);
            if (auto* error = std::get_if<CliError>(&deadline))
                return std::move(*error);
            deadlines.push_back(std::get<std::int64_t>(deadline));
        }
        prepared.push_back(std::move(wanted));
    }

    // Confirming a later device can outlast an earlier window. With deadlines 1000 and 1060 and
    // the clock at 1010, the first has closed, so nothing is issued, not even for the second.
    const std::int64_t now = env.now();
    if (std::any_of(deadlines.begin(), deadlines.end(), [&](std::int64_t deadline) { return deadline <= now; }))
        return confirmation_expired();
    // Covers intents that went through no confirmation as well, since they may have waited too.
    if (std::any_of(prepared.begin(), prepared.end(),
                    [&](const records::GrantIntent& intent) { return intent.exp && *intent.exp <= now; }))
        return grant_expired();

    GrantsIssued issued;
    for (const records::GrantIntent& intent : prepared) {
        auto answer = call_remote_result(RemoteOp::grant_issue, grant_issue_params(intent), env.ipc());
        // A placeholder that both branches below overwrite.
        RemoteOutcome<GrantIssueResult> read = CliError{};
        if (auto* error = std::get_if<CliError>(&answer))
            read = std::move(*error);
        else
            read = read_grant_issue_result(std::get<Json>(answer));
        // Grants already issued are not taken back. If the second of three targets fails, the
        // error names the first one's audience as completed and the third is never sent.
        if (auto* error = std::get_if<CliError>(&read)) {
            for (const records::Grant& grant : issued.grants)
                error->completed_devices.push_back(grant.aud);
            return std::move(*error);
        }
        issued.grants.push_back(std::move(std::get<GrantIssueResult>(read).grant));
    }
    return RemoteSuccess(std::move(issued));
}

// Collects all pages into the first page's result, so the caller sees one list.
RemoteOutcome<RemoteSuccess> run_grant_list(const RemoteEnvironment& env) {
    auto first = call_grant_list(grant_list_params(std::nullopt), env.ipc());
    if (auto* error = std::get_if<CliError>(&first))
        return std::move(*error);
    GrantListResult listed = std::move(std::get<GrantListResult>(first));
    std::set<std::string> used;
    for (;;) {
        // A missing cursor or one that is not a string, null included, marks the last page.
        const auto cursor = listed.extra_fields.find("next_cursor");
        if (cursor == listed.extra_fields.end() || !cursor->is_string())
            return RemoteSuccess(std::move(listed));
        std::string after = base::json::to_std(cursor->get_ref<const base::json::String&>());
        // A cursor seen before would loop forever: after "a", "b", a second "a" ends the listing
        // as an invalid response, and the pages gathered so far are dropped.
        if (!used.insert(after).second)
            return invalid_response_error();
        auto page = call_grant_list(grant_list_params(after), env.ipc());
        if (auto* error = std::get_if<CliError>(&page))
            return std::move(*error);
        GrantListResult& next = std::get<GrantListResult>(page);
        std::move(next.grants.begin(), next.grants.end(), std::back_inserter(listed.grants));
        // Replaced whole, not merged: the next turn must find this page's cursor, or its absence.
        // The finished result thus carries the last page's extra fields.
        listed.extra_fields = std::move(next.extra_fields);
    }
}

// The content of a successful reply is not used; the result repeats the identifier that was asked
// for.
RemoteOutcome<RemoteSuccess> run_grant_revoke(const RemoteEnvironment& env, const remote_command::GrantRevoke& c) {
    auto answer = call_remote_object(RemoteOp::grant_revoke, grant_revoke_params(c.jti), env.ipc());
    if (auto* error = std::get_if<CliError>(&answer))
        return std::move(*error);
    return RemoteSuccess(GrantRevoked{c.jti});
}

}  // namespace ct::cli
