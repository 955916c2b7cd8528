/*
 * Sends one operation to the helper and turns the reply into a typed record or a CliError.
 * Transport errors and the helper's error replies are sorted out in call_remote_result; the
 * wrappers that need a shape pass its value through call_and_read with their own reader. Nothing
 * is kept between calls, so each function stands alone and needs no order.
 */
#include "ct-cli/remote/calls.hpp"

#include <nlohmann/json.hpp>

#include "ct-cli/remote/ops.hpp"

namespace ct::cli {

using base::json::Json;

namespace {

// The call, then `read` of its result.
template <class Reader>
auto call_and_read(RemoteOp op, const Json& params, const RemoteIpcSettings& settings, Reader read)
    -> decltype(read(std::declval<const Json&>())) {
    // The return type is the reader's own, so a reader must return an outcome that a CliError
    // converts to. It sees the value by reference to a local here and must return something that
    // owns its data.
    auto result = call_remote_result(op, params, settings);
    if (auto* error = std::get_if<CliError>(&result))
        return std::move(*error);
    return read(std::get<Json>(result));
}

}  // namespace

CliError helper_error(const ResponseErr& error) { return error_for_code(error.code); }

RemoteOutcome<Json> call_remote_result(RemoteOp op, const Json& params, const RemoteIpcSettings& settings) {
    // Failure has two layers: the call itself may fail, or it may succeed and carry a ResponseErr.
    // Both leave as a CliError, so callers test one variant only. `reply` refers into the local
    // `response`, which is why the result can be moved out.
    auto response = remote_ipc_call(op, params, settings);
    if (auto* error = std::get_if<CliError>(&response))
        return std::move(*error);
    Response& reply = std::get<Response>(response);
    if (auto* err = std::get_if<ResponseErr>(&reply))
        return helper_error(*err);
    return std::move(std::get<ResponseOk>(reply).result);
}

RemoteOutcome<Json> call_remote_object(RemoteOp op, const Json& params, const RemoteIpcSettings& settings) {
    return call_and_read(op, params, settings, [](const Json& result) -> RemoteOutcome<Json> {
        // An array, text or null ends as "invalid_response"; even an empty object passes.
        if (!result.is_object())
            return invalid_response_error();
        return result;
    });
}

RemoteOutcome<Json> call_remote_status(const Json& params, const RemoteIpcSettings& settings) {
    // Skips the shape check, so the caller has to read the value itself, as run_status does with
    // read_remote_status.
    return call_remote_result(RemoteOp::status, params, settings);
}

RemoteOutcome<GrantListResult> call_grant_list(const Json& params, const RemoteIpcSettings& settings) {
    return call_and_read(RemoteOp::grant_list, params, settings, read_grant_list);
}

RemoteOutcome<DirectiveIssueResult> call_directive_issue(RemoteOp op, const Json& params,
                                                         const RemoteIpcSettings& settings) {
    // Tested before the call, so a refused operation sends nothing.
    if (!cli_may_send(op))
        return invalid_response_error();
    return call_and_read(op, params, settings, read_directive_issue);
}

RemoteOutcome<PairStarted> call_pair_started(RemoteOp op, const Json& params, const RemoteIpcSettings& settings) {
    return call_and_read(op, params, settings, read_pair_started);
}

RemoteOutcome<records::GrantConfirmation> call_grant_issue(const Json& params, const RemoteIpcSettings& settings) {
    return call_and_read(RemoteOp::grant_issue, params, settings, read_grant_confirmation);
}

RemoteOutcome<records::AccountRecoverResult> call_account_recover(const Json& params,
                                                                  const RemoteIpcSettings& settings) {
    return call_and_read(RemoteOp::account_recover, params, settings, read_account_recover);
}

RemoteOutcome<AuditPageResult> call_audit_page(RemoteOp op, const Json& params, const RemoteIpcSettings& settings) {
    if (!cli_may_send(op))
        return invalid_response_error();
    return call_and_read(op, params, settings, read_audit_page);
}

RemoteOutcome<DevicesListResult> call_devices_list(const RemoteIpcSettings& settings) {
    return call_and_read(RemoteOp::devices_list, no_params(), settings, read_devices_list);
}

}  // namespace ct::cli
