/*
 * Binds this helper to an account at a relay and then starts or joins a pairing there.
 * join_pairing_via_relay holds the setup lock while it learns the account from the relay, installs
 * a runtime over that account when needed, stores the relay address and runs the pairing step on
 * the runtime in force. A reservation marks the old runtime before an account change and is given
 * back when the relay phase fails. Once the address is stored, a failed pairing step is reported
 * inside the reply, because the binding itself stands.
 */
#include "ct-remote/pairing/join.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-async/async_lock.hpp"
#include "ct-async/blocking_lane.hpp"
#include "ct-base/secret.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_ids.hpp"
#include "ct-remote/identity/account_rebinding.hpp"
#include "ct-remote/identity/enrollment.hpp"
#include "ct-remote/pairing/finish_relay.hpp"
#include "ct-remote/pairing/offer_relay.hpp"
#include "ct-remote/identity/recovery.hpp"
#include "ct-remote/state/relay_calls.hpp"
#include "ct-remote/store/settings_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::Json;
using ct::records::DeviceRecord;
using ct::records::PairCompleteResponse;
using ct::records::RegisterDeviceResponse;

namespace {

// Requires an unpaired device and marks the runtime ahead of an account change; release_device
// takes the mark off again.
asio::awaitable<Status> reserve_device(RemoteRuntime& runtime) {
    co_return co_await on_remote_lane([&] { return require_unpaired_device(runtime); }, "state_unavailable");
}

asio::awaitable<void> release_device(RemoteRuntime& runtime) {
    (void)co_await on_remote_lane(
        [&]() -> Status {
            clear_identity_changed_flag(runtime);
            return {};
        },
        "state_unavailable");
}

// These two codes lead to the path for a device the relay does not know yet. Any other error, or
// one without a code, ends the attempt without registering or completing anything.
bool unknown_to_relay(const ct::base::Error& error) {
    return error.code == "unknown_token" || error.code == "unauthorized";
}

// What the relay phase learned: the account and, for a registration, its recovery code.
struct RelayBindingAnswer {
    std::string account_id;
    // Set by register_at_relay alone, and there only when the relay sent one.
    std::optional<ct::base::SecretString> recovery_code;
    std::optional<PairCompleteResponse> completion;  // a join's
};

Result<PairingRelayTarget> binding_endpoint(PairingJoinMode mode, const Json& params, RelayControlQueue* queue) {
    // An offer names its relay under `relay_url`; a join takes both link and token from the
    // pairing `uri`. Parameters that are not an object count as lacking the member.
    if (mode == PairingJoinMode::offer)
        return offer_relay_target(params, queue);
    // Members beside `uri` are not this operation's to judge.
    const auto uri = params.is_object() ? ct::base::json::text_member(params, "uri") : std::nullopt;
    if (!uri)
        return coded_error("invalid_json");
    return join_relay_target(*uri, queue);
}

asio::awaitable<Result<RelayBindingAnswer>> register_at_relay(const RelayLink& link, const DeviceRecord& own) {
    ct::records::DeviceRegistration registration;
    registration.device = own;
    auto registered = co_await relay_call_authenticated<RegisterDeviceResponse>(link, std::nullopt, "v1/devices",
                                                                              std::move(registration));
    if (!registered)
        co_return registered.error();
    // The relay must echo the id that was sent and give a well-formed account id, because the
    // runtime is rebuilt over that account next.
    if (registered->device_id != own.device_id || !ct::records::is_account_id(registered->account_id))
        co_return coded_error("invalid_remote_response");
    RelayBindingAnswer answer;
    answer.account_id = std::move(registered->account_id);
    if (registered->recovery_code)
        answer.recovery_code = std::move(*registered->recovery_code);
    co_return answer;
}

// `device_id` is set when the relay authenticated this device and empty when the relay does not
// know it; the token goes into the body either way.
asio::awaitable<Result<RelayBindingAnswer>> complete_at_relay(const RelayLink& link, std::optional<std::string> device_id,
                                                              const ct::base::SecretBuffer& token,
                                                              const DeviceRecord& own) {
    auto body = pair_complete_body(token, own);
    if (!body)
        co_return body.error();
    auto completed = co_await relay_call_authenticated<PairCompleteResponse>(link, std::move(device_id),
                                                                           "v1/pair/complete", std::move(*body));
    if (!completed)
        co_return completed.error();
    if (!completed->account_id || !ct::records::is_account_id(*completed->account_id))
        co_return coded_error("invalid_remote_response");
    RelayBindingAnswer answer;
    // Copied, not moved: finish_pairing_with_relay later compares the account id still held in the
    // completion with the new runtime's.
    answer.account_id = *completed->account_id;
    answer.completion = std::move(*completed);
    co_return answer;
}

// The runtime over `account_id`, built from `runtime` (which require_unpaired_device marked)
// and installed in its place.
asio::awaitable<Result<std::shared_ptr<RemoteRuntime>>> rebind_and_install(RemoteHostState& host,
                                                                           const std::shared_ptr<RemoteRuntime>& runtime,
                                                                           const std::string& account_id) {
    auto vault = host.remote_vault.current();
    if (!vault)
        co_return vault.error();
    // A vault that could be asked for but is not there gets its own code, apart from the error of
    // asking.
    if (!*vault)
        co_return coded_error("remote_metadata_unavailable");
    std::shared_ptr<const ct::vault::Vault> shared = *vault;
    auto rebound = co_await on_remote_lane(
        [&] { return rebind_recovered_account(*runtime, shared, host.state_dir, account_id); },
        "remote_metadata_unavailable");
    if (!rebound)
        co_return rebound.error();
    std::shared_ptr<RemoteRuntime> replacement = std::move(*rebound);
    if (auto swapped = swap_remote_runtime(runtime, replacement); !swapped)
        co_return swapped.error();
    co_return replacement;
}

}  // namespace

