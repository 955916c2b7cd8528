/*
 * Carries a pairing from its start, or from a pairing already pending, through the safety code and
 * the owner's answers to the helper's confirmation. run_pair and run_pair_resume both end in
 * confirm_pairing, the second with a PairStarted rebuilt from the status answer. Intermediate
 * steps are printed as they happen, while the final result is returned to the caller. The first
 * CliError ends the run, and one deadline covers the polling and the questions.
 */
#include "ct-cli/remote/pairing.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/utf.hpp"
#include "ct-cli/remote/calls.hpp"
#include "ct-cli/remote/commands.hpp"
#include "ct-cli/remote/ops.hpp"
#include "ct-cli/remote/prompt.hpp"
#include "ct-cli/remote/relay_config.hpp"
#include "ct-cli/remote/values.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {

namespace {

using base::json::Json;

// Added to env.now() when confirm_pairing begins, so time spent in run_pair before that does not
// count against it.
constexpr std::int64_t kPairingWindow = 600;
// Counted in bytes, not characters; a code of exactly 256 is accepted.
constexpr std::size_t kMaxRecoveryCodeBytes = 256;

// Shares its error code with the function below; the texts differ by whether a safety code had
// been obtained in time.
CliError timed_out_before_the_code() {
    return new_remote_error("pair_timeout", "配对超时；请重新运行 corsanth pair --new",
                            "Pairing timed out; run corsanth pair --new again");
}
CliError timed_out_after_the_code() {
    return new_remote_error("pair_timeout", "配对超时；请重新发起配对", "Pairing timed out; start a new pairing");
}

// The `pairing` member of a status answer; another type counts as none.
const Json& pairing_of(const Json& status) {
    static const Json none = Json::object();
    const Json* member = base::json::find_member(status, "pairing");
    return member != nullptr && member->is_object() ? *member : none;
}

// Returns a copy, so the text stays valid after the status it came from is replaced by the next
// poll.
std::optional<std::string> pairing_text(const Json& pairing, std::string_view name) {
    auto text = base::json::text_member(pairing, name);
    return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// A missing, fractional or negative count becomes 0, which makes confirm_pairing skip the
// exclusion question: 7 stays 7, -3 gives 0.
std::uint64_t pairing_global_grants(const Json& pairing) {
    const Json* count = base::json::find_member(pairing, "global_grants");
    if (count == nullptr || !count->is_number_integer())
        return 0;
    // is_number_integer holds for signed and unsigned values alike, so the unsigned case is read
    // first, in its full range.
    if (count->is_number_unsigned())
        return count->get<std::uint64_t>();
    const auto value = count->get<std::int64_t>();
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::optional<std::int64_t> pairing_expiry(const Json& pairing) {
    const Json* at = base::json::find_member(pairing, "expires_at");
    if (at == nullptr || !at->is_number_integer())
        return std::nullopt;
    // A value above the int64 maximum would turn negative in the conversion below, so it counts as
    // no expiry. run_pair_resume then reports that nothing is pending.
    if (at->is_number_unsigned() && at->get<std::uint64_t>() > static_cast<std::uint64_t>(
                                                                   std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return at->get<std::int64_t>();
}

// Exactly six ASCII digits, leading zeros included: "012345" passes, "12345" does not.
bool is_safety_code(std::string_view sas) {
    return sas.size() == 6 && std::all_of(sas.begin(), sas.end(), [](char c) { return c >= '0' && c <= '9'; });
}

RemoteOutcome<Json> pairing_status(const RemoteEnvironment& env) {
    auto status = call_remote_status(no_params(), env.ipc());
    if (auto* error = std::get_if<CliError>(&status))
        return std::move(*error);
    // A copy is needed: pairing_of returns a reference that may point into the local status.
    return Json(pairing_of(std::get<Json>(status)));
}

// The pairing as `remote.status` reports it; a pairing error reported there is its code.
RemoteOutcome<Json> pairing_status_unless_failed(const RemoteEnvironment& env) {
    auto pairing = pairing_status(env);
    if (const auto* state = std::get_if<Json>(&pairing))
        if (auto error = pairing_text(*state, "error"))
            return error_for_code(*error);
    return pairing;
}

std::optional<CliError> print_step(const RemoteEnvironment& env, const RemoteSuccess& step, bool json) {
    return print_remote_json(env.console, step, false, json);
}

std::int64_t seconds_left(const RemoteEnvironment& env, std::int64_t deadline) {
    // Does not go below zero: with a deadline of 1300, a clock at 1290 leaves 10 and one at 1310
    // leaves 0.
    return std::max<std::int64_t>(0, deadline - env.now());
}

// The owner's answer to a question that must come before the deadline.
RemoteOutcome<std::string> ask_before(const RemoteEnvironment& env, std::string_view prompt, std::int64_t deadline) {
    auto answer = prompt_line_with_timeout(env.console, prompt, seconds_left(env, deadline));
    if (auto* error = std::get_if<CliError>(&answer))
        return std::move(*error);
    // The clock is read again after the prompt, so an answer that arrives at or past the deadline
    // is a timeout, even a yes. This also comes before the cancel test, so a late end of input is
    // a timeout too.
    if (env.now() >= deadline)
        return timed_out_after_the_code();
    auto& line = std::get<std::optional<std::string>>(answer);
    // No line at all counts as cancelling; an empty line is an answer and is left to the caller to
    // judge.
    if (!line)
        return user_cancelled_error();
    return std::move(*line);
}

RemoteOutcome<RemoteSuccess> wait_for_completion(const RemoteEnvironment& env, const std::string& sas,
                                                 std::int64_t deadline) {
    for (;;) {
        // Uses the plain status so that completion is looked at before an error: a state reporting
        // both counts as completed. The deadline is tested last, so at least one poll is made and
        // a completion found late is still accepted.
        auto pairing = pairing_status(env);
        if (auto* error = std::get_if<CliError>(&pairing))
            return std::move(*error);
        const Json& state = std::get<Json>(pairing);
        if (pairing_text(state, "state") == "completed")
            return RemoteSuccess(PairResult{std::nullopt, sas, true});
        if (auto error = pairing_text(state, "error"))
            return error_for_code(*error);
        if (env.now() >= deadline)
            return timed_out_after_the_code();
        pause_between_polls(env);
    }
}

bool acceptable_recovery_code(std::string_view code) {
    return !code.empty() && code.size() <= kMaxRecoveryCodeBytes && base::is_valid_utf8(code) &&
           !base::has_control_character(code);
}

}  // namespace

RemoteOutcome<RemoteSuccess> confirm_pairing(const RemoteEnvironment& env, const PairStarted& answer, bool json,
                                             bool wait) {
    // The comparison avoids signed overflow: if adding the window would pass the int64 maximum,
    // the end is clamped to it.
    const std::int64_t window_end =
        env.now() > std::numeric_limits<std::int64_t>::max() - kPairingWindow ? std::numeric_limits<std::int64_t>::max()
                                                                               : env.now() + kPairingWindow;
    // The earlier end wins: starting at 1000 with an expiry of 1300 gives 1300, and without an
    // expiry 1600.
    const std::int64_t deadline = answer.expires_at ? std::min(window_end, *answer.expires_at) : window_end;
    std::string sas = answer.sas;
    std::uint64_t global_grants = answer.global_grants;
    // Skipped when the answer already brought a code. Otherwise code and grant count are taken
    // from the same status, so the count replaces the one in the answer.
    while (sas.empty()) {
        if (env.now() >= deadline)
            break;
        pause_between_polls(env);
        auto pairing = pairing_status_unless_failed(env);
        if (auto* error = std::get_if<CliError>(&pairing))
            return std::move(*error);
        const Json& state = std::get<Json>(pairing);
        sas = pairing_text(state, "sas").value_or("");
        global_grants = pairing_global_grants(state);
    }
    // Covers the break above and also a code that arrived in a poll running past the deadline.
    if (env.now() >= deadline)
        return timed_out_before_the_code();
    // Checked before the code is shown, so the owner is not asked to compare a malformed one.
    if (!is_safety_code(sas))
        return invalid_response_error();
    if (auto failed = print_step(env, PairResult{std::nullopt, sas, false}, json))
        return std::move(*failed);

    auto confirmed = ask_before(env,
                                i18n::pick_text("请核对两端安全码一致；确认配对？[y/N]：",
                                                "Check that both safety codes match; confirm pairing? [y/N]: "),
                                deadline);
    if (auto* error = std::get_if<CliError>(&confirmed))
        return std::move(*error);
    // Up to here the helper has not been told of any decision, so declining sends nothing.
    if (!is_yes_answer(std::get<std::string>(confirmed)))
        return user_cancelled_error();

    bool exclude_global = false;
    // Global grants are kept by default, and the owner is asked about them only when there are
    // some.
    if (global_grants > 0) {
        if (auto failed = print_step(env, PairGlobalGrants{global_grants}, json))
            return std::move(*failed);
        auto choice = ask_before(env,
                                 i18n::pick_text("排除此设备的全局授权？输入 e 排除，回车保留：",
                                                 "Exclude global grants on this device? Enter e to exclude, or press "
                                                 "Enter to keep: "),
                                 deadline);
        if (auto* error = std::get_if<CliError>(&choice))
            return std::move(*error);
        const std::string& line = std::get<std::string>(choice);
        if (line == "e" || line == "E")
            exclude_global = true;
        else if (!line.empty())
            return invalid_argument_error("请输入 e 或回车", "Enter e or press Enter");
    }

    // Sends the very code that was shown, together with the exclusion choice.
    auto sent = call_remote_object(RemoteOp::pair_confirm, pair_confirm_params(sas, exclude_global), env.ipc());
    if (auto* error = std::get_if<CliError>(&sent))
        return std::move(*error);
    // Without waiting, paired is true as soon as the helper has accepted the confirmation; with
    // it, the status must first say "completed".
    if (!wait)
        return RemoteSuccess(PairResult{std::nullopt, sas, true});
    return wait_for_completion(env, sas, deadline);
}

RemoteOutcome<RemoteSuccess> run_pair(const RemoteEnvironment& env, const remote_command::Pair& command, bool json) {
    // A starting value only: both branches below replace it or return.
    RemoteOutcome<PairStarted> started = invalid_response_error();
    if (command.uri) {
        started = call_pair_started(RemoteOp::pair_complete, pair_complete_params(*command.uri), env.ipc());
    } else {
        // The relay address is needed only to start a new pairing, so joining with a URI works
        // without reading this configuration.
        auto config = read_relay_client_config(env.relay_config);
        if (auto* error = std::get_if<CliError>(&config))
            return std::move(*error);
        started = call_pair_started(RemoteOp::pair_start,
                                    pair_start_params(std::get<RelayClientConfig>(config).relay_url), env.ipc());
    }
    if (auto* error = std::get_if<CliError>(&started))
        return std::move(*error);
    const PairStarted& answer = std::get<PairStarted>(started);

    // The recovery code is shown before the binding is saved and before a pairing error is
    // reported, so a failure in either step cannot keep it from the owner.
    if (answer.recovery_code) {
        if (!acceptable_recovery_code(answer.recovery_code->view()))
            return invalid_response_error();
        PairRecoveryResult recovery{*answer.recovery_code,
                                    answer.binding ? std::optional<std::string>(answer.binding->account_id)
                                                   : std::nullopt};
        if (auto failed = print_step(env, std::move(recovery), json))
            return std::move(*failed);
    }
    if (answer.binding)
        if (auto failed = save_relay_binding(env.relay_config, *answer.binding))
            return std::move(*failed);
    // Reported after the save, so a binding that came along with the error is kept.
    if (answer.pair_error)
        return error_for_code(*answer.pair_error);

    // The helper's URI takes precedence over the one typed; whichever is used is checked below
    // before it is printed.
    std::optional<std::string> uri = answer.uri;
    if (!uri)
        uri = command.uri;
    if (!uri)
        return invalid_response_error();
    if (auto refused = check_pairing_uri(*uri))
        return std::move(*refused);
    if (auto failed = print_step(env, PairResult{*uri, std::nullopt, false}, json))
        return std::move(*failed);
    // Waits for completion only when the answer brought a relay binding.
    return confirm_pairing(env, answer, json, answer.binding.has_value());
}

RemoteOutcome<RemoteSuccess> run_pair_resume(const RemoteEnvironment& env, bool json) {
    auto pairing = pairing_status_unless_failed(env);
    if (auto* error = std::get_if<CliError>(&pairing))
        return std::move(*error);
    const Json& state = std::get<Json>(pairing);
    if (pairing_text(state, "state") == "completed")
        return RemoteSuccess(PairResult{std::nullopt, std::nullopt, true});
    // The expiry is what marks a pairing as pending here; without a usable one there is nothing to
    // resume.
    if (const auto expires_at = pairing_expiry(state)) {
        const auto sas = pairing_text(state, "sas");
        if (!sas || !is_safety_code(*sas))
            return new_remote_error("pair_not_pending", "配对安全码尚未就绪", "The pending pairing safety code is not ready");
        // The code is already checked, so confirm_pairing skips its polling. An expiry in the past
        // makes it return a timeout before it prints or asks anything.
        PairStarted pending;
        pending.sas = *sas;
        pending.expires_at = expires_at;
        pending.global_grants = pairing_global_grants(state);
        return confirm_pairing(env, pending, json, true);
    }
    return new_remote_error("pair_not_pending", "没有可以继续的配对", "There is no pending pairing to resume");
}

}  // namespace ct::cli
