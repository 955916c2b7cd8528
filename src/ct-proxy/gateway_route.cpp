/*
 * Takes a gateway request from its token entry to a reply. The credential is read first, then the
 * host is checked against its allowed list, the URL is built and the body is read within its
 * limit. Without an approval context the request is forwarded at once. With one, its visible parts
 * become a GatewayApprovalRequest, which is looked up in the gateway's recovery list; a match is
 * answered from its entry, and otherwise a new entry and a detached approval task are made. That
 * task shares the entry, a reply channel and an abort handle with the route, and may outlive it.
 */
#include "ct-proxy/gateway_route.hpp"

#include <array>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-net/url.hpp"
#include "ct-protocols/template_timeout.hpp"
#include "ct-proxy/allowed_hosts.hpp"
#include "ct-proxy/gateway_approval_replies.hpp"
#include "ct-proxy/gateway_approval_task.hpp"
#include "ct-proxy/gateway_recovery.hpp"
#include "ct-records/approval_id.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/text.hpp"

namespace ct::proxy {

namespace asio = boost::asio;

GatewayError body_too_large_error() {
    return {"body", 413, i18n::pick_text("请求体过大", "Request body too large")};
}

namespace {

// Tested before the host becomes part of a URL: a colon, slash, "@" or upper-case letter refuses
// it, so a port such as in "api.example.com:8443" does not get through.
bool plain_host(std::string_view host) {
    if (host.empty())
        return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

GatewayError host_error(std::string_view segment, const std::vector<std::string>& allowed) {
    // Cut at the first colon, so "api.example.com:8443" is shown as "api.example.com". Without a
    // colon, find gives npos and the whole segment is shown.
    const std::string_view shown = segment.substr(0, segment.find(':'));
    return {"host", 403,
            i18n::pick_text(vault::fill("域名 {} 不在该凭证允许的范围内（{}）", {shown, joined(allowed, "、")}),
                            vault::fill("Host {} is not allowed for this credential ({})", {shown, joined(allowed, ", ")}))};
}

// Headers named here stay out of the approval request and so out of the fingerprint: a retry may
// differ in them and still match. The names are compared exactly, so they have to come in lower
// case.
bool is_approval_skipped_header(std::string_view name) {
    static constexpr std::array<std::string_view, 13> kSkipped = {
        "authorization", "proxy-authorization", "cookie", "x-api-key", "api-key", "x-goog-api-key", "te",
        "host",          "upgrade",             "trailer", "connection", "content-length", "transfer-encoding"};
    for (std::string_view skipped : kSkipped)
        if (name == skipped)
            return true;
    return is_private_request_header(name);
}

// The first header of that name wins. The pointer refers into `headers` and is valid only while
// they are unchanged.
const std::string* first_route_header(const GatewayHeaders& headers, std::string_view name) {
    for (const auto& header : headers)
        if (header.first == name)
            return &header.second;
    return nullptr;
}

// The client time-out hint: the hints table's for the credential's template when it has
// one, else the target host's.
std::optional<std::uint64_t> client_timeout_hint(const std::optional<std::string>& template_id, std::string_view host) {
    if (template_id) {
        base::json::Json only_id = base::json::Json::object();
        only_id["id"] = *template_id;
        // A failed lookup and a template without a hint both fall through to the host's hint.
        if (auto hint = protocols::template_timeout_for(only_id); hint.ok() && *hint)
            return **hint;
    }
    return protocols::template_hint_for_host(host);
}

// Step 8 from the approval request on: answered from the recovery list, or a new entry whose
// approval task gives the first reply.
asio::awaitable<GatewayOutcome> route_approval_bound(RouteInput& in, GatewayApprovalContext& context,
                                                     GatewayApprovalRequest& approval,
                                                     const std::optional<std::uint64_t>& hint, ForwardRequest& forward) {
    Gateway& gateway = *in.gateway;
    std::optional<std::string> retry_id;
    if (const std::string* value = first_route_header(in.request->headers, "x-corsanth-approval-id")) {
        // Refused before anything is looked up, as the value is put into error replies further
        // down.
        if (!is_visible_header_value(*value))
            co_return GatewayError{"approval_id", 400, "Invalid approval_id header"};
        retry_id = *value;
    }
    // Built from a copy, because the approval itself is moved into the task below.
    auto fingerprint = std::make_unique<RequestFingerprint>(approval);
    const std::int64_t now_s = base::unix_now_secs(gateway_clock(gateway));
    RecoveryList& list = *gateway.recovery();
    std::shared_ptr<RecoveryEntry> entry;
    {
        // Held from the search to the insertion, so two equal requests arriving together cannot
        // both miss and create two entries. Nothing in this block suspends the coroutine, which
        // keeps the mutex on one thread.
        std::lock_guard lock(list.mutex);
        // Pruned before the lookup, so an expired entry is no longer found: its id gives 404 and
        // an equal request starts anew.
        prune_expired(list.entries, now_s);
        // With an id, each path in this branch returns: a retry that names an approval never
        // creates a new one.
        if (retry_id) {
            if (!ct::records::is_approval_id(*retry_id))
                co_return approval_error_with_retry(400, "corsanth_invalid_approval_id", "Invalid approval_id");
            const auto found = std::find_if(list.entries.begin(), list.entries.end(),
                                            [&](const auto& e) { return e->approval_id() == *retry_id; });
            if (found == list.entries.end())
                co_return approval_error_with_retry(404, "corsanth_approval_unknown",
                                                    "No retained response for this approval in this gateway session",
                                                    *retry_id);
            RecoveryEntry& known = **found;
            // Knowing the id is not enough: the token epoch and the whole request must be those of
            // the entry, or the retained reply would go to a different request.
            if (known.epoch() != in.epoch || !known.fingerprint_matches(*fingerprint))
                co_return approval_error_with_retry(
                    409, "corsanth_approval_mismatch",
                    "Retry must use the same credential, method, URL, headers and exact body", *retry_id);
            switch (known.state()) {
            case RecoveryState::awaiting:
                co_return pending_entry_reply(known);
            case RecoveryState::retained:
                // The state was read under a lock since released, so another caller may have
                // claimed the entry by now. Then claim gives nothing and the retry is told that
                // the response was consumed.
                if (auto held = known.claim())
                    co_return replay_retained(std::move(*held));
                break;
            case RecoveryState::claimed:
                break;
            }
            co_return approval_error_with_retry(409, "corsanth_approval_already_consumed",
                                                "This response was already claimed; the request will not execute again",
                                                *retry_id);
        }
        // Without an id, an equal request joins the entry that is awaiting or retained. Claimed
        // entries are passed over, so sending the same request again after delivery asks for a new
        // approval.
        for (const auto& known : list.entries) {
            if (known->epoch() != in.epoch || !known->fingerprint_matches(*fingerprint))
                continue;
            const RecoveryState state = known->state();
            if (state == RecoveryState::awaiting)
                co_return pending_entry_reply(*known);
            if (state == RecoveryState::retained)
                if (auto held = known->claim())
                    co_return replay_retained(std::move(*held));
        }
        // Only a claimed entry may make room. With 16 entries of which one is claimed, that one
        // goes and the new one takes its place; if all are awaiting or retained, the request is
        // refused, so no outstanding reply is lost. A retry that names the evicted id then gets
        // 404 instead of 409.
        if (list.entries.size() >= kRecoveryEntries) {
            const auto claimed = std::find_if(list.entries.begin(), list.entries.end(),
                                              [](const auto& e) { return e->state() == RecoveryState::claimed; });
            if (claimed == list.entries.end())
                co_return approval_error_with_retry(429, "corsanth_gateway_busy", "The approval recovery cache is full");
            list.entries.erase(claimed);
        }
        // A request at second 1000 gives an entry that prune_expired removes from second 1600 on.
        entry = std::make_shared<RecoveryEntry>(in.epoch, std::move(fingerprint), now_s + kRecoveryLifetimeSeconds);
        list.entries.push_back(entry);
    }

    const auto executor = co_await asio::this_coro::executor;
    start_expiry_timer(entry, in.gateway, entry->expires_at(), executor);
    auto channel = std::make_shared<ReplyChannel>();
    auto abort = std::make_shared<TaskAbort>();
    // Installed before the task is spawned, so that cancel_entry can stop it from its first step.
    entry->set_task(abort);
    // The task owns all it needs: approval, context and forward are moved out of the caller's
    // variables and must not be read here afterwards.
    auto task = std::make_shared<ApprovalTaskInput>(ApprovalTaskInput{entry, in.gateway, std::move(approval),
                                                                      std::move(context), hint, in.epoch, channel,
                                                                      abort, std::move(forward)});
    // Detached and on its own strand, so the task goes on when this route's coroutine is
    // destroyed.
    asio::co_spawn(asio::make_strand(runtime_executor(executor)), run_approval_task(std::move(task)), asio::detached);

    // A route that is cut off (client gone, time limit, revocation) leaves the reply to the task.
    struct Abandon {
        ReplyChannel& channel;
        // Runs on each way out, also after a reply was received. The shared pointer is declared
        // earlier and so destroyed later, which keeps the reference valid here.
        ~Abandon() { channel.abandon(); }
    } abandon{*channel};
    std::optional<GatewayReply> reply = co_await channel->receive();
    if (!reply)
        co_return revoked_error();
    reply->on_delivery = ReplyChannel::delivery_hook(channel);
    co_return std::move(*reply);
}

}  // namespace

asio::awaitable<GatewayOutcome> route_gateway_request(RouteInput& in) {
    Gateway& gateway = *in.gateway;
    GatewayRequest& request = *in.request;
    const auto read = [&] { return vault::get_credential(*gateway.vault(), in.entry.type, in.entry.name); };
    auto found = co_await async::run_blocking_step(gateway.settings().blocking, async::LaneWork::read, read);
    // Two layers of failure: an empty optional means the step gave no result and is answered as a
    // revocation, while an error inside it is a vault failure with status 500.
    if (!found)
        co_return revoked_error();
    if (!found->ok())
        co_return GatewayError{"vault", 500, found->error().message};
    vault::FoundCredential credential = std::move(**found);
    if (!credential.record.http)
        co_return GatewayError{"no_proxy", 403,
                               i18n::pick_text("该凭证没有配置代理调用", "This credential has no proxy configuration")};
    // Refers into credential.record, which is moved into the ForwardRequest later; not to be used
    // after that.
    const std::vector<std::string>& allowed = credential.record.http->allowed_hosts;
    if (!plain_host(in.host) || !host_allowed(in.host, allowed))
        co_return host_error(in.host, allowed);

    std::string url_text = "https://" + in.host + "/" + in.rest;
    if (in.query)
        url_text += "?" + *in.query;
    std::optional<net::Url> url = net::parse_url(url_text);
    if (!url)
        co_return GatewayError{"url", 400, "Invalid URL"};

    std::optional<GatewayApprovalContext> context = gateway.approval_context();
    // A context without an approvals object counts as none, so the request is forwarded directly.
    if (context && !context->approvals)
        context.reset();
    const bool approval_bound = context.has_value();
    std::string body;
    // For an approval the body is read even with GET or HEAD, since a body there has to be
    // detected and refused below.
    if (approval_bound || (request.method != "GET" && request.method != "HEAD")) {
        const auto declared = request.body->declared_length();
        // A declared length over the limit is refused without reading. The limit is passed to read
        // as well, for bodies that declare none.
        if (declared && *declared > kGatewayMaxRequestBytes)
            co_return body_too_large_error();
        BodyRead got = co_await request.body->read(kGatewayMaxRequestBytes);
        if (auto* failed = std::get_if<BodyReadFailure>(&got)) {
            if (*failed == BodyReadFailure::too_large)
                co_return body_too_large_error();
            co_return GatewayError{"body", 400, i18n::pick_text("请求体读取失败", "Failed to read the request body")};
        }
        body = std::move(std::get<std::string>(got));
    }
    if (!approval_bound) {
        ForwardRequest forward{request.headers, credential.type,  credential.name,   std::move(credential.record),
                               std::move(*url),  request.method,  std::move(body),   in.gateway,
                               std::move(in.permit), in.epoch};
        co_return co_await forward_upstream(forward);
    }

    if ((request.method == "GET" || request.method == "HEAD") && !body.empty())
        co_return GatewayError{"approval_body", 400, "Approval requests cannot use a GET or HEAD body"};
    // A body of 2 MiB passes the 20 MiB read limit above and is refused here.
    if (body.size() > kApprovalMaxRequestBytes)
        co_return GatewayError{"approval_body", 413, "Approval requests are limited to 1 MiB"};
    GatewayApprovalRequest approval;
    for (const auto& [name, value] : request.headers) {
        // Skipped headers are left out before the duplicate test, so they may repeat without an
        // error.
        if (is_approval_skipped_header(name) || !is_visible_header_value(value))
            continue;
        // The approval holds one value for each name; a failed emplace means a repeated header,
        // which is refused rather than silently dropped from what the owner approves.
        if (!approval.headers.emplace(name, value).second)
            co_return GatewayError{"approval_headers", 400, "Approval requests cannot use duplicate headers"};
    }
    approval.type = credential.type;
    approval.name = credential.name;
    approval.method = request.method;
    approval.url = url_text;
    approval.purpose = in.entry.purpose;
    // Copied, because the forward request below takes the original.
    approval.body = body;
    // Has to come before the next statement, which moves credential.record away.
    const auto hint = client_timeout_hint(credential.record.template_id, in.host);
    ForwardRequest forward{request.headers, credential.type,  credential.name,   std::move(credential.record),
                           std::move(*url),  request.method,  std::move(body),   in.gateway,
                           std::move(in.permit), in.epoch};
    co_return co_await route_approval_bound(in, *context, approval, hint, forward);
}

}  // namespace ct::proxy
