/*
 * Turns a front end's credential operation into a request for approval, and runs it once approved.
 * The first half resolves the session and credential, strips steering parameters, computes a
 * binding text over the credential and the parameters, and puts the rest into a staged payload
 * next to a canonical JSON request. The second half takes both back, compares the live agent with
 * the recorded one and hands the payload to the session. The binding text links the halves: it is
 * computed when staging and again before the dispatch, and a difference refuses the run.
 */
#include "ct-remote/approvals/continuation.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "ct-base/canonical_json.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/sanitize_text.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/utf.hpp"
#include "ct-core/credential_binding.hpp"
#include "ct-ipc/local_ops.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "ct-proxy/proxy_checks.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/canonical_request.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/store/remote_settings.hpp"
#include "ct-vault/audit_log.hpp"
#include "ct-vault/credentials.hpp"

namespace ct::remote {

using ct::base::json::Json;
using ct::base::json::String;

namespace {

// One row per tool a front end may finish: the operation it must be paired with and the option
// names it accepts. An empty list means the tool takes no options at all.
struct Continuable {
    std::string_view tool;
    std::string_view op;
    std::initializer_list<std::string_view> options;
};

// Counted in bytes of the stored text, so 151 two-byte characters (302 bytes) are already too
// long.
constexpr std::size_t kOptionTextLimit = 300;

const std::array<Continuable, 10>& continuable() {
    // The rows hold views and initializer lists that own nothing. A function static keeps the
    // table in place, so the row pointer taken in continuation_for_tool stays valid.
    static const std::array<Continuable, 10> table{{
        {"credential_get", "get", {}},
        {"credential_test", "httpTest", {}},
        {"credential_gateway", "gatewayOpen", {}},
        {"credential_totp_code", "totp", {}},
        {"credential_http_request", "httpRequest", {}},
        {"credential_aws_credentials", "aws", {}},
        {"credential_export_file", "get", {"field"}},
        {"credential_access_token", "accessToken", {"format", "username"}},
        {"credential_imap_test", "accessToken", {"host", "port", "username"}},
        {"credential_graph_mail_test", "accessToken", {"folder", "top"}},
    }};
    return table;
}

// Tests an inclusive range for both ways the JSON type stores whole numbers. A floating-point
// value such as 3.0 is neither and is refused.
bool integer_in(const Json& value, std::uint64_t low, std::uint64_t high) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() >= low && value.get<std::uint64_t>() <= high;
    // The sign is tested before the cast, because -1 cast to unsigned would become the largest
    // 64-bit value instead of being refused as negative.
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) >= low &&
               static_cast<std::uint64_t>(value.get<std::int64_t>()) <= high;
    return false;
}

// At most 300 bytes, nothing below U+0020, nothing from U+007F to U+009F.
bool option_text(const Json& value) {
    if (!value.is_string())
        return false;
    const String& s = value.get_ref<const String&>();
    return s.size() <= kOptionTextLimit && !ct::base::has_control_character(std::string_view(s.data(), s.size()));
}

// Judges the value alone. Whether the tool accepts this name is the caller's check, and a name
// without a range of its own falls through to the text rule.
bool option_ok(std::string_view key, const Json& value) {
    if (key == "top")
        return integer_in(value, 1, 20);
    if (key == "port")
        return integer_in(value, 1, 65535);
    return option_text(value);
}

}  // namespace

bool continuation_for_tool(const FrontendContinuation& continuation) {
    const Continuable* row = nullptr;
    // Tool and operation must match together: "get" alone would fit both credential_get and
    // credential_export_file, which accept different options.
    for (const Continuable& entry : continuable())
        if (entry.tool == continuation.tool && entry.op == continuation.op)
            row = &entry;
    if (!row)
        return false;
    const Json& options = *continuation.options;
    // Null and {} both mean "no options" and suit every row. An empty array is neither, so it goes
    // on to the object test and fails there.
    if (options.is_null() || (options.is_object() && options.empty()))
        return true;
    if (!options.is_object())
        return false;
    for (const auto& [key, value] : options.items()) {
        const std::string_view name(key.data(), key.size());
        bool allowed = false;
        for (const std::string_view option : row->options)
            allowed = allowed || option == name;
        // One bad option refuses the whole continuation. For credential_imap_test, {"port":993}
        // passes, {"port":"993"} fails the integer test and {"folder":"x"} is not in the row's
        // list.
        if (!allowed || !option_ok(name, value))
            return false;
    }
    return true;
}

