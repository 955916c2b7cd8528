#include "ct-remote/ops/bootstrap_pairing.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/async_lock.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/identity/enrollment.hpp"
#include "ct-remote/ops/op_answer.hpp"
#include "ct-remote/pairing/finish_relay.hpp"
#include "ct-remote/pairing/join.hpp"
#include "ct-remote/pairing/offer_relay.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/startup/startup.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::json::Json;
using ct::records::RemoteOp;

namespace {

// The params of a join are its intent and nothing else.
Result<PairingRelayTarget> bootstrap_target(RemoteOp op, const Json& params, RelayControlQueue* queue) {
    if (op != RemoteOp::pair_complete)
        return offer_relay_target(params, queue);
    auto intent = ct::records::pair_join_intent_from_params(params);
    if (!intent)
        return coded_error("invalid_json");
    return join_relay_target(intent->uri, queue);
}

// The join's second half: the relay's completion the enrollment kept, and the token it holds.
asio::awaitable<Result<Json>> finish_bootstrap_join(std::shared_ptr<RemoteRuntime> runtime, const RelayLink& link,
                                                    RelayEnrollment& enrollment, const RelayPullOptions& task_options) {
    auto kept = enrollment.pairing_reply().take();
    if (!kept)
        co_return coded_error("state_unavailable");
    if (!*kept)
        co_return coded_error("invalid_remote_response");
    auto token = enrollment.take_pairing_token();
    if (!token)
        co_return coded_error("unknown_token");
    co_return co_await finish_pairing_with_relay(std::move(runtime), link, std::move(*token), std::move(**kept),
                                                 task_options);
}

}  // namespace

asio::awaitable<RemoteAnswer> bootstrap_pairing(std::shared_ptr<RemoteHostState> host, RemoteOp op,
                                                const Json& params, RemotePeer peer, BootstrapPairingOptions options) {
    if (!host)
        co_return op_failure(coded_error("remote_unavailable"));
    // The owner's uid is 0 on this platform, as every caller's: only the kind tells them apart.
    if (peer.kind != RemoteCaller::cli)
        co_return op_failure(coded_error("forbidden"));
    auto target = bootstrap_target(op, params, options.queue);
    if (!target)
        co_return op_failure(target.error());
    const RelayLink link = target->link;

    co_await host->setup_lock.lock();
    ct::async::AsyncLockGuard setup(host->setup_lock);
    // The enrollment blocks a lane thread while its relay calls run here.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto enrollment = std::make_shared<RelayEnrollment>(executor, link, std::move(target->token));
    auto ended = co_await set_up_remote_approval(host, enrollment, link.url_text(), false);
    if (!ended)
        co_return op_failure(coded_error("remote_metadata_unavailable"));
    if (!*ended) {
        // A set-up that got as far as the vault leaves a remote approval that can still start.
        (void)co_await check_vault_present_for_remote(host);
        co_return op_failure(ended->error());
    }
    BootstrapOutcome& outcome = **ended;

    Result<Json> step = coded_error("invalid_json");
    if (op == RemoteOp::pair_complete)
        step = co_await finish_bootstrap_join(outcome.runtime, link, *enrollment, options.task_options);
    else
        step = co_await register_pair_offer_at_relay(outcome.runtime, link, options.task_options);
    std::optional<std::string_view> recovery_code;
    if (outcome.registration && outcome.registration->recovery_code)
        recovery_code = outcome.registration->recovery_code->view();
    co_return RemoteAnswer::success(
        bound_pairing_reply(std::move(step), bound_relay_url(link), *outcome.runtime, recovery_code));
}

}  // namespace ct::remote
