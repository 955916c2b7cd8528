/*
 * Routes one operation to the code that runs it and turns its outcome into a dispatch answer.
 * Vault operations become closures run through the session's blocking step, marked as reads or
 * writes, while the protocol, HTTP, grant, settings and gateway operations go to coroutines of
 * their own. A replacing set and a delete first pass through an existence check and the owner's
 * confirmation, and only then reach the write. Abandonment is tested around those waits, so a
 * session that has gone gets a distinct failure code instead of a change.
 */
#include "ct-core/dispatch.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-core/audit_query.hpp"
#include "ct-core/dispatch_http.hpp"
#include "ct-core/dispatch_protocols.hpp"
#include "ct-core/gateway_open.hpp"
#include "ct-core/grant_ops.hpp"
#include "ct-core/params.hpp"
#include "ct-core/settings_op.hpp"
#include "ct-core/vault_ops.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::core {

namespace asio = boost::asio;
using base::Error;
using base::json::JsonBox;
using Outcome = DestructiveConfirmation::Outcome;

namespace {

DispatchResult failure(std::string message) { return Error::other(std::move(message)); }

}  // namespace

DispatchResult dispatch_result(base::Result<Json> result) {
    if (!result.ok())
        return std::move(result).error();
    return JsonBox(std::move(*result));
}

DispatchResult abandoned_failure(std::string message) {
    return Error::with_code(std::string(kAbandonedCode), std::move(message));
}

// The strings are taken by reference and used after a suspension, so the caller must keep them
// alive until the await ends.
asio::awaitable<base::Result<vault::FoundCredential>> read_named_credential(const DispatchContext& context,
                                                                            const std::string& type,
                                                                            const std::string& name) {
    const auto read = [&] { return vault::get_credential(context.vault, type, name); };
    auto found = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, read);
    // Two layers of result: an empty outer one means the step did not run because the session let
    // go, while a vault failure sits in the inner one and is passed on as it is.
    if (!found)
        co_return abandoned_failure(std::string(kAbandonedCode)).error();
    co_return std::move(*found);
}

// The flag is optional, so it is tested for being set before it is called; without it only Asio
// cancellation counts.
bool is_abandoned(const DispatchContext& context, const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none || (context.abandoned && context.abandoned());
}

// Runs in a fixed order: existence check on the read lane, abandonment test, the owner's answer,
// abandonment test again. Only a yes that survives the last test gives `confirmed`. The result is
// a snapshot, as no lock taken here spans the wait for the owner and the write that follows.
asio::awaitable<DestructiveConfirmation> confirm_destructive_change(DispatchContext& context, const Json& params,
                                                                    DestructiveChange change) {
    const auto check = [&] { return destructive_target_exists(context.vault, params); };
    const auto checked = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, check);
    if (!checked)
        co_return DestructiveConfirmation{Outcome::abandoned, destructive_change_refusal(change)};
    const auto& exists = *checked;
    // The outer result told whether the check ran; this one tells whether the vault could answer,
    // and its message goes to the caller unchanged.
    if (!exists.ok())
        co_return DestructiveConfirmation{Outcome::check_failed, exists.error().message};
    if (!*exists)
        co_return DestructiveConfirmation{Outcome::target_absent, {}};
    // The session may have let go while the check was on the lane; without this test the owner
    // would be prompted for a request nobody waits for.
    if (is_abandoned(context, co_await asio::this_coro::cancellation_state))
        co_return DestructiveConfirmation{Outcome::abandoned, destructive_change_refusal(change)};
    ConfirmationRequest request = destructive_change_prompt(params, change);
    // Starts as a refusal, so no path can reach the tests below with an unset or affirmative
    // answer.
    base::Result<bool> confirmed = false;
    // The exception is absorbed so that a cancelled wait still reaches the abandonment test below,
    // which tells it apart from a plain refusal. That test awaits, which C++ does not allow inside
    // a catch handler.
    try {
        confirmed = co_await context.agent.confirm(std::move(request.message), std::move(request.ok_label));
    } catch (const std::exception&) {
        // A cancelled wait ends here too; either way nothing was confirmed.
        confirmed = false;
    }
    // The owner may answer after the session has gone: that answer changes nothing.
    if (is_abandoned(context, co_await asio::this_coro::cancellation_state))
        co_return DestructiveConfirmation{Outcome::abandoned, destructive_change_refusal(change)};
    // This tests whether an answer came at all; the next test, with the dereference, reads the
    // answer itself. Swapping them would read a value that is not there.
    if (!confirmed)
        co_return DestructiveConfirmation{Outcome::unanswered, confirmed.error().message};
    if (!*confirmed)
        co_return DestructiveConfirmation{Outcome::refused, destructive_change_refusal(change)};
    co_return DestructiveConfirmation{Outcome::confirmed, {}};
}

