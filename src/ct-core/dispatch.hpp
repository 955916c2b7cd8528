// The dispatcher of a local session: runs one of the 24 operations and hands back its answer
// or its failure message. The session resolves the operation, checks purpose and grants,
// replies and writes the request audit record; the dispatcher does none of that.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-base/json.hpp"
#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-core/destructive_change.hpp"
#include "ct-core/dispatch_op.hpp"
#include "ct-core/owner_agent.hpp"
#include "ct-ipc/records.hpp"
#include "ct-vault/vault_handle.hpp"

namespace ct::vault {
struct FoundCredential;
}

namespace ct::protocols {
struct ProtocolEnv;
}

namespace ct::core {

// The session's grant state; only grant, settings, sessionInfo and gatewayOpen read it.
struct SessionGrants;

// What one session lends each dispatch; everything is borrowed for the duration of the call.
struct DispatchContext {
    SessionGrants* grants = nullptr;  // none outside a session
    const vault::Vault& vault;
    const ipc::ClientContext& client;
    OwnerAgent& agent;  // the owner's confirmations and authentications
    // Optional: true once the session has dropped the request (it closed, or cancelled it
    // without Asio cancellation). Asio cancellation of the dispatch counts the same.
    std::function<bool()> abandoned;
    // The vault's key-protection report (sessionInfo's "vault_protection"), or its error.
    std::function<base::Result<base::json::Json>(const vault::Vault&)> key_protection;
    // Optional: where vault loads and saves, the write lock's wait and the settings file's
    // lock run, so that the session's thread never blocks on them. Without it they run in place.
    async::BlockingStep blocking;
    // The helper's clock, sleeper and HTTPS settings for the protocol operations, the proxied
    // call and the gateway; none where no operation of the call sends a request.
    const protocols::ProtocolEnv* protocols = nullptr;
};

// A failure with this code was abandoned by its session: nothing was changed and nobody
// waits for the answer.
inline constexpr std::string_view kAbandonedCode = "abandoned";

// The `result` of the reply, or the failure whose message is the reply's `error`.
using DispatchResult = base::Result<base::json::JsonBox>;

// Whether the session has let go of this dispatch, by Asio cancellation or by its own flag.
// Asked before every wait (a cancelled coroutine would throw there) and after it.
bool is_abandoned(const DispatchContext& context, const boost::asio::cancellation_state& state);

// The failure of a dispatch its session abandoned (code kAbandonedCode).
DispatchResult abandoned_failure(std::string message);

// Reads the credential `type`/`name` through the session's blocking step; a session that let
// go before the read began gives the abandoned failure.
boost::asio::awaitable<base::Result<vault::FoundCredential>> read_named_credential(const DispatchContext& context,
                                                                                   const std::string& type,
                                                                                   const std::string& name);

// The answer of a step that gives a JSON value.
DispatchResult dispatch_result(base::Result<base::json::Json> result);

// A vault step through the session's blocking step, its outcome as the dispatch's answer.
template <typename Fn>
boost::asio::awaitable<DispatchResult> vault_work(const DispatchContext& context, async::LaneWork kind, const Fn& fn) {
    auto outcome = co_await async::run_blocking_step(context.blocking, kind, fn);
    if (!outcome)
        co_return abandoned_failure(std::string(kAbandonedCode));
    co_return dispatch_result(std::move(*outcome));
}

// Runs the operation. May wait for the owner's confirmation (set or setupProtocol with
// overwrite, every delete); a dispatch abandoned while it waits never makes its change.
boost::asio::awaitable<DispatchResult> dispatch_request(DispatchContext& context, DispatchOp op,
                                                        base::json::JsonBox params);

// Whether the operation's answer is written as compact JSON text by dispatch_written_request
// instead of built as a value: the credential list, whose value at scale costs more than the
// rest of its request.
bool answers_as_text(DispatchOp op);

// For an operation answers_as_text names: the compact JSON text of the answer dispatch_request
// gives, or its failure. Any other operation fails.
boost::asio::awaitable<base::Result<base::SecretBuffer>> dispatch_written_request(DispatchContext& context,
                                                                                 DispatchOp op,
                                                                                 base::json::JsonBox params);

struct DestructiveConfirmation {
    enum class Outcome {
        confirmed,     // the owner said yes: the change may replace or delete
        target_absent, // nothing stored under that name: nobody was asked
        check_failed,  // the existence check failed (bad name, unreadable vault): `message`
        refused,       // declined: `message` is the refusal
        unanswered,    // the owner could not be asked (no agent, no dialog, a time-out): `message` says so
        abandoned,     // the session dropped the request while it waited
    };
    Outcome outcome = Outcome::refused;
    std::string message;
};

// Asks the owner before a stored credential named by params `type` and `name` is replaced or
// deleted. When nothing is stored (or the check fails) nobody is asked, and the caller must
// then make its change without replacing or deleting anything: another session may store
// that credential before the write.
boost::asio::awaitable<DestructiveConfirmation> confirm_destructive_change(DispatchContext& context,
                                                                          const base::json::Json& params,
                                                                          DestructiveChange change);

// Whether a write asked with params `overwrite` may replace the credential named by params
// `type` and `name`: true only when the owner said yes to replacing a stored one. Without
// `overwrite`, or with nothing stored (or a failed check), nobody is asked and the write must
// not replace. Fails with the refusal, or with an abandoned failure when the session let go.
boost::asio::awaitable<base::Result<bool>> overwrite_consent(DispatchContext& context, const base::json::Json& params);

}  // namespace ct::core
