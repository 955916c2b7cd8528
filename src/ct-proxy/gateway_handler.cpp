#include "ct-proxy/gateway_handler.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// What cut a request's route off, and the cancellation that does it. Used on the request's
// executor (the connection's strand) only; the revocation waker, called on any thread, posts
// there.
class RequestRace : public std::enable_shared_from_this<RequestRace> {
  public:
    enum class Cut { none, revoked, time_limit, client_gone };

    RequestRace() = default;
    RequestRace(const RequestRace&) = delete;
    RequestRace& operator=(const RequestRace&) = delete;

    asio::cancellation_slot route_slot() { return route_.slot(); }
    Cut cut_so_far() const { return cut_; }

    // The first of the three to come marks the request and cancels the route; nothing once
    // the race is settled.
    void cut(Cut why) {
        if (settled_ || cut_ != Cut::none)
            return;
        cut_ = why;
        route_.emit(asio::cancellation_type::terminal);
    }

    // A cancellation of the request itself (its connection's end) reaches the route unmarked.
    void pass_on(asio::cancellation_type type) {
        if (!settled_)
            route_.emit(type);
    }

    void watch_revocation(const std::shared_ptr<Gateway>& gateway, std::uint64_t epoch,
                          const asio::any_io_executor& executor) {
        gateway_ = gateway;
        epoch_ = epoch;
        const std::weak_ptr<RequestRace> weak = weak_from_this();
        waiter_ = gateway->epoch_changes().on_change([weak, executor] {
            if (auto self = weak.lock())
                asio::post(executor, [self] { self->revocation_seen(); });
        });
        // Registered before the first look, so no revocation between the two is lost.
        revocation_seen();
    }

    void watch_client(const asio::any_io_executor& executor, asio::awaitable<void> gone) {
        client_running_ = true;
        asio::co_spawn(executor, std::move(gone),
                       asio::bind_cancellation_slot(client_.slot(), [self = shared_from_this()](std::exception_ptr e) {
                           self->client_running_ = false;
                           if (!e)
                               self->cut(Cut::client_gone);
                       }));
    }

    // Ends the race: later wake-ups change nothing, the watchers are let go (the client's
    // watch is cancelled, not waited for). Gives what cut the route off, if anything did.
    Cut settle() {
        if (!settled_) {
            settled_ = true;
            if (gateway_)
                gateway_->epoch_changes().forget(waiter_);
            if (client_running_)
                client_.emit(asio::cancellation_type::terminal);
        }
        return cut_;
    }

  private:
    void revocation_seen() {
        if (gateway_ && token_revoked_since(*gateway_, epoch_))
            cut(Cut::revoked);
    }

    asio::cancellation_signal route_;
    asio::cancellation_signal client_;
    std::shared_ptr<Gateway> gateway_;
    std::uint64_t epoch_ = 0;
    std::uint64_t waiter_ = 0;
    bool client_running_ = false;
    bool settled_ = false;
    Cut cut_ = Cut::none;
};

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
    // The route runs while three things may cut it off: a revocation, the time limit and the
    // client's departure. Each of them marks the request and cancels the route; the route's own
    // end leaves the watchers behind without waiting for them, so an answer goes out as soon as
    // it is there.
    const auto race = std::make_shared<RequestRace>();
    asio::cancellation_slot parent = (co_await asio::this_coro::cancellation_state).slot();
    struct EndRace {
        const std::shared_ptr<RequestRace>& race;
        asio::cancellation_slot& parent;
        ~EndRace() {
            race->settle();
            if (parent.is_connected())
                parent.clear();
        }
    } end_race{race, parent};
    if (parent.is_connected())
        parent.assign([race](asio::cancellation_type type) { race->pass_on(type); });
    race->watch_revocation(gateway, epoch, executor);
    asio::steady_timer limit(executor);
    limit.expires_after(gateway->settings().request_limit);
    limit.async_wait([race](const boost::system::error_code& expired) {
        if (!expired)
            race->cut(RequestRace::Cut::time_limit);
    });
    if (request.until_client_gone)
        race->watch_client(executor, request.until_client_gone());
    std::optional<GatewayOutcome> routed;
    std::exception_ptr routed_thrown;
    // A revocation seen before the route begins leaves nothing to start.
    if (race->cut_so_far() == RequestRace::Cut::none) {
        try {
            routed = co_await asio::co_spawn(executor, route_gateway_request(input),
                                             asio::bind_cancellation_slot(race->route_slot(), asio::use_awaitable));
        } catch (...) {
            routed_thrown = std::current_exception();
        }
    }
    const RequestRace::Cut cut = race->settle();
    if (parent.is_connected())
        parent.clear();
    limit.cancel();
    if (cut == RequestRace::Cut::none && routed_thrown)
        std::rethrow_exception(routed_thrown);

    GatewayError error;
    // Revocation wins, also when the route's answer came at the same moment.
    if (cut == RequestRace::Cut::revoked || token_revoked_since(*gateway, epoch)) {
        error = revoked_error();
    } else if (cut == RequestRace::Cut::time_limit) {
        error = {"timeout", 504, i18n::pick_text("网关请求超时", "Gateway request timed out")};
    } else if (cut == RequestRace::Cut::client_gone) {
        // Nobody reads this reply; the audit record says the client left.
        error = client_gone_error();
    } else {
        GatewayOutcome& outcome = *routed;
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
