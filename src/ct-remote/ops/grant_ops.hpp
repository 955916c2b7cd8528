// The standing grants as the owner manages them from the command line or the agent: issuing
// one (with the second confirmation a grant for sensitive operations needs), listing the
// grants issued here beside those held here, and withdrawing one.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/directives/issuing.hpp"
#include "ct-remote/ops/dispatch.hpp"

namespace ct::remote {

// Pending second confirmations held at once; a prepare beyond them is "rate_limited".
inline constexpr std::size_t kGrantConfirmationLimit = 100;
// How long a second-confirmation token is taken, at most (the grant's `exp` may end it sooner).
inline constexpr std::int64_t kGrantConfirmationSecs = 120;

// From an owner intent or an unsigned grant of this device: {"grant": signed grant} once
// issued, or a GrantConfirmation while the second confirmation runs.
boost::asio::awaitable<RemoteAnswer> grant_issue_op(const ct::base::json::Json& params,
                                                    std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer);

// {"grants", "next_cursor"}: the issued grants, each marked `installed` with its local usage
// when this device also holds it, then the held grants issued elsewhere.
boost::asio::awaitable<RemoteAnswer> grant_list_op(const ct::base::json::Json& params,
                                                   std::shared_ptr<RemoteRuntime> runtime);

// {}: a held or unknown grant revoked here; an issued one revoked at every recipient through
// a `revoke_grant` directive, each answer awaited on `wait` (the steady clock without one),
// then marked revoked.
boost::asio::awaitable<RemoteAnswer> grant_revoke_op(const ct::base::json::Json& params,
                                                     std::shared_ptr<RemoteRuntime> runtime, DirectiveWaitClock wait);
boost::asio::awaitable<RemoteAnswer> grant_revoke_op(const ct::base::json::Json& params,
                                                     std::shared_ptr<RemoteRuntime> runtime);

}  // namespace ct::remote
