#include "ct-remote/ops/account_recover.hpp"

#include <optional>
#include <string_view>
#include <vector>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/async_lock.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-records/remote_params.hpp"
#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/identity/enrollment.hpp"
#include "ct-remote/pairing/join.hpp"
#include "ct-remote/identity/recovery.hpp"
#include "ct-remote/startup/startup.hpp"
#include "ct-vault/private_metadata.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;

namespace {

constexpr std::string_view kProvisionalAccountPrefix = "unregistered:";

// Whether the recorded recovery names `account_id`; an absent record names none.
Result<bool> recorded_for(const ct::vault::Vault& vault, const std::string& account_id) {
    auto stored = ct::vault::get_private_metadata(vault, ct::vault::kRemoteRecoveryPreparedNamespace);
    if (!stored)
        return coded_error("remote_metadata_unavailable");
    if (!*stored)
        return false;
    const Json& record = ***stored;
    const auto recorded = record.is_object() ? ct::base::json::text_member(record, "account_id") : std::nullopt;
    return recorded && *recorded == account_id;
}

// Both roads end alike: the relay recorded on the runtime now in force, then the binding and
// the replacement code.
asio::awaitable<Result<Json>> recovered_reply(RemoteRuntime& in_force, const RelayLink& link,
                                              std::string_view recovery_code) {
    auto written = co_await record_bound_relay_url(in_force, link);
    if (!written)
        co_return written.error();
    if (recovery_code.empty())
        co_return coded_error("invalid_remote_response");
    Json binding = Json::object();
    binding["relay_url"] = ct::base::json::text(*written);
    binding["device_id"] = ct::base::json::text(in_force.own_device_id());
    binding["account_id"] = ct::base::json::text(in_force.account_id());
    Json reply = Json::object();
    reply["binding"] = std::move(binding);
    reply["recovery_code"] = ct::base::json::text(recovery_code);
    co_return reply;
}

// A helper that never set remote approval up is recovered by its first set-up: the new
// identity is taken into the account instead of being registered.
asio::awaitable<Result<Json>> recover_by_first_set_up(std::shared_ptr<RemoteHostState> host,
                                                      const RecoveryRequest& request, bool software) {
    // The registrar reads the new identity's key back from its metadata, as every start-up does.
    auto keys = std::make_shared<const DeviceKeyProvider>(host->device_keys, std::vector<ct::platform::DeviceKeyRole>{},
                                                          software);
    auto registrar = std::make_shared<StoredIdentityRecovery>(request, std::move(keys));
    auto ended = co_await set_up_remote_approval(host, std::move(registrar), request.link.url_text(), software);
    if (!ended)
        co_return coded_error("remote_metadata_unavailable");
    if (!*ended) {
        // A set-up that got as far as the vault leaves a remote approval that can still start,
        // on its provisional account.
        (void)co_await check_vault_present_for_remote(host);
        co_return ended->error();
    }
    const BootstrapOutcome& outcome = **ended;
    if (!outcome.registration || !outcome.registration->recovery_code)
        co_return coded_error("invalid_remote_response");
    co_return co_await recovered_reply(*outcome.runtime, request.link, outcome.registration->recovery_code->view());
}

}  // namespace

asio::awaitable<Result<Json>> recover_remote_account(std::shared_ptr<RemoteHostState> host, RemoteCaller caller,
                                                     const Json& params, std::shared_ptr<RemoteRuntime> runtime,
                                                     RelayControlQueue* queue) {
    if (!host)
        co_return coded_error("remote_unavailable");
    if (caller != RemoteCaller::cli)
        co_return coded_error("forbidden");
    auto intent = ct::records::account_recover_intent_from_params(params);
    if (!intent)
        co_return coded_error("invalid_json");
    const auto executor = co_await asio::this_coro::executor;
    auto checked = queue ? parse_recovery_request(*intent, executor, *queue) : parse_recovery_request(*intent, executor);
    if (!checked)
        co_return checked.error();
    // Shared with the blocking task for the whole run.
    const auto request = std::make_shared<const RecoveryRequest>(std::move(*checked));

    co_await host->setup_lock.lock();
    ct::async::AsyncLockGuard setup(host->setup_lock);
    if (!runtime)
        co_return co_await recover_by_first_set_up(host, *request, intent->software);

    auto published = host->remote_vault.current();
    if (!published)
        co_return published.error();
    if (!*published)
        co_return coded_error("remote_metadata_unavailable");
    const std::shared_ptr<const ct::vault::Vault> vault = *published;

    auto recorded = co_await on_remote_lane([&] { return recorded_for(*vault, request->account_id); },
                                           "remote_metadata_unavailable");
    if (!recorded)
        co_return recorded.error();
    const bool retry = runtime->account_id() == request->account_id && *recorded;
    if (!retry) {
        if (!runtime->account_id().starts_with(kProvisionalAccountPrefix))
            co_return coded_error("remote_already_initialized");
        auto reserved = co_await on_remote_lane([&] { return require_unpaired_device(*runtime); }, "state_unavailable");
        if (!reserved)
            co_return reserved.error();
    }

    auto recovered = co_await on_remote_lane(
        [&] { return run_account_recovery(host->state_dir, *request, runtime, vault, retry); },
        "remote_metadata_unavailable");
    if (!recovered) {
        if (!retry)
            (void)co_await on_remote_lane(
                [&]() -> Status {
                    clear_identity_changed_flag(*runtime);
                    return {};
                },
                "state_unavailable");
        co_return recovered.error();
    }

    std::shared_ptr<RemoteRuntime> in_force = runtime;
    if (!retry) {
        if (auto swapped = swap_remote_runtime(runtime, recovered->runtime); !swapped)
            co_return swapped.error();
        in_force = recovered->runtime;
    }

    co_return co_await recovered_reply(*in_force, request->link, recovered->recovered.recovery_code.view());
}

}  // namespace ct::remote
