/*
 * Answers the `aws` operation with temporary credentials, taken from the session kept in the
 * credential record or newly requested from STS with a signed form post. One coroutine does it in
 * order: read the credential on the blocking runner, check its kind and configuration, try to
 * reuse the session, fetch an MFA code if one is configured, then sign, send, store and answer.
 * The configuration, the last MFA code and the generation for the final write come from that one
 * read. An empty result from a blocking step means the session let go, and the dispatch then ends
 * as abandoned.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-core/aws_ops.hpp"
#include "ct-core/dispatch_protocols.hpp"
#include "ct-core/params.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "ct-protocols/aws.hpp"
#include "ct-protocols/http.hpp"
#include "ct-protocols/oauth2.hpp"
#include "ct-protocols/token_store.hpp"
#include "ct-protocols/totp.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::core {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::json::JsonBox;
using protocols::ProtocolEnv;

namespace {

// Used in both the signed headers and the sent ones; SigV4 covers the exact value, so the two must
// stay identical.
constexpr std::string_view kStsContentType = "application/x-www-form-urlencoded; charset=utf-8";

DispatchResult abandoned() { return abandoned_failure(std::string(kAbandonedCode)); }

// Shared by the reuse path and the STS path, so a caller gets the same answer shape from either.
DispatchResult answer_of(const protocols::SessionCreds& session, const protocols::AwsConfig& config) {
    auto answer = protocols::aws_credentials_result(session, config);
    if (!answer.ok())
        return std::move(answer).error();
    return JsonBox(aws_answer_json(*answer));
}

// The codes of the linked totp credential, read without an approval of its own.
asio::awaitable<std::optional<Result<protocols::TotpCodes>>> linked_codes(const DispatchContext& context,
                                                                          const ProtocolEnv& env,
                                                                          const protocols::MfaTotpRef& ref) {
    const auto read = [&] { return protocols::totp_codes(context.vault, env.clock, ref.type, ref.name); };
    // Two layers of failure come back: an empty optional when the step was abandoned, and a failed
    // Result when the codes could not be produced. Callers must test them in that order before
    // reading a code.
    co_return co_await async::run_blocking_step(context.blocking, async::LaneWork::read, read);
}

}  // namespace

asio::awaitable<DispatchResult> run_aws(DispatchContext& context, const Json& params) {
    const auto env_found = protocol_env(context);
    if (!env_found.ok())
        co_return env_found.error();
    const ProtocolEnv& env = **env_found;
    const std::string type = text_param(params, "type");
    const std::string name = text_param(params, "name");
    // Whether a duration was asked for matters as well as its value: its presence skips the reuse
    // below and is passed on to the store step.
    const std::optional<std::int64_t> requested = aws_duration_param(params);
    const bool force = read_bool_param(params, "force");

    const auto read = [&] { return vault::get_credential(context.vault, type, name); };
    const auto found = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, read);
    if (!found)
        co_return abandoned();
    if (!found->ok())
        co_return found->error();
    // Both references point into `found`, which has to live until the final write uses the type,
    // name and generation.
    const vault::FoundCredential& credential = **found;
    const vault::CredentialRecord& record = credential.record;
    // A record without a kind counts as static and is therefore refused here.
    if (record.kind.value_or(vault::Kind::static_) != vault::Kind::aws)
        co_return Error::other(not_aws_credential_text(credential.type, credential.name));

    // The region becomes part of the host the request and its signature go to, so only a
    // name the setup check would accept is used.
    std::optional<protocols::AwsConfig> config;
    if (record.config)
        if (auto read_config = protocols::read_aws_config(record.config->get()); read_config.ok())
            config = std::move(*read_config);
    // A missing configuration, one that cannot be read and one with an unacceptable region all end
    // in the same answer.
    if (!config || !protocols::is_valid_aws_region(config->region))
        co_return Error::other(aws_config_corrupted_text());

    const std::int64_t duration = effective_aws_duration(*config, requested);
    // The kept session is reused only when the caller neither forced a new one nor named a
    // duration, and only while it is fresh by the reuse margin. This path returns before any MFA
    // code is read or any request is sent.
    if (!force && !requested)
        if (const auto session = stored_aws_session(record);
            session && protocols::is_token_fresh(env.clock, session->expiration, kAwsSessionReuseMarginMs))
            co_return answer_of(*session, *config);

    // Stays empty when no MFA device is configured; the query and the store step both receive it
    // in that state.
    std::optional<std::string> mfa_code;
    if (config->mfa_serial) {
        if (!config->mfa_totp)
            co_return Error::other(mfa_not_linked_text());
        auto codes = co_await linked_codes(context, env, *config->mfa_totp);
        if (!codes)
            co_return abandoned();
        if (!codes->ok())
            co_return codes->error();
        // STS refuses a code it has seen: wait for the next period instead of sending it again.
        if (last_mfa_code(record) == (*codes)->code) {
            // Asked before the sleep, so that a dispatch already let go does not sit out the rest
            // of the period.
            if (co_await abandoned_now(context))
                co_return abandoned();
            // The extra second carries the wait past the period boundary: with 12 seconds
            // remaining it sleeps 13 seconds, or 13000 ms.
            const std::chrono::seconds wait(static_cast<std::int64_t>((*codes)->remaining_seconds) + 1);
            const std::chrono::milliseconds wait_ms = wait;
            const bool slept = co_await env.sleeper.sleep(wait_ms);
            if (!slept || co_await abandoned_now(context))
                co_return abandoned();
            // The code read before the sleep belongs to the period that has just ended, so the
            // credential is read again, with the same two failure checks.
            codes = co_await linked_codes(context, env, *config->mfa_totp);
            if (!codes)
                co_return abandoned();
            if (!codes->ok())
                co_return codes->error();
        }
        mfa_code = (*codes)->code;
    }

    const std::string host = sts_endpoint_host(config->region);
    const auto query = sts_query(*config, duration, mfa_code);
    const std::vector<net::FormField> fields = protocols::secret_field_views(query);
    const base::SecretString body = net::serialize_form(fields);
    // A view into `body`, not a copy. The signature and the request both use it, so the bytes
    // signed are exactly the bytes sent.
    const std::span<const std::uint8_t> body_bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    // Taken once, after a possible MFA wait, and used for the signature and the `x-amz-date`
    // header alike; reading the clock twice could make them differ and the signature fail.
    const std::string date = amz_date(protocols::now_millis(env.clock));
    // `host` is signed but is not in the list of headers sent below; the URL is built from the
    // same string, which keeps the signed host and the contacted one equal.
    const protocols::HeaderView signed_headers[] = {
        {"content-type", kStsContentType}, {"host", host}, {"x-amz-date", date}};
    const base::SecretString* secret = protocols::find_secret_field(record, "secret_access_key");
    protocols::SigV4Request signing;
    signing.method = "POST";
    signing.canonical_uri = "/";
    signing.canonical_query = "";
    signing.headers = signed_headers;
    signing.body = body_bytes;
    signing.region = config->region;
    signing.service = "sts";
    signing.access_key_id = config->access_key_id;
    signing.secret_access_key = secret ? secret->view() : std::string_view();
    signing.amz_date = date;
    const std::string authorization = protocols::sign_sigv4(signing);
    const net::HeaderField headers[] = {{"content-type", kStsContentType},
                                        {"x-amz-date", date},
                                        {"Authorization", authorization},
                                        {"Accept", "application/xml"}};
    const std::string url = "https://" + host + "/";
    const std::optional<std::span<const std::uint8_t>> sent_body = body_bytes;

    // Last look before the request leaves; from here on STS may use up the MFA code.
    if (co_await abandoned_now(context))
        co_return abandoned();
    const auto response =
        co_await protocols::send_protocol_request(env, protocols::ProtocolMethod::post, url, headers, sent_body);
    // Comes before the response is examined, so a dispatch that was let go ends as abandoned even
    // if the request failed.
    if (co_await abandoned_now(context))
        co_return abandoned();
    if (!response.ok())
        co_return response.error();
    // Redirects count as refusals too: a 302 is answered with the error text, just like a 403.
    if (response->status >= 300)
        co_return Error::other(sts_error_text(response->status, response->text.view()));
    const auto session = sts_session(response->text.view());
    if (!session.ok())
        co_return session.error();

    // A session asked for with its own duration is handed out but not kept; the code sent is
    // kept either way, so that it is never sent twice.
    const protocols::TokenWriteTarget target{credential.type, credential.name, record.generation};
    const auto store = [&] {
        return protocols::store_aws_session(context.vault, env.clock, target, vault::Kind::aws, requested.has_value(),
                                            *session, mfa_code);
    };
    // The write comes before the answer, so if it is abandoned or fails, the new session is not
    // handed out.
    const auto stored = co_await async::run_blocking_step(context.blocking, async::LaneWork::write, store);
    if (!stored)
        co_return abandoned();
    if (!stored->ok())
        co_return stored->error();
    co_return answer_of(*session, *config);
}

}  // namespace ct::core
