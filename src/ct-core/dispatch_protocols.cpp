/*
 * Runs the protocol-credential operations: setup, OAuth logins, access tokens and TOTP codes. The
 * OAuth logins start with `load_oauth2_target`, which pairs the protocol environment with the
 * decoded credential, and the code exchange and the device poll then share `send_grant` for the
 * request, the store and the answer. Vault work goes to the session's blocking runner, while
 * network requests are awaited directly. `abandoned_now` is asked on both sides of the OAuth
 * requests, so a session that has let go causes no further step.
 */
#include "ct-core/dispatch_protocols.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-core/credential_write.hpp"
#include "ct-core/params.hpp"
#include "ct-core/protocol_ops.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/http.hpp"
#include "ct-protocols/index.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-protocols/totp.hpp"

namespace ct::core {

namespace asio = boost::asio;
using base::Error;
using base::json::JsonBox;
using protocols::LoadedOAuth2Credential;
using protocols::ProtocolEnv;
using protocols::ProtocolResponse;

namespace {

// The common start of the oauth2 operations: the protocol settings, then the named credential
// in its stored oauth2 form, read through the blocking step (an abandoned failure when the
// session let go first).
struct OAuth2Target {
    // Borrowed from the dispatch context, not owned; non-null in a target that was loaded
    // successfully.
    const ProtocolEnv* env = nullptr;
    std::string type;
    std::string name;
    // Also carries the record's generation, which `send_grant` needs to guard its write.
    LoadedOAuth2Credential loaded;
};

asio::awaitable<base::Result<OAuth2Target>> load_oauth2_target(const DispatchContext& context, const Json& params) {
    const auto env = protocol_env(context);
    if (!env.ok())
        co_return env.error();
    std::string type = text_param(params, "type");
    std::string name = text_param(params, "name");
    // Captures `type` and `name` by reference, so they may be moved into the target only after the
    // step has finished.
    const auto load = [&] { return protocols::load_oauth2_credential(context.vault, type, name); };
    auto loaded = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, load);
    // The abandoned code travels as an ordinary error because the result here is a target, not a
    // dispatch answer; callers return it as it is.
    if (!loaded)
        co_return Error::with_code(std::string(kAbandonedCode), std::string(kAbandonedCode));
    if (!loaded->ok())
        co_return loaded->error();
    // The double dereference passes the optional and then the Result, both checked above.
    co_return OAuth2Target{*env, std::move(type), std::move(name), std::move(**loaded)};
}

// Selects how a stored token is reported and whether an answer without a token may still be a
// normal poll status.
enum class Grant { code_exchange, device_poll };

// Posts a grant to the token endpoint and reads the answer: a token response is stored as a
// new authorisation, guarded by the generation the credential was read with; a poll may answer
// one of its statuses; anything else is the provider's refusal, without its diagnostics.
asio::awaitable<DispatchResult> send_grant(const DispatchContext& context, const OAuth2Target& grantee,
                                           const std::vector<GrantField>& form, Grant grant) {
    const ProtocolEnv& env = *grantee.env;
    const LoadedOAuth2Credential& credential = grantee.loaded;
    if (co_await abandoned_now(context))
        co_return abandoned_failure(std::string(kAbandonedCode));
    const base::Result<ProtocolResponse> response =
        co_await protocols::request_token(env, form, credential.config, credential.secrets);
    // A response that arrives after the session let go is dropped here, so a token in it is not
    // stored.
    if (co_await abandoned_now(context))
        co_return abandoned_failure(std::string(kAbandonedCode));
    if (!response.ok())
        co_return response.error();
    // Looked at before the poll statuses: a response with a token is stored for either grant, and
    // only one without a token goes on to the status check.
    if (protocols::has_access_token(*response)) {
        const protocols::TokenWriteTarget target{grantee.type, grantee.name, credential.record.generation};
        const auto store = [&] {
            return protocols::parse_token_response(context.vault, env.clock, target, *response, true);
        };
        // The write has to succeed before the answer is given, so a caller is not told of a login
        // that the vault did not keep.
        auto read = co_await async::run_blocking_step(context.blocking, async::LaneWork::write, store);
        if (!read)
            co_return abandoned_failure(std::string(kAbandonedCode));
        if (!read->ok())
            co_return std::move(*read).error();
        co_return JsonBox(grant == Grant::device_poll ? device_poll_done(**read) : token_summary(**read));
    }
    // A poll whose response matches no known status falls through to the refusal below; a code
    // exchange goes there directly.
    if (grant == Grant::device_poll)
        if (const auto status = device_poll_status(*response))
            co_return JsonBox(device_poll_answer(*status));
    co_return Error::other(protocols::token_error_message(protocols::url_host(credential.config.token_url), *response));
}

}  // namespace

// A coroutine because the cancellation state can only be obtained by awaiting it. Awaited from an
// operation, it sees that operation's own state, since nested awaitables share one.
asio::awaitable<bool> abandoned_now(const DispatchContext& context) {
    co_return is_abandoned(context, co_await asio::this_coro::cancellation_state);
}

// On success the pointer is never null, so callers may dereference it once they have checked the
// result. It is borrowed from the context and must not outlive it.
base::Result<const ProtocolEnv*> protocol_env(const DispatchContext& context) {
    if (!context.protocols)
        return Error::other(i18n::pick_text("内部错误：没有 HTTPS 设置", "Internal error: no HTTPS settings"));
    return context.protocols;
}