std::string request_digest(std::string_view op, const Json& params) {
    // Erasing by name throws on a JSON value that is not an object, so other parameters are
    // digested as {}. The copy keeps the caller's purpose intact, and two requests that differ
    // only in purpose get the same digest.
    Json copy = params.is_object() ? params : Json::object();
    copy.erase("purpose");
    // Objects of this JSON type keep their members sorted by name at every depth.
    Json request = Json::object();
    request["op"] = String(op.data(), op.size());
    request["params"] = std::move(copy);
    const String textual = ct::base::json::write_compact(request);
    return ct::base::to_hex(ct::base::crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(textual.data()), textual.size())));
}

}  // namespace ct::remote

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Result;
using ct::base::coded_error;
using ct::base::json::find_member;
using ct::base::json::text;
using ct::base::json::to_std;
using ct::records::Tier;

namespace {

// The operations that may go to approval, the same seven that appear in the continuable table. The
// list is consulted when a request is made and again when it runs, so a new operation needs an
// entry here for both.
constexpr std::array<std::string_view, 7> kApprovalOperations = {"get",         "accessToken", "totp",       "aws",
                                                                  "httpRequest", "httpTest",    "gatewayOpen"};
constexpr std::array<std::string_view, 6> kGrantMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

bool approval_operation(std::string_view op) {
    return std::find(kApprovalOperations.begin(), kApprovalOperations.end(), op) != kApprovalOperations.end();
}

// A missing member and one of another type look the same to the caller: both give no value.
std::optional<std::string> string_member(const Json& object, std::string_view name) {
    const Json* found = find_member(object, name);
    if (!found || !found->is_string())
        return std::nullopt;
    return to_std(found->get_ref<const String&>());
}

std::optional<std::string> cleaned_purpose(const Json& params) {
    const auto purpose = string_member(params, "purpose");
    if (!purpose)
        return std::nullopt;
    return ct::base::sanitize_display_text(std::string_view(*purpose));
}

// Parameters without what only steered the call; `staged` also drops what only steered the wait.
Json steering_removed(Json params, bool staged) {
    // Erasing by name needs an object. The caller has already found `type` and `name` in these
    // parameters, so that holds here.
    for (const char* name : {"approval_id", "runtime_budget_s", "wait_in_call_ms", "agent", "viaProxy"})
        params.erase(name);
    if (staged)
        for (const char* name : {"nonce", "exp", "max_wait_ms"})
            params.erase(name);
    return params;
}

ct::records::ScopeOption scope_of_mode(ct::ipc::GrantMode mode) {
    switch (mode) {
    case ct::ipc::GrantMode::per_use:
        return ct::records::ScopeOption::per_use;
    case ct::ipc::GrantMode::per_credential:
        return ct::records::ScopeOption::per_credential;
    case ct::ipc::GrantMode::per_session:
        return ct::records::ScopeOption::per_session;
    case ct::ipc::GrantMode::remember:
        return ct::records::ScopeOption::remember_1h;
    }
    // Reached only by a mode value outside the enumeration; it falls back to the scope that
    // create.cpp offers for every request.
    return ct::records::ScopeOption::per_use;
}

std::string hex_sha256(std::string_view bytes) { return ct::records::sha256_hex(bytes); }

// The HTTP target of httpRequest or httpTest: the canonical request's HTTP members, the
// Operation record and the tier. Every refusal is "invalid_http_request".
struct HttpTarget {
    // The method, host and path come from the checked result, not from the raw input.
    std::string method;
    std::string host;
    std::string path;
    // Names only, never values: first those in the URL, then those of the `query` parameter, with
    // repeats kept.
    std::vector<std::string> query_keys;
    // Unset when there is no body. An empty text body still has a digest, which tells it apart
    // from no body although body_bytes is 0 in both cases.
    std::optional<std::string> body_sha256;
    std::optional<std::string> headers_digest;
    std::uint64_t body_bytes = 0;
};

// For httpRequest the method and URL come from the parameters; for any other operation they come
// from the test stored in the record, and a `url` parameter is ignored. Query, body and headers
// are read from the parameters in both cases.
Result<HttpTarget> http_target(const ct::vault::CredentialRecord& record, std::string_view op, const Json& params) {
    const auto refused = [] { return coded_error("invalid_http_request"); };
    std::optional<std::string> method;
    std::string url;
    if (op == "httpRequest") {
        method = string_member(params, "method");
        const auto asked = string_member(params, "url");
        if (!asked)
            return refused();
        url = *asked;
    } else {
        if (!record.http || !record.http->test)
            return refused();
        method = record.http->test->method;
        url = record.http->test->url;
    }
    // A missing method is passed on as missing. From here on only what the check returned is used,
    // so the approver sees the method and URL parts that passed it.
    auto checked = ct::proxy::check_proxy_method(record, method, url);
    if (!checked)
        return refused();
    HttpTarget target;
    target.method = checked->method;
    target.host = checked->url.host;
    target.path = checked->url.path;
    if (checked->url.query)
        for (const ct::net::FormPair& pair : ct::net::parse_form(*checked->url.query))
            target.query_keys.push_back(pair.name);
    // Added after the URL's own names. A URL query of a=1&b=2 with a query object {"a":3} yields
    // a, b, a.
    if (const Json* query = find_member(params, "query"); query && query->is_object())
        for (const auto& [key, value] : query->items())
            target.query_keys.push_back(to_std(key));
    // A null body counts as none. A text body is hashed as it stands, any other JSON value as its
    // compact text, so {"a": 1} counts as the seven bytes {"a":1}.
    if (const Json* body = find_member(params, "body"); body && !body->is_null()) {
        const String text = body->is_string() ? body->get_ref<const String&>() : ct::base::json::write_compact(*body);
        // GET and HEAD refuse any body, even an empty text. The size may reach kStagedPayloadLimit
        // exactly; one byte more is refused.
        if (target.method == "GET" || target.method == "HEAD" || text.size() > kStagedPayloadLimit)
            return refused();
        target.body_sha256 = hex_sha256(std::string_view(text.data(), text.size()));
        target.body_bytes = text.size();
    }
    if (const Json* headers = find_member(params, "headers")) {
        // Object members are kept sorted by name, so the order in which the headers were given
        // does not change the digest.
        const String text = ct::base::json::write_compact(*headers);
        target.headers_digest = hex_sha256(std::string_view(text.data(), text.size()));
    }
    return target;
}

// A session that was found but no longer has a handle or a vault is reported as expired, like one
// that has ended.
Result<std::shared_ptr<ct::vault::Vault>> session_vault(const FoundSession& found) {
    if (!found.handle || !found.handle->vault)
        return coded_error("session_expired");
    return found.handle->vault;
}

}  // namespace

