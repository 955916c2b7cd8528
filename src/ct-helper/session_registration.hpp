// What a local session of an installed program does right after its ready reply while
// remote approval runs: it registers its calling agent with the engine, and its gateway is
// replaced by one whose requests take the remote approval road.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-base/sid.hpp"
#include "ct-core/owner_agent.hpp"
#include "ct-helper/admission.hpp"
#include "ct-helper/live_session.hpp"
#include "ct-helper/session_gateway.hpp"
#include "ct-proxy/gateway.hpp"

namespace ct::helper {

// The session's dispatcher for an approved operation: `op` (a dispatcher operation index)
// with its parameters, over the vault handle bound to the credential and the session's
// context.
using SessionDispatch = std::function<boost::asio::awaitable<ct::base::Result<remote::JsonBox>>(
    const ipc::ClientContext& client, const vault::Vault& bound, std::size_t op, remote::JsonBox params)>;

struct RegistrationInputs {
    std::shared_ptr<ClientContextCell> cell;
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<void> session_state;  // handed to the engine as it is
    remote::RemoteCallerInfo caller;
    std::shared_ptr<proxy::Gateway> gateway;  // the session's current gateway
    std::optional<base::SidBytes> peer_sid;
    // The approval-pending notice of a command-line session; used only for a cli caller.
    proxy::ApprovalPendingNotifier notifier;
    // What the session lends the engine for an operation approved for it and for the owner's
    // confirmation: its operation permit, its dispatcher and the owner's agent link. Without
    // a permit the session offers neither; without a dispatcher it runs nothing.
    std::shared_ptr<async::AsyncLock> permit = {};
    SessionDispatch dispatch = {};
    std::shared_ptr<core::OwnerAgent> owner = {};
};

struct Registration {
    std::shared_ptr<LiveSession> live;
    std::shared_ptr<proxy::Gateway> gateway;  // the replacement, to store in the session state
};

// Nothing when no remote runtime or live-session registry is installed. Otherwise: the
// context's `ppid` becomes the caller's agent_pid, the session registers with the engine
// under its `session` text (a refusal is the engine's error, and the session then ends), and
// the current gateway is shut down for a new one with the client audit hook, the live-session
// record as approval service and, for a cli caller, the notifier. The session's handle runs
// approved operations and asks the owner under the session's permit.
boost::asio::awaitable<ct::base::Result<std::optional<Registration>>> register_remote_session(
    RegistrationInputs inputs);

}  // namespace ct::helper