// Reduces the six outcomes to a permission for the write: true to replace, false to store only if
// the name is free, or a failure that stops the write.
asio::awaitable<base::Result<bool>> overwrite_consent(DispatchContext& context, const Json& params) {
    if (!read_bool_param(params, "overwrite"))
        co_return false;
    if (is_abandoned(context, co_await asio::this_coro::cancellation_state))
        co_return Error::with_code(std::string(kAbandonedCode), destructive_change_refusal(DestructiveChange::overwrite));
    const DestructiveConfirmation confirmation =
        co_await confirm_destructive_change(context, params, DestructiveChange::overwrite);
    // A stored credential and a yes give true. Nothing stored gives false, so the write still runs
    // but without leave to replace. A no or an unanswered prompt leaves the switch and fails with
    // the outcome's message.
    switch (confirmation.outcome) {
        case Outcome::confirmed:
            co_return true;
        case Outcome::target_absent:
        case Outcome::check_failed:
            co_return false;  // stored without replacing; the write reports a bad name itself
        case Outcome::refused:
        case Outcome::unanswered:
            break;
        case Outcome::abandoned:
            // Keeps the abandoned code, which the shared failure after the switch would lose.
            co_return Error::with_code(std::string(kAbandonedCode), confirmation.message);
    }
    co_return Error::other(confirmation.message);
}

bool answers_as_text(DispatchOp op) { return op == DispatchOp::list; }

asio::awaitable<base::Result<base::SecretBuffer>> dispatch_written_request(DispatchContext& context, DispatchOp op,
                                                                          JsonBox params_box) {
    // The work below is always the credential list, so any other operation must be turned away
    // before it.
    if (!answers_as_text(op))
        co_return Error::invalid("the operation's answer is not written as text");
    const Json& params = *params_box;
    // The closure refers to `params_box`, a by-value parameter kept in this coroutine's frame, so
    // it stays valid while the step runs.
    const auto work = [&] { return list_op_json(context.vault, params); };
    auto outcome = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, work);
    if (!outcome)
        co_return abandoned_failure(std::string(kAbandonedCode)).error();
    co_return std::move(*outcome);
}