// Checks the shape only; whether the pair is listed and its options fit is left to
// continuation_for_tool, which the caller runs next.
Result<FrontendContinuation> read_frontend_continuation(const Json& value) {
    const auto invalid = [] { return coded_error("invalid_json"); };
    FrontendContinuation out;
    const Json* tool = nullptr;
    const Json* op = nullptr;
    const Json* options = nullptr;
    if (value.is_object()) {
        // An unknown member refuses the whole object, so a misspelt "option" is reported instead
        // of being silently dropped.
        for (const auto& [key, member] : value.items())
            if (key != "tool" && key != "op" && key != "options")
                return invalid();
        tool = find_member(value, "tool");
        op = find_member(value, "op");
        options = find_member(value, "options");
    } else if (value.is_array() && (value.size() == 2 || value.size() == 3)) {
        tool = &value[0];
        op = &value[1];
        if (value.size() == 3)
            options = &value[2];
    } else {
        return invalid();
    }
    // Options may be left out but not given as null: a pointer that is set must lead to an object,
    // so ["credential_get","get",null] is refused.
    if (!tool || !tool->is_string() || !op || !op->is_string() || (options && !options->is_object()))
        return invalid();
    out.tool = to_std(tool->get_ref<const String&>());
    out.op = to_std(op->get_ref<const String&>());
    out.options = JsonBox(options ? *options : Json::object());
    return out;
}

