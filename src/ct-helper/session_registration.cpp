#include "ct-helper/session_registration.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-remote/approvals/continuation.hpp"
#include "ct-remote/approvals/local_confirm.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::helper {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;

namespace {

// The handle holds no more of the session than the operations need: the registry may keep it
// after the connection has gone.
void lend_session_operations(remote::SessionHandle& handle, const RegistrationInputs& in) {
    if (!in.permit)
        return;
    if (in.dispatch) {
        handle.run = [permit = in.permit, vault = in.vault, context = handle.context, dispatch = in.dispatch](
                         std::string op, remote::JsonBox params, std::string binding) {
            remote::SessionOperationParts parts;
            parts.permit = permit;
            parts.vault = vault;
            parts.context = context;
            parts.dispatch = [context, dispatch](const vault::Vault& bound, std::size_t index, remote::JsonBox args) {
                return dispatch(context, bound, index, std::move(args));
            };
            return remote::run_session_operation(std::move(parts), std::move(op), std::move(params),
                                                 std::move(binding));
        };
    }
    if (in.owner)
        handle.confirm = remote::session_confirm_operation(in.permit, in.vault->dir, in.owner);
}

}  // namespace

asio::awaitable<Result<std::optional<Registration>>> register_remote_session(RegistrationInputs in) {
    auto runtime = remote::remote_runtime_handle();
    auto registry = remote::live_session_registry();
    if (!runtime || !registry)
        co_return std::optional<Registration>();

    co_await in.cell->lock.lock();
    async::AsyncLockGuard held(in.cell->lock);
    in.cell->context.ppid = in.caller.agent_pid;
    const ipc::ClientContext snapshot = in.cell->context;
    const std::string session = snapshot.session.value_or("");
    auto handle = std::make_shared<remote::SessionHandle>();
    handle->context = snapshot;
    handle->vault = in.vault;
    handle->session_state = in.session_state;
    // A session the registry drops keeps no unlocked vault behind.
    handle->lock_vault = [vault = std::weak_ptr<vault::Vault>(in.vault)] {
        if (const auto held = vault.lock())
            (void)vault::relock_vault(*held);
    };
    lend_session_operations(*handle, in);
    // Registration identifies the agent by hashing its running file: work for the lane.
    const auto registering = [&] {
        return registry->register_live_session(session, in.caller.uid, in.caller.agent_pid,
                                               remote::current_unlock_ttl(*runtime), handle);
    };
    auto ran = co_await async::run_blocking(registering, async::LaneWork::read);
    if (!ran)
        co_return ct::base::coded_error("cancelled");
    if (auto registered = std::move(*ran); !registered) {
        const std::string text = registered.error().code.value_or(registered.error().message);
        co_return Error::with_code(text, text);
    }
    held.unlock();

    auto live = new_live_session(runtime, registry, session, in.caller, snapshot, std::move(handle));
    proxy::GatewaySettings settings;
    if (in.gateway) {
        proxy::shutdown_gateway(*in.gateway);
        settings = in.gateway->settings();
    }
    const std::chrono::seconds budget(static_cast<std::int64_t>(std::min<std::uint64_t>(runtime->gateway_in_call_budget_s(), 1ull << 32)));
    auto replacement = registered_session_gateway(in.cell, in.vault, std::move(in.peer_sid), in.caller.kind,
                                                  SessionApprovals{live, std::move(in.notifier), budget},
                                                  std::move(settings));
    co_return std::optional<Registration>(Registration{std::move(live), std::move(replacement)});
}

}  // namespace ct::helper
