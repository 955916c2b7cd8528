#include "ct-core/dispatch.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-core/audit_query.hpp"
#include "ct-core/grant_ops.hpp"
#include "ct-core/params.hpp"
#include "ct-core/settings_op.hpp"
#include "ct-core/vault_ops.hpp"

namespace ct::core {

namespace asio = boost::asio;
using base::Error;
using base::json::JsonBox;
using Outcome = DestructiveConfirmation::Outcome;

namespace {

DispatchResult from(base::Result<Json> result) {
    if (!result.ok())
        return std::move(result).error();
    return JsonBox(std::move(*result));
}

DispatchResult failure(std::string message) { return Error::other(std::move(message)); }

}  // namespace

DispatchResult abandoned_failure(std::string message) {
    return Error::with_code(std::string(kAbandonedCode), std::move(message));
}

bool is_abandoned(const DispatchContext& context, const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none || (context.abandoned && context.abandoned());
}

asio::awaitable<DestructiveConfirmation> confirm_destructive_change(DispatchContext& context, const Json& params,
                                                                    DestructiveChange change) {
    const auto exists = destructive_target_exists(context.vault, params);
    if (!exists.ok())
        co_return DestructiveConfirmation{Outcome::check_failed, exists.error().message};
    if (!*exists)
        co_return DestructiveConfirmation{Outcome::target_absent, {}};
    if (is_abandoned(context, co_await asio::this_coro::cancellation_state))
        co_return DestructiveConfirmation{Outcome::abandoned, destructive_change_refusal(change)};
    ConfirmationRequest request = destructive_change_prompt(params, change);
    bool confirmed = false;
    try {
        confirmed = co_await context.agent.confirm(std::move(request.message), std::move(request.ok_label));
    } catch (const std::exception&) {
        // A cancelled wait ends here too; either way nothing was confirmed.
        confirmed = false;
    }
    // The owner may answer after the session has gone: that answer changes nothing.
    if (is_abandoned(context, co_await asio::this_coro::cancellation_state))
        co_return DestructiveConfirmation{Outcome::abandoned, destructive_change_refusal(change)};
    if (!confirmed)
        co_return DestructiveConfirmation{Outcome::refused, destructive_change_refusal(change)};
    co_return DestructiveConfirmation{Outcome::confirmed, {}};
}

asio::awaitable<DispatchResult> dispatch_request(DispatchContext& context, DispatchOp op, JsonBox params_box) {
    const Json& params = *params_box;
    const vault::Vault& vault = context.vault;
    switch (op) {
        case DispatchOp::listTypes:
            co_return from(list_types_op(vault, params));
        case DispatchOp::createType:
            co_return from(create_type_op(vault, params));
        case DispatchOp::deleteType:
            // Only an empty type can go, so nobody is asked.
            co_return from(delete_type_op(vault, params));
        case DispatchOp::list:
            co_return from(list_op(vault, params));
        case DispatchOp::exists:
            co_return from(exists_op(vault, params));
        case DispatchOp::info:
            co_return from(describe_credential(vault, params));
        case DispatchOp::get:
            co_return from(get_op(vault, params));
        case DispatchOp::set: {
            bool allow_replace = false;
            if (read_bool_param(params, "overwrite")) {
                if (is_abandoned(context, co_await asio::this_coro::cancellation_state))
                    co_return abandoned_failure(destructive_change_refusal(DestructiveChange::overwrite));
                const DestructiveConfirmation confirmation =
                    co_await confirm_destructive_change(context, params, DestructiveChange::overwrite);
                switch (confirmation.outcome) {
                    case Outcome::confirmed:
                        allow_replace = true;
                        break;
                    case Outcome::target_absent:
                    case Outcome::check_failed:
                        break;  // stored without replacing; the write reports a bad name itself
                    case Outcome::refused:
                        co_return failure(confirmation.message);
                    case Outcome::abandoned:
                        co_return abandoned_failure(confirmation.message);
                }
            }
            co_return from(set_op(vault, params, allow_replace));
        }
        case DispatchOp::delete_: {
            if (is_abandoned(context, co_await asio::this_coro::cancellation_state))
                co_return abandoned_failure(destructive_change_refusal(DestructiveChange::delete_));
            const DestructiveConfirmation confirmation =
                co_await confirm_destructive_change(context, params, DestructiveChange::delete_);
            switch (confirmation.outcome) {
                case Outcome::confirmed:
                    co_return from(delete_op(vault, params));
                case Outcome::target_absent:
                    // Nothing is deleted without the owner's consent, also when the credential
                    // appeared after the check.
                    co_return failure(credential_not_found_text(params));
                case Outcome::check_failed:
                case Outcome::refused:
                    co_return failure(confirmation.message);
                case Outcome::abandoned:
                    co_return abandoned_failure(confirmation.message);
            }
            co_return failure(destructive_change_refusal(DestructiveChange::delete_));
        }
        case DispatchOp::auditQuery:
            co_return JsonBox(audit_query(vault, params, context.client));
        case DispatchOp::grant:
            co_return co_await run_grant(context, params);
        case DispatchOp::settings:
            co_return co_await run_settings(context, params);
        case DispatchOp::sessionInfo:
            co_return run_session_info(context);
        default:
            co_return failure(operation_not_available_text(op));
    }
}

}  // namespace ct::core