Result<std::string> compute_credential_binding(const ct::vault::Vault& vault, std::string_view op,
                                               const Json& params) {
    const std::string type = string_member(params, "type").value_or("");
    const std::string name = string_member(params, "name").value_or("");
    // A failed lookup is passed up unchanged. Both callers in this file replace it with a code of
    // their own, "invalid_credential" when staging and "credential_operation_failed" when running.
    CT_ASSIGN_OR_RETURN(const ct::vault::FoundCredential found, ct::vault::get_credential(vault, type, name));
    return ct::core::credential_binding_text(found.record, op, params);
}

// Builds the request in a fixed order: session, operation, credential, purpose, binding, canonical
// members, HTTP target, settings and last the staged bytes. A refusal at any step leaves nothing
// staged, as the payload is built last.
asio::awaitable<Result<OperationRequest>> continue_frontend_operation(RemoteRuntime& runtime,
                                                                      LiveSessionRegistry& sessions,
                                                                      std::string session_id, std::string op,
                                                                      Json params, bool owner_present) {
    CT_CO_ASSIGN_OR_RETURN(const FoundSession found, sessions.find_live_session(session_id));
    if (!ct::ipc::local_op_from_name(op))
        co_return coded_error("invalid_operation");
    // A name that local_op_from_name knows but that is not on the approval list gets its own code,
    // so the caller can tell a wrong name from an operation that is not approvable.
    if (!approval_operation(op))
        co_return coded_error("policy_denied_t3");
    const auto type = string_member(params, "type");
    const auto name = string_member(params, "name");
    if (!type || !name)
        co_return coded_error("invalid_credential");
    CT_CO_ASSIGN_OR_RETURN(const auto vault, session_vault(found));
    auto stored = ct::vault::get_credential(*vault, *type, *name);
    if (!stored)
        co_return coded_error("invalid_credential");
    const ct::vault::CredentialRecord& record = stored->record;
    // Must be read before the parameters are moved from below.
    const auto purpose = cleaned_purpose(params);
    if (!purpose)
        co_return coded_error("purpose_required");

    // Type, name and purpose are overwritten with the stored names and the cleaned text. The
    // staged copy is made from these same parameters, so the run later looks up and binds the
    // credential under the names used here.
    Json final_params = steering_removed(std::move(params), false);
    final_params["type"] = text(stored->type);
    final_params["name"] = text(stored->name);
    final_params["purpose"] = text(*purpose);
    // Computed while `nonce`, `exp` and `max_wait_ms` may still be present. The run recomputes it
    // from staged parameters without those three, so the binding text must not depend on them.
    auto binding = compute_credential_binding(*vault, op, final_params);
    if (!binding)
        co_return coded_error("invalid_credential");

    Json canonical = Json::object();
    canonical["credential_binding"] = text(*binding);
    if (const Json* frontend = find_member(final_params, "frontend")) {
        auto continuation = read_frontend_continuation(*frontend);
        if (!continuation)
            co_return coded_error("invalid_json");
        // The continuation must name the operation being requested: credential_totp_code with
        // "totp" is a listed pair, yet it is refused when `op` is "get".
        if (!continuation_for_tool(*continuation) || continuation->op != op)
            co_return coded_error("invalid_continuation");
        // Recorded in the form it came in, object or array, not in the parsed form.
        canonical["frontend"] = *frontend;
    }

    // The same text goes into the canonical request and the credential reference, which
    // check_request_matches_canonical later compares for equality.
    const std::string credential_text = stored->type + "/" + stored->name;
    const ct::ipc::ClientContext& client = found.handle->context;
    Json agent = Json::object();
    agent["runtime"] = text(client.client.value_or("unknown"));
    agent["repo_or_cwd"] = text(client.cwd.value_or(""));
    // These four facts are what execute_approved_operation compares with the live session before
    // it runs anything.
    agent["uid"] = found.identity.uid;
    agent["pid"] = found.identity.pid;
    agent["exe_sha256"] = text(found.identity.exe_sha256);
    agent["start_time"] = found.identity.start_time;
    canonical["v"] = 1;
    canonical["kind"] = "use";
    canonical["requester"] = text(runtime.own_device_id());
    canonical["action"] = Json{{"kind", text(op)}};
    canonical["credential"] = text(credential_text);
    canonical["agent"] = std::move(agent);
    canonical["purpose"] = text(*purpose);
    // Placeholders for members the record needs; create_steps replaces them with a random token
    // and the real expiry.
    canonical["nonce"] = "";
    canonical["exp"] = 0;

    OperationRequest request;
    // A record without a kind counts as static, the same default the run applies before it calls
    // kind_fits.
    request.credential = ct::records::Credential{
        credential_text,
        ct::records::RequestCredentialKind::parse(
            ct::vault::kind_name(record.kind.value_or(ct::vault::Kind::static_))),
        credential_text,
        record.http && record.http->proxy_only,
        Json::object()};
    if (op == "httpRequest" || op == "httpTest") {
        CT_CO_ASSIGN_OR_RETURN(const HttpTarget target, http_target(record, op, final_params));
        canonical["method"] = text(target.method);
        canonical["host"] = text(target.host);
        canonical["path"] = text(target.path);
        Json keys = Json::array();
        for (const std::string& key : target.query_keys)
            keys.push_back(text(key));
        canonical["query_keys"] = std::move(keys);
        if (target.body_sha256)
            canonical["body_sha256"] = text(*target.body_sha256);
        if (target.headers_digest)
            canonical["headers_digest"] = text(*target.headers_digest);
        // Filled from the same target as the canonical members, since creation refuses a request
        // whose method, host, path or query names differ between the two.
        request.operation = ct::records::Operation{target.method + " " + target.host + target.path,
                                                   target.method,
                                                   target.host,
                                                   target.path,
                                                   target.query_keys,
                                                   target.body_bytes,
                                                   Json::object()};
        // Reading methods are T1 and the rest T2. T1 may merge with an equal waiting request and
        // offer a wider scope; T2 may do neither.
        request.tier = target.method == "GET" || target.method == "HEAD" ? Tier::T1 : Tier::T2;
    } else {
        canonical["query_keys"] = Json::array();
        // Of the operations that reach this branch only "totp" is T1; "get", "accessToken", "aws"
        // and "gatewayOpen" are T2.
        request.tier = op == "totp" ? Tier::T1 : Tier::T2;
    }
    // A trial read whose result is dropped: it makes a request that cannot be read as a record
    // fail here, before any parameters are staged.
    if (!ct::records::from_value<ct::records::CanonicalRequest>(canonical))
        co_return coded_error("invalid_json");

    CT_CO_ASSIGN_OR_RETURN(const ct::ipc::Settings settings,
                           co_await with_remote_state(runtime, [&](StateGuard& state) {
                               return read_local_settings(runtime, state);
                           }));
    const ct::records::ScopeOption configured = scope_of_mode(settings.grant_mode);
    if (request.tier != Tier::T2)
        request.scope_choices = {configured};
    // Set for T2 as well, though T2 gets no scope choices. With a "remember" mode, a T2 request
    // ends up as per_use because create_steps falls back when the wish is not among the options.
    request.requested_scope = configured;
    request.level = request.tier == Tier::T2 ? ct::records::ApprovalLevel::strong : ct::records::ApprovalLevel::quick;

    auto staged = ct::base::json::write_canonical(steering_removed(final_params, true));
    if (!staged)
        co_return std::move(staged).error();
    // Measured after the steering members are gone. The refused text is wiped here because it can
    // hold sensitive parameters and this path returns early.
    if (staged->size() > kStagedPayloadLimit) {
        ct::base::secure_wipe(staged->data(), staged->size());
        co_return coded_error("payload_too_large");
    }
    request.binding.label = op;
    request.binding.bytes = ct::base::SecretBuffer(std::string_view(*staged));
    // The plain text is wiped only after the secret buffer has been built from it; in the other
    // order the wiped bytes would be staged.
    ct::base::secure_wipe(staged->data(), staged->size());

    request.canonical = JsonBox(std::move(canonical));
    request.agent = found.identity;
    request.agent_facts = JsonBox(Json{{"start_time", found.identity.start_time}});
    // create_steps copies this id into the canonical request, where execute_approved_operation
    // looks for it to find the session again.
    request.context = JsonBox(Json{{"session_id", text(session_id)}});
    request.owner_present = owner_present;
    if (record.http)
        request.grant_hosts = record.http->allowed_hosts;
    request.grant_methods.assign(kGrantMethods.begin(), kGrantMethods.end());
    co_return request;
}

