/*
 * Obtains the owner's approvals for a session, records them, and checks later uses against them. A
 * grant runs through one coroutine that reads the credential, validates the request, asks the
 * owner, and reads settings and credential once more before it touches the session's grants. The
 * check before an operation then consults that same session state. In per-use mode the two are
 * tied by a fingerprint made from the record, the operation name and the operation's parameters,
 * so both must build it from the same inputs. A wait that ends with the session gone yields an
 * abandoned failure and records nothing.
 */
#include "ct-core/grant_ops.hpp"

#include <array>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/result.hpp"
#include "ct-core/json_text.hpp"
#include "ct-core/owner_agent.hpp"
#include "ct-core/params.hpp"
#include "ct-core/prompt.hpp"
#include "ct-core/session_grants.hpp"
#include "ct-core/settings.hpp"
#include "ct-i18n/language.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::core {

namespace {

using ct::base::Error;
using ct::i18n::pick_text;
using ct::vault::Kind;

// The operations that use a credential, the only ones a single-use grant can name.
constexpr std::array<DispatchOp, 11> kUseOperations = {DispatchOp::get,
                                                       DispatchOp::oauthExchange,
                                                       DispatchOp::oauthDeviceStart,
                                                       DispatchOp::oauthDevicePoll,
                                                       DispatchOp::accessToken,
                                                       DispatchOp::totp,
                                                       DispatchOp::aws,
                                                       DispatchOp::httpConfigure,
                                                       DispatchOp::httpRequest,
                                                       DispatchOp::httpTest,
                                                       DispatchOp::gatewayOpen};

// The index is accepted only when it equals one of the listed operations, so a real operation such
// as grant itself yields nothing, just as a name that matches none of them does.
std::optional<DispatchOp> use_operation(std::string_view name) {
    const std::uint8_t index = op_from_name(name);
    for (DispatchOp op : kUseOperations)
        if (static_cast<std::uint8_t>(op) == index)
            return op;
    return std::nullopt;
}

// Operations tied to certain kinds are listed; the default lets the others, such as get and
// httpRequest, work with every kind. For example, accessToken accepts a jwt credential but not a
// totp one. A new operation that needs a particular kind must get its own case, or it passes here.
bool suits_kind(DispatchOp op, Kind kind) {
    switch (op) {
        case DispatchOp::oauthExchange:
        case DispatchOp::oauthDeviceStart:
        case DispatchOp::oauthDevicePoll:
            return kind == Kind::oauth2;
        case DispatchOp::accessToken:
            return kind == Kind::oauth2 || kind == Kind::google_service_account || kind == Kind::github_app ||
                   kind == Kind::jwt;
        case DispatchOp::totp:
            return kind == Kind::totp;
        case DispatchOp::aws:
            return kind == Kind::aws;
        default:
            return true;
    }
}

Error grant_failure(std::string message) { return Error::other(std::move(message)); }

Error complete_request_required() {
    return grant_failure(pick_text("每次授权必须提供完整操作和请求",
                             "A complete operation and request are required for per-use approval"));
}

// The failure of a grant whose session let go of it while the owner was asked; nobody
// receives it.
std::string abandoned_text() { return pick_text("会话已放弃该授权请求", "The session abandoned this grant request"); }

// `single_use` appears only when the caller passes it. The "already" answers leave it out, while a
// fresh approval carries true in per_use and false in the other modes.
DispatchResult answer(const std::string& reference, bool already, std::optional<bool> single_use = std::nullopt) {
    Json out = Json::object();
    out["already"] = already;
    out["granted"] = text_value(reference);
    if (single_use)
        out["single_use"] = *single_use;
    return base::json::JsonBox(std::move(out));
}

}  // namespace

