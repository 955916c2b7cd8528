/*
 * Lists pending approvals, watches them, and sends the owner's decisions. A watch is one loop:
 * fetch, print if changed, run hooks for newly allowed approvals, remember the summaries, pause.
 * Its state lives in one struct that is passed from poll to poll, and the order matters, because
 * hooks rely on summaries remembered in an earlier poll. Errors travel back as values, and the
 * first one ends the watch.
 */
#include "ct-cli/remote/approvals.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/calls.hpp"
#include "ct-cli/remote/commands.hpp"
#include "ct-cli/remote/values.hpp"

// The process's environment, handed on when a hook launch is built. POSIX leaves it to the program
// to declare this variable.
extern char** environ;

namespace ct::cli {

using base::json::Json;

namespace {


RemoteOutcome<Pending> fetch_pending(const RemoteEnvironment& env) {
    auto result = call_remote_result(RemoteOp::pending_list, no_params(), env.ipc());
    if (auto* error = std::get_if<CliError>(&result))
        return std::move(*error);
    return read_pending(std::get<Json>(result));
}

CliError hook_requires_owner() {
    return new_remote_error("hook_requires_owner", "批准后的命令需要非管理员用户会话",
                            "Approval hooks require a non-elevated user session");
}

CliError hook_failed() {
    return new_remote_error("hook_failed", "批准后的命令执行失败", "The approval hook failed");
}

// What the watch remembers between polls.
struct WatchState {
    // Empty until something has been printed, so the first poll is printed whatever it holds.
    std::optional<RemoteSuccess> last_printed;
    std::uint64_t seen_seq = 0;
    std::set<std::string> hooked;                  // hooks run for entries without a usable sequence
    std::map<std::string, std::string> summaries;  // approval id → summary seen while it was pending
    bool owner_checked = false;
};

std::optional<CliError> run_hooks(const RemoteEnvironment& env, const std::string& command, const Pending& polled,
                                  WatchState& state) {
    // All entries of one poll are measured against the mark as it stood at the start, whatever
    // their order. With the mark at 4 and decisions 6 and 5 listed in that order, both are new; a
    // mark raised inside the loop would skip 5.
    const std::uint64_t seen_at_start = state.seen_seq;
    for (const ApprovalHistory& entry : polled.recent) {
        const auto seq = decision_seq(entry);
        const bool is_new = seq ? *seq > seen_at_start : !state.hooked.contains(entry.approval_id);
        if (!is_new || entry.decision != records::Decision::allow)
            continue;
        const auto summary = state.summaries.find(entry.approval_id);
        // Decisions made before the watch saw the approval pending never run the hook.
        if (summary == state.summaries.end())
            continue;
        // The session is checked just before the first hook would run, and once per watch. A watch
        // in which nothing is allowed never meets this error.
        if (!state.owner_checked) {
            if (!env.hooks.may_run())
                return hook_requires_owner();
            state.owner_checked = true;
        }
        auto ran = env.hooks.run(approval_hook_launch(command, entry.approval_id, summary->second, environ));
        if (!ran.ok())
            return io_error_to_cli_error(ran.error());
        if (*ran != 0)
            return hook_failed();
        // Without a sequence there is no mark to compare with, so the id is kept; otherwise the
        // hook would run again in every poll that still lists the entry.
        if (!seq)
            state.hooked.insert(entry.approval_id);
    }
    // Denied entries and those without a remembered summary raise the mark too, so later polls do
    // not take them up again.
    for (const ApprovalHistory& entry : polled.recent)
        if (const auto seq = decision_seq(entry))
            state.seen_seq = std::max(state.seen_seq, *seq);
    return std::nullopt;
}

void remember_summaries(const Pending& polled, WatchState& state) {
    for (const PendingEntry& entry : polled.pending)
        state.summaries[entry.approval_id] = pending_summary(entry);
    // Summaries are kept while the approval is listed as pending or recent, and dropped after
    // that, so the map does not grow for as long as the watch runs. The views point into `polled`,
    // which outlives this set.
    std::set<std::string_view> listed;
    for (const PendingEntry& entry : polled.pending)
        listed.insert(entry.approval_id);
    for (const ApprovalHistory& entry : polled.recent)
        listed.insert(entry.approval_id);
    std::erase_if(state.summaries, [&](const auto& kept) { return !listed.contains(kept.first); });
}

// Returns only on failure, which is why the result type is an error and not an outcome.
CliError watch(const RemoteEnvironment& env, const remote_command::Approvals& c, bool json) {
    WatchState state;
    for (;;) {
        auto polled = fetch_pending(env);
        if (auto* error = std::get_if<CliError>(&polled))
            return std::move(*error);
        const Pending& pending = std::get<Pending>(polled);
        RemoteSuccess result(pending);
        if (!state.last_printed || !same_remote_result(result, *state.last_printed)) {
            if (auto failed = print_remote_json(env.console, result, false, json))
                return std::move(*failed);
            state.last_printed = std::move(result);
        }
        if (c.on_approve)
            if (auto failed = run_hooks(env, *c.on_approve, pending, state))
                return std::move(*failed);
        // Has to follow the hooks: an approval pending in one poll and allowed in the next finds
        // its summary from the earlier one. In the first poll there are no summaries yet, so
        // decisions already in the history run nothing.
        remember_summaries(pending, state);
        pause_between_polls(env);
    }
}

}  // namespace

std::optional<std::uint64_t> decision_seq(const ApprovalHistory& entry) {
    const auto seq = entry.extra_fields.find("decision_seq");
    if (seq == entry.extra_fields.end())
        return std::nullopt;
    if (seq->is_number_unsigned())
        return seq->get<std::uint64_t>();
    // The JSON library keeps signed and unsigned integers apart, so a non-negative value may be
    // stored as signed: a signed 7 gives 7, -1 gives none, and 7.0 is a float and gives none.
    if (seq->is_number_integer() && seq->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(seq->get<std::int64_t>());
    return std::nullopt;
}

RemoteOutcome<RemoteSuccess> run_approvals(const RemoteEnvironment& env, const remote_command::Approvals& c,
                                           bool json) {
    // A hook alone is enough to start watching, since hooks run only inside the watch.
    if (c.watch || c.on_approve)
        return watch(env, c, json);
    auto polled = fetch_pending(env);
    if (auto* error = std::get_if<CliError>(&polled))
        return std::move(*error);
    return RemoteSuccess(std::move(std::get<Pending>(polled)));
}

RemoteOutcome<RemoteSuccess> run_decision(const RemoteEnvironment& env, const remote_command::Decide& c) {
    // Read first, so that a scope that does not parse fails before any decision is sent.
    auto scope = parse_decision_scope(c.scope, env.now());
    if (auto* error = std::get_if<CliError>(&scope))
        return std::move(*error);
    const records::Decision decision = c.deny ? records::Decision::deny : records::Decision::allow;
    std::optional<std::string_view> reason;
    if (c.reason)
        reason = *c.reason;
    auto result = call_remote_result(
        RemoteOp::decide, decide_params(c.approval_id, decision, std::get<records::DecisionScope>(scope), c.scope, reason),
        env.ipc());
    if (auto* error = std::get_if<CliError>(&result))
        return std::move(*error);
    auto sent = read_sent(std::get<Json>(result));
    if (auto* error = std::get_if<CliError>(&sent))
        return std::move(*error);
    // A well-formed answer that says the decision was not sent is an error, so the success below
    // always reports a sent decision.
    if (!std::get<Sent>(sent).sent)
        return invalid_response_error();
    return RemoteSuccess(DecisionResult{c.approval_id, decision, true});
}

}  // namespace ct::cli