namespace {

// The kinds an operation needs; none: any kind (a record without one counts as "static").
bool kind_fits(std::string_view op, ct::vault::Kind kind) {
    using ct::vault::Kind;
    if (op == "accessToken")
        return kind == Kind::oauth2 || kind == Kind::google_service_account || kind == Kind::github_app ||
               kind == Kind::jwt;
    if (op == "totp")
        return kind == Kind::totp;
    if (op == "aws")
        return kind == Kind::aws;
    // The remaining operations, "get" and the HTTP and gateway ones, accept any kind.
    return true;
}

// A count or start stamp as the canonical request carries it: a non-negative JSON integer.
std::optional<std::uint64_t> start_stamp(const Json* value) {
    // A null pointer gives no value, so callers refuse a missing member and an unreadable one in
    // the same way.
    return value ? ct::base::json::read_unsigned(*value) : std::nullopt;
}

Result<Json> strict_object(const ct::base::SecretBuffer& payload) {
    auto parsed = ct::base::json::parse(payload.view());
    // Repeated names are refused because the parsed object can hold only one value for each name,
    // and which one survived would decide what runs.
    if (!parsed || parsed->any_key_repeated() || !parsed->root().is_object())
        return coded_error("invalid_json");
    return parsed->release();
}

// The checks and the run under the session's permit; any refusal is reported the same way.
asio::awaitable<Result<JsonBox>> run_within_permit(const SessionOperationParts& parts, const std::string& op,
                                                   Json params, const std::string& binding) {
    const auto refused = [] { return coded_error("credential_operation_failed"); };
    const auto index = ct::ipc::local_op_from_name(op);
    const auto type = string_member(params, "type");
    const auto name = string_member(params, "name");
    // The approval list is checked again here, so this function does not rely on its caller having
    // done it.
    if (!parts.vault || !parts.dispatch || !index || !approval_operation(op) || !type || !name)
        co_return refused();
    // The binding, the kind test and the dispatch all use this one handle, so what was checked is
    // what runs. The session's own vault is used afterwards only for the audit record.
    auto bound = ct::vault::snapshot_credential(*parts.vault, *type, *name);
    if (!bound)
        co_return refused();
    auto computed = compute_credential_binding(*bound, op, params);
    // The parameters must still carry a purpose, and the recomputed binding must equal the
    // approved one exactly.
    if (!computed || *computed != binding || !cleaned_purpose(params))
        co_return refused();
    auto stored = ct::vault::get_credential(*bound, *type, *name);
    if (!stored || !kind_fits(op, stored->record.kind.value_or(ct::vault::Kind::static_)))
        co_return refused();
    // The dispatcher takes the handle by reference, so it has to live in this frame until the
    // awaited run ends. The parameters are moved last, after every check that reads them.
    auto ran = co_await parts.dispatch(*bound, *index, JsonBox(std::move(params)));
    ct::vault::AuditRecord audit = Json::object();
    audit["op"] = text(op);
    audit["session"] = parts.context.session ? Json(text(*parts.context.session)) : Json(nullptr);
    audit["client"] = ct::ipc::serialize_client_context(parts.context);
    audit["ok"] = ran.ok();
    // The record is written for failed runs too, with ok false. If it cannot be written the result
    // is withheld, even though the operation has run. Refusals before the dispatch write no
    // record.
    if (!ct::vault::append_audit_record(*parts.vault, std::move(audit)) || !ran)
        co_return refused();
    co_return std::move(*ran);
}

}  // namespace

