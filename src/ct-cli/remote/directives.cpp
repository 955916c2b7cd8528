/*
 * Chooses target devices and sends each one a directive through the helper. run_directive prepares
 * the arguments, fetches the device list, selects from it, then issues one directive at a time and
 * gathers the results in that order. A grants query may take several directives per device, whose
 * pages are merged into the first answer. The first error ends the run, and devices later in the
 * order are not asked.
 */
#include "ct-cli/remote/directives.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/calls.hpp"
#include "ct-cli/remote/values.hpp"

namespace ct::cli {

using base::json::Json;

namespace {

CliError unknown_device() {
    return new_remote_error("unknown_device", "找不到目标设备；请运行 corsanth devices list",
                            "Device not found; run corsanth devices list");
}

CliError ambiguous_device() {
    return new_remote_error("ambiguous_device", "设备标签不唯一；请使用设备 id",
                            "The device label is ambiguous; use a device id");
}

bool can_execute(const records::DeviceRecord& device) {
    // One matching capability among several is enough; a device with an empty list is no executor.
    return std::any_of(device.caps.begin(), device.caps.end(), [](const records::DeviceCapability& cap) {
        return cap.named() == records::DeviceCapabilityName::execute;
    });
}

// With three chosen devices and a refusal by the second, the error carries the first one's id, so
// the user can tell where the directive has already been answered.
CliError with_completed(CliError error, const std::vector<std::string>& completed) {
    error.completed_devices = completed;
    return error;
}

// The audit query carries the instant its `since_text` names.
RemoteOutcome<Json> directive_args(const RemoteEnvironment& env, const remote_command::Remote& c) {
    // Works on a copy, as the parsed command is const. Operations other than the audit query send
    // their arguments unchanged.
    Json args = c.args;
    if (c.op != records::DirectiveOp::query_audit)
        return args;
    const auto since_text = args.find("since_text");
    if (since_text == args.end() || !since_text->is_string())
        return invalid_response_error();
    // The text must be copied before the erase below, which destroys the string it is read from.
    const std::string text(base::json::to_std(since_text->get_ref<const base::json::String&>()));
    args.erase("since_text");
    auto since = since_to_unix(text, env.now());
    if (auto* error = std::get_if<CliError>(&since))
        return std::move(*error);
    // The receiving device gets the number in `since` in place of the user's text, so it need not
    // interpret that text against its own clock.
    args["since"] = std::get<std::int64_t>(since);
    return args;
}

}  // namespace

RemoteOutcome<records::DirectiveResult> issue_directive(const RemoteEnvironment& env, std::string_view device_id,
                                                        records::DirectiveOp op, Json args) {
    // `args` is taken by value and moved into the intent, so a caller that needs it again passes a
    // copy. The returned result may have `ok` false: only a failed call is an error here, and
    // callers must test `ok` themselves.
    records::DirectiveIntent intent;
    intent.aud = std::string(device_id);
    intent.op = op;
    intent.args = records::JsonObject{std::move(args)};
    auto answered = call_directive_issue(RemoteOp::directive_issue, directive_issue_params(intent), env.ipc());
    if (auto* error = std::get_if<CliError>(&answered))
        return std::move(*error);
    return std::move(std::get<DirectiveIssueResult>(answered).result.value);
}

namespace {

std::optional<std::string> text_cursor(const Json& state) {
    // An absent, null or non-text cursor means there is no further page; that is how the loop in
    // collect_grant_pages ends.
    const auto cursor = state.find("next_cursor");
    if (cursor == state.end() || !cursor->is_string())
        return std::nullopt;
    return std::string(base::json::to_std(cursor->get_ref<const base::json::String&>()));
}

bool holds_grant_array(const Json& state) {
    const auto grants = state.find("grants");
    return grants != state.end() && grants->is_array();
}

// The further pages of one device's grants joined into its first answer.
std::optional<CliError> collect_grant_pages(const RemoteEnvironment& env, std::string_view device_id,
                                            records::DirectiveResult& collected) {
    // Follows the cursor kept in `state`: with "a" there, the next query sends `after` "a", its
    // grants are appended, and its own cursor replaces "a". If that page has none, null is stored
    // and the loop stops. An answer without a cursor at the start is left untouched.
    std::set<std::string> used;
    Json& state = collected.state.value;
    while (const auto cursor = text_cursor(state)) {
        // A cursor seen before would ask for the same page again, so a helper answering "a", "b",
        // "a" ends in "invalid_response" instead of an endless loop with duplicate grants.
        if (!used.insert(*cursor).second)
            return invalid_response_error();
        Json args = Json::object();
        args["after"] = base::json::text(*cursor);
        auto page = issue_directive(env, device_id, records::DirectiveOp::query_grants, std::move(args));
        if (auto* error = std::get_if<CliError>(&page))
            return std::move(*error);
        const records::DirectiveResult& next = std::get<records::DirectiveResult>(page);
        const Json& page_state = next.state.value;
        // Both sides must hold an array before the merge: indexing the const page needs an
        // existing key, and push_back needs an array to append to. A page with `ok` false also
        // ends here as "invalid_response", without its own error code.
        if (!next.ok || !holds_grant_array(page_state) || !holds_grant_array(state))
            return invalid_response_error();
        for (const Json& grant : page_state["grants"])
            state["grants"].push_back(grant);
        const auto page_cursor = page_state.find("next_cursor");
        // Must follow the append, and has to store null when the page has no cursor; keeping the
        // old one would trip the repeat check on the next round.
        state["next_cursor"] = page_cursor == page_state.end() ? Json(nullptr) : *page_cursor;
    }
    return std::nullopt;
}

}  // namespace

RemoteOutcome<std::vector<records::DeviceRecord>> select_devices(std::string_view target,
                                                                 const std::vector<records::DeviceRecord>& devices) {
    const std::vector<records::DeviceRecord> remaining = paired_devices(devices);
    std::vector<records::DeviceRecord> chosen;
    // "*" is handled before ids and labels, so it is never compared with a label. Only this form
    // filters by the execute capability; a device named directly is returned without that test.
    if (target == "*") {
        std::copy_if(remaining.begin(), remaining.end(), std::back_inserter(chosen), can_execute);
        if (chosen.empty())
            return unknown_device();
        return chosen;
    }
    // An id match wins over labels: if the target is one device's id and another's label, the
    // first is chosen and no ambiguity is reported.
    const auto by_id = std::find_if(remaining.begin(), remaining.end(),
                                    [&](const records::DeviceRecord& device) { return device.device_id == target; });
    if (by_id != remaining.end())
        return std::vector<records::DeviceRecord>{*by_id};
    std::copy_if(remaining.begin(), remaining.end(), std::back_inserter(chosen),
                 [&](const records::DeviceRecord& device) { return device.label == target; });
    if (chosen.empty())
        return unknown_device();
    // Two remaining devices labelled "work" make "work" ambiguous, while each can still be named
    // by its id.
    if (chosen.size() > 1)
        return ambiguous_device();
    return chosen;
}

RemoteOutcome<RemoteSuccess> run_directive(const RemoteEnvironment& env, const remote_command::Remote& c) {
    // Done once, before the list is fetched: bad arguments fail without a remote call, and each
    // chosen device gets the same `since` instant however long the earlier ones take.
    auto args = directive_args(env, c);
    if (auto* error = std::get_if<CliError>(&args))
        return std::move(*error);
    auto listed = call_devices_list(env.ipc());
    if (auto* error = std::get_if<CliError>(&listed))
        return std::move(*error);
    auto chosen = select_devices(c.device, std::get<DevicesListResult>(listed).devices);
    if (auto* error = std::get_if<CliError>(&chosen))
        return std::move(*error);

    RemoteResults results;
    std::vector<std::string> completed;
    for (const records::DeviceRecord& device : std::get<std::vector<records::DeviceRecord>>(chosen)) {
        // The arguments are copied for each device because issue_directive consumes its own.
        auto answered = issue_directive(env, device.device_id, c.op, std::get<Json>(args));
        if (auto* error = std::get_if<CliError>(&answered))
            return with_completed(std::move(*error), completed);
        records::DirectiveResult& result = std::get<records::DirectiveResult>(answered);
        // The device answered but refused. Its code becomes the command's error, with
        // "executor_rejected" standing in when it gave none.
        if (!result.ok)
            return with_completed(error_for_code(result.error.value_or("executor_rejected")), completed);
        if (c.op == records::DirectiveOp::query_grants)
            if (auto failed = collect_grant_pages(env, device.device_id, result))
                return std::move(*failed);
        // Recorded only after the further grant pages are in, so a device counts as completed when
        // its whole result is held.
        completed.push_back(device.device_id);
        results.results.push_back(DeviceDirectiveResult{device.device_id, std::move(result)});
    }
    return RemoteSuccess(std::move(results));
}

}  // namespace ct::cli