boost::asio::awaitable<DispatchResult> run_grant(DispatchContext& context, const Json& params) {
    const std::string type = read_str_param(params, "type").value_or("");
    const std::string name = read_str_param(params, "name").value_or("");
    if (!context.grants) {
        CT_CO_ASSIGN_OR_RETURN(const std::string reference, format_credential_ref(type, name));
        co_return answer(reference, true);
    }
    SessionGrants& grants = *context.grants;

    // One lambda serves the read before the prompt and the read after it, so both look up the same
    // credential. It captures `type` and `name` by reference, which works because both live in the
    // coroutine frame.
    const auto read = [&] { return ct::vault::get_credential(context.vault, type, name); };
    // Two layers come back: an empty outer value means the session let go during the wait, and the
    // inner result carries the vault's own success or failure.
    auto loaded = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, read);
    if (!loaded)
        co_return abandoned_failure(abandoned_text());
    CT_CO_ASSIGN_OR_RETURN(const auto found, std::move(*loaded));
    const std::string reference = found.type + "/" + found.name;
    const ct::vault::CredentialRecord& record = found.record;
    const bool per_use = grants.effective == GrantMode::per_use;
    // per_use skips this shortcut even if the reference is in the granted set, because there an
    // approval covers one described use and not the credential as a whole.
    if (!per_use && (grants.all_credentials || grants.granted.contains(reference)))
        co_return answer(reference, true);

    // Both fingerprints are taken against this read; the one of this call is taken again after
    // the owner's answer to see whether the credential changed meanwhile.
    const std::string call_fingerprint = attach_request_context(record, op_name(DispatchOp::grant), params);

    const std::optional<std::string> operation = read_str_param(params, "operation");
    const Json* request = params.is_object() && params.contains("request") ? &params["request"] : nullptr;
    const bool request_given = request && request->is_object();
    std::optional<DispatchOp> op;
    // `operation` and `request` belong together. Leaving out both is fine except in per_use, and
    // giving only one is refused in every mode. A `request` that is not an object counts as not
    // given, so an operation with an array as its request is refused too.
    if (!operation && !request_given) {
        if (per_use)
            co_return complete_request_required();
    } else if (!operation || !request_given) {
        co_return complete_request_required();
    } else {
        op = use_operation(*operation);
        if (!op)
            co_return grant_failure(pick_text("授权操作无效", "Invalid grant operation"));
        // The inner request names a credential of its own. It must be the one this grant was
        // looked up for, otherwise the owner would be shown one credential while the approved
        // request names another.
        CT_CO_ASSIGN_OR_RETURN(const std::string requested,
                               format_credential_ref(read_str_param(*request, "type").value_or(""),
                                                     read_str_param(*request, "name").value_or("")));
        if (requested != reference)
            co_return grant_failure(pick_text("授权请求的凭证不匹配", "Grant request credential mismatch"));
        // A record without a kind is treated as static_, so totp is refused for it while
        // httpRequest passes.
        if (!suits_kind(*op, record.kind.value_or(Kind::static_)))
            co_return grant_failure(
                pick_text("该操作不适用于这种凭证", "This operation does not apply to this kind of credential"));
    }

    std::string label;
    if (!per_use) {
        label = describe_capability(record);
    } else {
        // `op` and `request` can be dereferenced from here on in per_use, since the checks above
        // have returned whenever either was absent.
        if (*op == DispatchOp::gatewayOpen)
            co_return grant_failure(
                pick_text("每次授权模式不支持可复用网关，请使用 credential_http_request",
                          "Reusable gateways are unavailable in per-use mode; use credential_http_request"));
        CT_CO_ASSIGN_OR_RETURN(label, describe_operation(*op, *request, record));
    }
    std::optional<std::string> use_fingerprint;
    // These are the inputs require_session_grant uses later: the record, the name of the operation
    // to be run, and that operation's own parameters. Hence the inner request goes in here, not
    // the parameters of the grant call.
    if (op)
        use_fingerprint = attach_request_context(record, op_name(*op), *request);

    const std::string prompt = grant_prompt_text(reference, per_use, label);
    // Checked before the prompt so that the owner is not asked on behalf of a session that has
    // already gone.
    if (is_abandoned(context, co_await boost::asio::this_coro::cancellation_state))
        co_return abandoned_failure(abandoned_text());
    std::optional<base::Status> approved;
    std::exception_ptr interrupted;
    try {
        approved = co_await agent_authenticate_unlock(context.vault.dir, context.agent, prompt);
    } catch (...) {
        // The exception is kept for later because co_await is not allowed inside a catch handler,
        // and the cancellation check that follows needs it. Abandonment takes precedence; only if
        // the session is still there is the exception thrown again.
        interrupted = std::current_exception();
    }
    // The owner may answer after the session has gone: that answer grants nothing.
    if (is_abandoned(context, co_await boost::asio::this_coro::cancellation_state))
        co_return abandoned_failure(abandoned_text());
    if (interrupted)
        std::rethrow_exception(interrupted);
    // `approved` is certain to hold a value here, since the only other way out of the try block
    // was rethrown above. A refusal by the owner or the gate returns at this point.
    CT_CO_TRY(std::move(*approved));

    // Under remote approval the settings are read from the remote store, under its lock.
    const auto read_settings = [&] { return load_settings(context.vault.dir); };
    // The owner may take a long time to answer, so the settings are loaded afresh instead of
    // relying on the mode seen at the start.
    auto settings = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, read_settings);
    if (!settings)
        co_return abandoned_failure(abandoned_text());
    // A true result discards the owner's approval: `per_use`, the prompt and the fingerprints all
    // belong to the earlier mode, so the session has to ask again.
    if (tighten_session_grant_mode(grants, *settings))
        co_return grant_failure(pick_text("授权策略在确认期间被修改，请重试",
                                    "Authorization policy changed during approval; please retry"));
    auto reread = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, read);
    if (!reread)
        co_return abandoned_failure(abandoned_text());
    CT_CO_ASSIGN_OR_RETURN(const auto again, std::move(*reread));
    // Operation name and parameters are the same as in the first call, so a different fingerprint
    // points to a changed record. Equality also justifies recording `use_fingerprint`, which was
    // computed from the first read.
    if (attach_request_context(again.record, op_name(DispatchOp::grant), params) != call_fingerprint)
        co_return grant_failure(pick_text("凭证在确认期间被修改，请重新授权",
                                    "Credential changed during approval; please authorize again"));

    // Recording comes last, and no co_await lies between the comparison above and this step, so
    // the coroutine cannot be suspended between checking and granting.
    if (per_use)
        record_per_use_grant(grants, reference, std::move(*use_fingerprint), op_name(*op));
    else
        grants.granted.insert(reference);
    co_return answer(reference, false, per_use);
}