asio::awaitable<Result<JsonBox>> run_session_operation(SessionOperationParts parts, std::string op, JsonBox params,
                                                       std::string binding) {
    if (!parts.permit)
        co_return coded_error("credential_operation_failed");
    // Operations that share this permit run one at a time. The guard is made only after the lock
    // is held and lasts until the run and its audit have finished, so the return must await the
    // inner call rather than pass it on.
    co_await parts.permit->lock();
    ct::async::AsyncLockGuard held(*parts.permit);
    co_return co_await run_within_permit(parts, op, std::move(*params), binding);
}

asio::awaitable<Result<JsonBox>> execute_approved_operation(LiveSessionRegistry& sessions, JsonBox canonical,
                                                            ExecutionBinding staged) {
    // Whatever the outcome, the staged parameters are wiped as this frame ends.
    const ExecutionBinding payload = std::move(staged);
    const Json& request = *canonical;
    const auto session_id = string_member(request, "session_id");
    if (!session_id)
        co_return coded_error("session_unavailable");
    CT_CO_ASSIGN_OR_RETURN(const FoundSession found, sessions.find_live_session(*session_id));
    const Json* agent = find_member(request, "agent");
    const auto uid = agent ? start_stamp(find_member(*agent, "uid")) : std::nullopt;
    const auto pid = agent ? start_stamp(find_member(*agent, "pid")) : std::nullopt;
    const auto exe = agent ? string_member(*agent, "exe_sha256") : std::nullopt;
    // Any missing fact counts as a mismatch, so a request without an `agent` object can never run.
    if (!uid || !pid || !exe || *uid != found.identity.uid || *pid != found.identity.pid ||
        *exe != found.identity.exe_sha256)
        co_return coded_error("agent_identity_mismatch");
    // A process id can be reused after its process ends. Equal pid and executable with another
    // start stamp means another process, and the approval does not carry over to it.
    const auto started = start_stamp(agent ? find_member(*agent, "start_time") : nullptr);
    if (!started || *started != found.identity.start_time)
        co_return coded_error("agent_identity_mismatch");
    const auto binding = string_member(request, "credential_binding");
    if (!binding)
        co_return coded_error("invalid_execution_binding");
    // Handled before the operation name check and without any run: it only confirms the binding,
    // computed as for "httpRequest", and returns a marker that the forward is authorized.
    if (payload.label == "gatewayForward") {
        CT_CO_ASSIGN_OR_RETURN(const Json params, strict_object(payload.bytes));
        CT_CO_ASSIGN_OR_RETURN(const auto vault, session_vault(found));
        const std::string type = string_member(params, "type").value_or("");
        const std::string name = string_member(params, "name").value_or("");
        auto stored = ct::vault::get_credential(*vault, type, name);
        if (!stored)
            co_return coded_error("invalid_execution_binding");
        CT_CO_ASSIGN_OR_RETURN(const std::string computed,
                               ct::core::credential_binding_text(stored->record, "httpRequest", params));
        if (computed != *binding)
            co_return coded_error("invalid_execution_binding");
        co_return JsonBox(Json{{"http_forward_authorized", true}});
    }
    if (!ct::ipc::local_op_from_name(payload.label))
        co_return coded_error("invalid_operation");
    CT_CO_ASSIGN_OR_RETURN(Json params, strict_object(payload.bytes));
    if (!found.handle->run)
        co_return coded_error("credential_operation_failed");
    // On this path the binding is passed along rather than compared here; run_session_operation
    // holds the code that recomputes it.
    co_return co_await found.handle->run(payload.label, JsonBox(std::move(params)), *binding);
}

}  // namespace ct::remote