Result<PairingRelayTarget> offer_relay_target(const Json& params, RelayControlQueue* queue) {
    const auto url = params.is_object() ? ct::base::json::text_member(params, "relay_url") : std::nullopt;
    if (!url)
        return coded_error("invalid_relay_url");
    CT_ASSIGN_OR_RETURN(RelayLink link, queue ? validate_relay_url(*url, *queue) : validate_relay_url(*url));
    return PairingRelayTarget{std::move(link), std::nullopt};
}

Result<PairingRelayTarget> join_relay_target(std::string_view uri, RelayControlQueue* queue) {
    // The token travels with the link because the join path dereferences it without a test, so a
    // target made for a join must have one.
    CT_ASSIGN_OR_RETURN(PairUri parsed, queue ? parse_pair_uri(uri, *queue) : parse_pair_uri(uri));
    return PairingRelayTarget{std::move(parsed.link), std::move(parsed.token)};
}

std::string bound_relay_url(const RelayLink& link) {
    std::string url = link.url_text();
    // The emptiness test comes first because back() on an empty string is undefined. The text
    // "relay//" becomes "relay", and a text of slashes alone becomes empty.
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

Json bound_pairing_reply(Result<Json> step, std::string_view relay_url, const RemoteRuntime& runtime,
                         std::optional<std::string_view> recovery_code) {
    Json reply = Json::object();
    // An object is used as it is, a value of another kind gives pair_error "invalid_json", and an
    // error gives its code, or "state_unavailable" when it has none. Both failing forms carry an
    // empty `sas`.
    if (step && step->is_object()) {
        reply = std::move(*step);
    } else {
        reply["sas"] = "";
        reply["pair_error"] = ct::base::json::text(step ? std::string("invalid_json")
                                                        : step.error().code.value_or("state_unavailable"));
    }
    Json binding = Json::object();
    binding["relay_url"] = ct::base::json::text(relay_url);
    binding["device_id"] = ct::base::json::text(runtime.own_device_id());
    binding["account_id"] = ct::base::json::text(runtime.account_id());
    reply["binding"] = std::move(binding);
    // The recovery code goes out even when the pairing step failed, as the registration that
    // produced it has already happened.
    if (recovery_code)
        reply["recovery_code"] = ct::base::json::text(*recovery_code);
    return reply;
}

// Stores the trimmed address and returns that same text, so the reply shows what was written.
asio::awaitable<Result<std::string>> record_bound_relay_url(RemoteRuntime& runtime, const RelayLink& link) {
    std::string url = bound_relay_url(link);
    auto written = co_await with_remote_state(runtime, [&](StateGuard& state) -> Status {
        CT_ASSIGN_OR_RETURN(store::SqliteApprovalStore * sqlite, store::sqlite_store_of(state.store()));
        return store::put_setting_json(sqlite->db(), "relay_url", ct::base::json::text(url), "local",
                                       runtime.now_unix_secs());
    });
    if (!written)
        co_return written.error();
    co_return url;
}

asio::awaitable<Result<Json>> join_pairing_via_relay(std::shared_ptr<RemoteHostState> host, RemoteCaller caller,
                                                     PairingJoinMode mode, const Json& params,
                                                     std::shared_ptr<RemoteRuntime> runtime,
                                                     PairingJoinOptions options) {
    if (!host)
        co_return coded_error("remote_unavailable");
    if (caller != RemoteCaller::cli)
        co_return coded_error("forbidden");
    // The guard on the next line takes over the lock acquired here and releases it on every return
    // below.
    co_await host->setup_lock.lock();
    ct::async::AsyncLockGuard setup(host->setup_lock);

    // Tested under the lock, as another setup may have replaced the runtime while this one waited.
    if (!runtime || remote_runtime_handle() != runtime)
        co_return coded_error("remote_identity_changed");
    auto endpoint = binding_endpoint(mode, params, options.queue);
    if (!endpoint)
        co_return endpoint.error();
    const RelayLink& link = endpoint->link;
    auto own = ct::records::from_value<DeviceRecord>(runtime->own_device());
    if (!own)
        co_return coded_error("state_unavailable");
    // An unsigned authentication would only be refused.
    if (!runtime->identity_key())
        co_return coded_error("state_unavailable");

    bool reserved = false;
    // A join that succeeds at the relay ends in a rebind, so it reserves up front; an offer waits
    // until it knows whether it must register or change accounts.
    if (mode == PairingJoinMode::join) {
        if (auto reservation = co_await reserve_device(*runtime); !reservation)
            co_return reservation.error();
        reserved = true;
    }

    // The relay phase: its failure gives the reservation back.
    Result<RelayBindingAnswer> phase = coded_error("invalid_remote_response");
    bool authenticated_offer = false;
    auto authenticated = co_await relay_call(link, *own, runtime->identity_key());
    if (authenticated) {
        if (mode == PairingJoinMode::offer) {
            // A device the relay recognises already has an account there, so the account is only
            // asked for and nothing is registered.
            auto account = co_await relay_account_id(link, own->device_id);
            if (account) {
                RelayBindingAnswer answer;
                answer.account_id = std::move(*account);
                phase = std::move(answer);
            } else {
                phase = account.error();
            }
            authenticated_offer = true;
        } else {
            phase = co_await complete_at_relay(link, own->device_id, *endpoint->token, *own);
        }
    } else if (unknown_to_relay(authenticated.error())) {
        if (mode == PairingJoinMode::join) {
            phase = co_await complete_at_relay(link, std::nullopt, *endpoint->token, *own);
        } else {
            // Registering leads to a rebind, so the device must be found unpaired before the
            // registration is sent.
            if (auto reservation = co_await reserve_device(*runtime); !reservation)
                co_return reservation.error();
            reserved = true;
            phase = co_await register_at_relay(link, *own);
        }
    } else {
        phase = authenticated.error();
    }
    if (!phase) {
        if (reserved)
            co_await release_device(*runtime);
        co_return phase.error();
    }

    std::shared_ptr<RemoteRuntime> in_force = runtime;
    bool rebind = true;
    // Joining and registering both rebind. An offer from a recognised device keeps its runtime
    // when the accounts match, and otherwise reserves and rebinds: with the runtime on account A,
    // an answer of A skips the swap, while an answer of B replaces the runtime.
    if (authenticated_offer && !reserved) {
        if (phase->account_id == runtime->account_id()) {
            rebind = false;
        } else {
            if (auto reservation = co_await reserve_device(*runtime); !reservation)
                co_return reservation.error();
            reserved = true;
        }
    }
    if (rebind) {
        auto installed = co_await rebind_and_install(*host, runtime, phase->account_id);
        if (!installed)
            co_return installed.error();
        in_force = std::move(*installed);
    }

    // Written through the runtime in force, as a rebind may have just taken the old one out of
    // use.
    auto recorded = co_await record_bound_relay_url(*in_force, link);
    if (!recorded)
        co_return recorded.error();
    const std::string relay_url = std::move(*recorded);

    Result<Json> step = coded_error("invalid_json");
    // The completion is present for a join because its relay phase can succeed only through
    // complete_at_relay, which fills it.
    if (mode == PairingJoinMode::join)
        step = co_await finish_pairing_with_relay(in_force, link, std::move(*endpoint->token),
                                                  std::move(*phase->completion), options.task_options);
    else
        step = co_await register_pair_offer_at_relay(in_force, link, options.task_options);
    // A view into `phase`, which stays alive until the reply has been built.
    std::optional<std::string_view> recovery_code;
    if (phase->recovery_code)
        recovery_code = phase->recovery_code->view();
    co_return bound_pairing_reply(std::move(step), relay_url, *in_force, recovery_code);
}

}  // namespace ct::remote