// `params` are those of the operation about to run, the counterpart of the `request` member in a
// grant. Outside per_use the fingerprint stays empty and the vault is not read.
base::Status require_session_grant(SessionGrants& grants, const vault::Vault& vault, DispatchOp op,
                                   const Json& params) {
    const std::string type = read_str_param(params, "type").value_or("");
    const std::string name = read_str_param(params, "name").value_or("");
    CT_ASSIGN_OR_RETURN(const std::string reference, format_credential_ref(type, name));
    std::string fingerprint;
    if (grants.effective == GrantMode::per_use) {
        CT_ASSIGN_OR_RETURN(const auto found, ct::vault::get_credential(vault, type, name));
        fingerprint = attach_request_context(found.record, op_name(op), params);
    }
    if (!check_session_grant(grants, reference, fingerprint))
        return grant_failure("[GRANT_REQUIRED] " + reference);
    return {};
}

boost::asio::awaitable<DispatchResult> run_session_info(DispatchContext& context) {
    // Under remote approval the settings are read from the remote store, under its lock.
    const auto read_settings = [&] { return load_settings(context.vault.dir); };
    auto settings = co_await async::run_blocking_step(context.blocking, async::LaneWork::read, read_settings);
    if (!settings)
        co_return abandoned_failure(std::string(kAbandonedCode));
    // Taken after the wait for the settings, so grants that changed during that wait are
    // reflected. Without session state it stays empty and the status is built from the settings
    // alone.
    std::optional<GrantSnapshot> snapshot;
    if (context.grants)
        snapshot = snapshot_session_grants(*context.grants);
    Json out = build_grant_status(*settings, snapshot, now_unix_ms());
    // The report comes from a function supplied through the context. If it is absent or fails, the
    // whole answer fails rather than going out without `vault_protection`.
    if (!context.key_protection)
        co_return base::Error::other("the key-protection report is not available to this dispatcher");
    auto protection = context.key_protection(context.vault);
    if (!protection.ok())
        co_return std::move(protection).error();
    out["vault_protection"] = std::move(*protection);
    if (context.client.agent_trust)
        out["agent_trust"] = text_value(*context.client.agent_trust);
    co_return base::json::JsonBox(std::move(out));
}

}  // namespace ct::core