asio::awaitable<DispatchResult> run_setup_protocol(DispatchContext& context, const Json& params) {
    // The owner is asked before anything else is looked at, also for a kind that turns out to
    // be unknown.
    const base::Result<bool> consent = co_await overwrite_consent(context, params);
    if (!consent.ok())
        co_return consent.error();
    const std::string kind_text = text_param(params, "kind");
    const std::optional<vault::Kind> kind = protocol_kind(kind_text);
    if (!kind)
        co_return Error::other(unknown_protocol_kind_text(kind_text));
    // The consent result goes into the request, so the write step knows whether the owner agreed
    // to an overwrite.
    const protocols::ProtocolSetupRequest request = setup_protocol_request(params, *kind, *consent);
    const auto work = [&]() -> base::Result<Json> {
        // The macro returns from the lambda, not from the coroutine; a validation error therefore
        // reaches the caller through `vault_work`.
        CT_ASSIGN_OR_RETURN(const vault::WrittenCredential written,
                            protocols::validate_protocol_credential(context.vault, request));
        return set_result_to_json(written);
    };
    co_return co_await vault_work(context, async::LaneWork::write, work);
}

asio::awaitable<DispatchResult> run_oauth_exchange(DispatchContext& context, const Json& params) {
    const auto target = co_await load_oauth2_target(context, params);
    if (!target.ok())
        co_return target.error();
    // The flow is checked before the parameters are read, so a credential of the wrong flow is
    // reported as such even when the authorization code is missing too.
    if (target->loaded.config.flow != "authorization_code")
        co_return Error::other(not_authorization_code_flow_text(target->type, target->name));
    const auto form = authorization_code_form(params);
    if (!form.ok())
        co_return form.error();
    co_return co_await send_grant(context, *target, *form, Grant::code_exchange);
}

asio::awaitable<DispatchResult> run_oauth_device_start(DispatchContext& context, const Json& params) {
    const auto target = co_await load_oauth2_target(context, params);
    if (!target.ok())
        co_return target.error();
    const protocols::OAuth2Config& config = target->loaded.config;
    // A device-code credential without an authorisation address gets the same answer as one of
    // another flow. The check also makes the later dereference of the address valid.
    if (config.flow != "device_code" || !config.device_authorization_url)
        co_return Error::other(not_device_code_flow_text(target->type, target->name));
    const std::vector<GrantField> form = device_authorization_form(config);
    // Made from `form`, which stays in this frame until the request has completed.
    const std::vector<net::FormField> fields = protocols::secret_field_views(form);
    const std::string& url = *config.device_authorization_url;
    if (co_await abandoned_now(context))
        co_return abandoned_failure(std::string(kAbandonedCode));
    const std::span<const net::HeaderField> no_headers;
    const base::Result<ProtocolResponse> response = co_await protocols::post_form(*target->env, url, fields, no_headers);
    if (co_await abandoned_now(context))
        co_return abandoned_failure(std::string(kAbandonedCode));
    if (!response.ok())
        co_return response.error();
    // The response is interpreted without `send_grant`, because the start of a device login brings
    // a code to show, not a token to store.
    co_return dispatch_result(device_start_answer(*response, protocols::url_host(url)));
}

asio::awaitable<DispatchResult> run_oauth_device_poll(DispatchContext& context, const Json& params) {
    const auto target = co_await load_oauth2_target(context, params);
    if (!target.ok())
        co_return target.error();
    // The device authorisation address is not needed to poll.
    if (target->loaded.config.flow != "device_code")
        co_return Error::other(not_device_code_flow_text(target->type, target->name));
    // Read only after the credential has loaded and its flow has matched, so those errors take
    // precedence over a bad device code.
    const auto form = device_code_form(params);
    if (!form.ok())
        co_return form.error();
    co_return co_await send_grant(context, *target, *form, Grant::device_poll);
}

asio::awaitable<DispatchResult> run_access_token(DispatchContext& context, const Json& params) {
    const auto env = protocol_env(context);
    if (!env.ok())
        co_return env.error();
    const std::string type = text_param(params, "type");
    const std::string name = text_param(params, "name");
    const protocols::AccessTokenRequest request = access_token_request(params);
    if (co_await abandoned_now(context))
        co_return abandoned_failure(std::string(kAbandonedCode));
    // The engine's vault read decrypts the whole vault and its write-back waits for the write
    // lock and syncs: both run on the session's blocking runner, never on this thread.
    const protocols::BlockingStep& blocking = context.blocking;
    auto answer = co_await protocols::get_access_token(**env, context.vault, type, name, request, blocking);
    // Only a failure is replaced by the abandoned answer. If the engine did produce a token, it is
    // returned even when the session let go meanwhile.
    if (!answer.ok() && co_await abandoned_now(context))
        co_return abandoned_failure(std::string(kAbandonedCode));
    co_return answer;
}

asio::awaitable<DispatchResult> run_totp(DispatchContext& context, const Json& params) {
    const auto env = protocol_env(context);
    if (!env.ok())
        co_return env.error();
    const std::string type = text_param(params, "type");
    const std::string name = text_param(params, "name");
    const ProtocolEnv& protocol = **env;
    // The clock is handed over inside the step, so the codes are computed when the work runs on
    // the blocking runner, not when it was queued.
    const auto work = [&]() -> base::Result<Json> {
        CT_ASSIGN_OR_RETURN(const protocols::TotpCodes codes,
                            protocols::totp_codes(context.vault, protocol.clock, type, name));
        return totp_answer(codes);
    };
    co_return co_await vault_work(context, async::LaneWork::read, work);
}

}  // namespace ct::core
