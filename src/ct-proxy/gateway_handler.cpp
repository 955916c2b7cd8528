#include "ct-proxy/gateway_handler.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-i18n/language.hpp"
#include "ct-proxy/gateway_route.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
using base::json::Json;

bool is_gateway_host(std::uint16_t port, std::string_view host) {
    // Compared in pieces: GCC 12 at -O3 reports a false -Wrestrict for `"" + string`.
    const std::string port_text = std::to_string(port);
    for (const std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
        if (host.size() == name.size() + 1 + port_text.size() && host.starts_with(name) && host[name.size()] == ':' &&
            host.ends_with(port_text))
            return true;
    }
    return false;
}

GatewayReply gateway_error_reply(std::uint16_t status, std::string_view message) {
    GatewayReply response;
    response.status = status;
    response.headers.emplace_back("content-type", "application/json; charset=utf-8");
    response.body = gateway_error_body(message);
    return response;
}

namespace {

constexpr std::size_t kAuditTargetChars = 300;

const std::string* first_header(const GatewayHeaders& headers, std::string_view name) {
    for (const auto& header : headers)
        if (header.first == name)
            return &header.second;
    return nullptr;
}

// The first `limit` characters of a UTF-8 text; bytes that do not start a character count
// with the character they continue.
std::string first_chars(std::string_view text, std::size_t limit) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == limit)
                return std::string(text.substr(0, i));
            ++chars;
        }
    }
    return std::string(text);
}

asio::awaitable<void> never_completes() {
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
}

struct TargetParts {
    std::string host;
    std::string rest;
    std::optional<std::string> query;
};

TargetParts split_target(std::string_view target) {
    TargetParts parts;
    std::string_view path = target;
    if (const auto mark = target.find('?'); mark != std::string_view::npos) {
        path = target.substr(0, mark);
        parts.query = std::string(target.substr(mark + 1));
    }
    const auto start = path.find_first_not_of('/');
    if (start == std::string_view::npos)
        return parts;
    path.remove_prefix(start);
    const auto slash = path.find('/');
    parts.host = std::string(path.substr(0, slash));
    if (slash != std::string_view::npos)
        parts.rest = std::string(path.substr(slash + 1));
    return parts;
}

struct Auditor {
    std::shared_ptr<Gateway> gateway;
    std::string version;
    std::string target;
    asio::any_io_executor executor;

    void record(bool ok, std::uint16_t status, std::optional<std::string_view> reason, const TokenEntry* entry) const {
        Json record = Json::object();
        record["ok"] = ok;
        record["status"] = status;
        record["http_version"] = version;
        if (reason)
            record["reason"] = std::string(*reason);
        record["target"] = target;
        if (entry) {
            record["type"] = entry->type;
            record["name"] = entry->name;
            if (entry->purpose)
                record["purpose"] = *entry->purpose;
            gateway->audit(std::move(record));
            return;
        }
        // Whoever holds no token cannot flush the owner's records out of the log.
        gateway->audit_refusal(executor, std::move(record));
    }

    GatewayReply refuse(const GatewayError& error, const TokenEntry* entry) const {
        record(false, error.status, error.code, entry);
        return gateway_error_reply(error.status, error.message);
    }
};

constexpr std::uint16_t kClientGoneStatus = 499;

GatewayError client_gone_error() { return {"client_gone", kClientGoneStatus, "The client closed the connection"}; }

// Runs its hook at most once, and at least once: unreported when the last copy goes.
class OnceHook {
  public:
    explicit OnceHook(DeliveryHook hook) : hook_(std::move(hook)) {}
    ~OnceHook() { call(Delivery::not_written, nullptr); }
    OnceHook(const OnceHook&) = delete;
    OnceHook& operator=(const OnceHook&) = delete;

    void call(Delivery delivery, GatewayReply* unsent) {
        if (DeliveryHook hook = std::exchange(hook_, nullptr))
            hook(delivery, unsent);
    }

  private:
    DeliveryHook hook_;
};

}  // namespace

DeliveryHook reported_once(DeliveryHook hook) {
    auto once = std::make_shared<OnceHook>(std::move(hook));
    return [once](Delivery delivery, GatewayReply* unsent) { once->call(delivery, unsent); };
}

void report_delivery(GatewayReply& reply, Delivery delivery) {
    if (DeliveryHook hook = std::exchange(reply.on_delivery, nullptr))
        hook(delivery, delivery == Delivery::not_written ? &reply : nullptr);
}