// Each known operation returns from inside its case, and with no default label a value outside the
// enumeration falls to the failure at the end.
asio::awaitable<DispatchResult> dispatch_request(DispatchContext& context, DispatchOp op, JsonBox params_box) {
    const Json& params = *params_box;
    const vault::Vault& vault = context.vault;
    switch (op) {
        case DispatchOp::listTypes: {
            // `vault_work` borrows this closure, and the closure borrows `vault` and `params`. All
            // of them live in this frame, which stays suspended until the step is done; the cases
            // below rely on the same.
            const auto work = [&] { return list_types_op(vault, params); };
            co_return co_await vault_work(context, async::LaneWork::read, work);
        }
        case DispatchOp::createType: {
            const auto work = [&] { return create_type_op(vault, params); };
            co_return co_await vault_work(context, async::LaneWork::write, work);
        }
        case DispatchOp::deleteType: {
            // Only an empty type can go, so nobody is asked.
            const auto work = [&] { return delete_type_op(vault, params); };
            co_return co_await vault_work(context, async::LaneWork::write, work);
        }
        case DispatchOp::list: {
            const auto work = [&] { return list_op(vault, params); };
            co_return co_await vault_work(context, async::LaneWork::read, work);
        }
        case DispatchOp::exists: {
            const auto work = [&] { return exists_op(vault, params); };
            co_return co_await vault_work(context, async::LaneWork::read, work);
        }
        case DispatchOp::info: {
            const auto work = [&] { return describe_credential(vault, params); };
            co_return co_await vault_work(context, async::LaneWork::read, work);
        }
        case DispatchOp::get: {
            const auto work = [&] { return get_op(vault, params); };
            co_return co_await vault_work(context, async::LaneWork::read, work);
        }
        case DispatchOp::set: {
            // Consent must be settled before the write is queued, since the blocking step cannot
            // wait for the owner. A failure ends the operation here with nothing stored.
            const base::Result<bool> consent = co_await overwrite_consent(context, params);
            if (!consent.ok())
                co_return consent.error();
            // Copied out as a plain flag for the write. With `overwrite` set but nothing stored at
            // the check it is false, so a credential another session stores in between is not
            // covered by a consent nobody gave.
            const bool allow_replace = *consent;
            const auto work = [&] { return set_op(vault, params, allow_replace); };
            co_return co_await vault_work(context, async::LaneWork::write, work);
        }
        case DispatchOp::delete_: {
            // Tested before the first wait, because a cancelled coroutine would throw there
            // instead of giving the abandoned failure.
            if (is_abandoned(context, co_await asio::this_coro::cancellation_state))
                co_return abandoned_failure(destructive_change_refusal(DestructiveChange::delete_));
            const DestructiveConfirmation confirmation =
                co_await confirm_destructive_change(context, params, DestructiveChange::delete_);
            // Only the confirmed case holds a write. Unlike set, which goes on to store when the
            // target is absent, a delete has nothing left to do and ends with a message.
            switch (confirmation.outcome) {
                case Outcome::confirmed: {
                    const auto work = [&] { return delete_op(vault, params); };
                    co_return co_await vault_work(context, async::LaneWork::write, work);
                }
                case Outcome::target_absent:
                    // Nothing is deleted without the owner's consent, also when the credential
                    // appeared after the check.
                    co_return failure(credential_not_found_text(params));
                case Outcome::check_failed:
                case Outcome::refused:
                case Outcome::unanswered:
                    co_return failure(confirmation.message);
                // Kept apart from the refusals so that the caller can recognise the code and not
                // take the message for the owner's answer.
                case Outcome::abandoned:
                    co_return abandoned_failure(confirmation.message);
            }
            co_return failure(destructive_change_refusal(DestructiveChange::delete_));
        }
        case DispatchOp::setupProtocol:
            co_return co_await run_setup_protocol(context, params);
        case DispatchOp::oauthExchange:
            co_return co_await run_oauth_exchange(context, params);
        case DispatchOp::oauthDeviceStart:
            co_return co_await run_oauth_device_start(context, params);
        case DispatchOp::oauthDevicePoll:
            co_return co_await run_oauth_device_poll(context, params);
        case DispatchOp::accessToken:
            co_return co_await run_access_token(context, params);
        case DispatchOp::totp:
            co_return co_await run_totp(context, params);
        case DispatchOp::aws:
            co_return co_await run_aws(context, params);
        case DispatchOp::auditQuery: {
            // The query's answer is wrapped by hand, as the step has to yield the result type
            // `dispatch_result` takes. It also gets the session's client record, which the other
            // vault steps here do not need.
            const auto work = [&] { return base::Result<Json>(audit_query(vault, params, context.client)); };
            co_return co_await vault_work(context, async::LaneWork::read, work);
        }
        case DispatchOp::httpConfigure:
            co_return co_await run_http_configure(context, params);
        case DispatchOp::httpRequest:
            co_return co_await run_http_request(context, params);
        case DispatchOp::httpTest:
            co_return co_await run_http_test(context, params);
        case DispatchOp::grant:
            co_return co_await run_grant(context, params);
        case DispatchOp::settings:
            co_return co_await run_settings(context, params);
        case DispatchOp::sessionInfo:
            co_return co_await run_session_info(context);
        case DispatchOp::gatewayOpen:
            co_return co_await run_gateway_open(context, params);
    }
    // Only a number that names no operation gets here; the session refuses those before.
    co_return failure(unknown_operation_text(std::to_string(static_cast<int>(op))));
}

}  // namespace ct::core