asio::awaitable<GatewayReply> handle_gateway_request(const std::shared_ptr<Gateway>& gateway,
                                                        GatewayRequest& request, std::uint16_t port) {
    TargetParts parts = split_target(request.target);
    // Named first: GCC 12 destroys the temporaries of a co_await inside an initialiser twice.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const Auditor audit{gateway, request.version,
                        first_chars(request.method + " " + parts.host + "/" + parts.rest, kAuditTargetChars),
                        executor};

    std::string host;
    if (const std::string* value = first_header(request.headers, "host"); value && is_visible_header_value(*value))
        host = *value;
    else if (request.http2)
        host = request.authority;
    bool host_ok = is_gateway_host(port, host);
    if (request.http2)
        host_ok = host_ok && !request.authority.empty() && is_gateway_host(port, base::ascii_lower(request.authority));
    if (!host_ok)
        co_return audit.refuse({"host_header", 421, "Misdirected request"}, nullptr);

    const std::string* site = first_header(request.headers, "sec-fetch-site");
    if (first_header(request.headers, "origin") || (site && is_visible_header_value(*site) && *site != "none"))
        co_return audit.refuse({"browser", 403,
                                i18n::pick_text("网关不接受浏览器发起的请求",
                                                "The gateway does not accept requests from browsers")},
                               nullptr);

    const std::optional<std::string> token = extract_gateway_token(request.headers);
    auto resolved = token ? resolve_gateway_token(*gateway, *token) : std::nullopt;
    if (!resolved)
        co_return audit.refuse(
            {"token", 401,
             i18n::pick_text("缺少或无效的网关令牌（请把 Corsanth 网关令牌作为 API key 发送）",
                             "Missing or invalid gateway token (send the Corsanth gateway token as the API key)")},
            nullptr);
    const TokenEntry entry = resolved->first;
    const std::uint64_t epoch = resolved->second;

    if (parts.host.empty())
        co_return audit.refuse({"token", 401, "Missing upstream host"}, &entry);

    auto permit = gateway->in_flight().try_acquire();
    if (!permit)
        co_return audit.refuse(
            {"busy", 429, i18n::pick_text("网关请求过多，请稍后再试", "Too many gateway requests; retry later")}, &entry);

    RouteInput input{entry,           &request,           std::move(parts.host), std::move(parts.rest),
                     std::move(parts.query), gateway, std::move(*permit), epoch};
    asio::steady_timer limit(executor);
    limit.expires_after(gateway->settings().request_limit);
    auto gone = request.until_client_gone ? request.until_client_gone() : never_completes();
    // One group for the four, not a chain of pairs: the route's answer then waits for one
    // round of cancellations, made at once, instead of three made one after another.
    auto race = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, wait_for_revocation(*gateway, epoch), asio::deferred),
        asio::co_spawn(executor, route_gateway_request(input), asio::deferred), limit.async_wait(asio::deferred),
        asio::co_spawn(executor, std::move(gone), asio::deferred));
    auto [order, revoked_thrown, routed_thrown, outcome, expired_error, gone_thrown] =
        co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = order[0];
    const std::array<std::exception_ptr, 4> thrown = {revoked_thrown, routed_thrown, nullptr, gone_thrown};
    if (thrown[first])
        std::rethrow_exception(thrown[first]);
    if (first == 2 && expired_error)
        throw boost::system::system_error(expired_error);

    GatewayError error;
    // Revocation wins, also when the route's answer came at the same moment.
    if (first == 0 || token_revoked_since(*gateway, epoch)) {
        error = revoked_error();
    } else if (first == 2) {
        error = {"timeout", 504, i18n::pick_text("网关请求超时", "Gateway request timed out")};
    } else if (first == 3) {
        // Nobody reads this reply; the audit record says the client left.
        error = client_gone_error();
    } else {
        if (auto* response = std::get_if<GatewayReply>(&outcome)) {
            // Audited once the adapter knows whether the reply went out: one that could not
            // be written is recorded as the client's departure.
            response->on_delivery = reported_once(
                [audit, entry, status = response->status, next = std::move(response->on_delivery)](
                    Delivery how, GatewayReply* unsent) {
                    if (how == Delivery::written) {
                        audit.record(status < 400, status, std::nullopt, &entry);
                    } else {
                        const GatewayError gone = client_gone_error();
                        audit.record(false, gone.status, gone.code, &entry);
                    }
                    if (next)
                        next(how, unsent);
                });
            co_return std::move(*response);
        }
        error = std::move(std::get<GatewayError>(outcome));
    }
    co_return audit.refuse(error, &entry);
}

}  // namespace ct::proxy
