#include "ct-proxy/gateway.hpp"

#include <array>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/random.hpp"
#include "ct-protocols/env.hpp"
#include "ct-proxy/allowed_hosts.hpp"
#include "ct-proxy/gateway_listener.hpp"
#include "ct-proxy/gateway_recovery.hpp"
#include "ct-proxy/proxy_ca.hpp"
#include "ct-proxy/upstream_sharing.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-i18n/language.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
using base::json::Json;

std::uint64_t ChangeNotifier::on_change(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_waiter_++;
    waiters_.emplace(id, std::move(wake));
    return id;
}

void ChangeNotifier::forget(std::uint64_t waiter) {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    if (auto it = waiters_.find(waiter); it != waiters_.end()) {
        dropped = std::move(it->second);
        waiters_.erase(it);
    }
}

void ChangeNotifier::notify() {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, wake] : waiters_)
            wakes.push_back(wake);
    }
    for (auto& wake : wakes)
        wake();
}

asio::awaitable<void> wait_until(ChangeNotifier& notifier, std::function<bool()> done) {
    // The waker may run on any thread; a concurrent channel is safe to send on from there.
    using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto channel = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
    struct Forget {
        ChangeNotifier& notifier;
        std::uint64_t waiter;
        ~Forget() { notifier.forget(waiter); }
    } forget{notifier, notifier.on_change([channel] { channel->try_send(boost::system::error_code{}); })};
    // Registered before the first test, so no change between the test and the wait is lost.
    while (!done())
        co_await channel->async_receive(asio::use_awaitable);
}

Gateway::Gateway(std::shared_ptr<vault::Vault> vault, GatewayAuditHook audit,
                 std::optional<base::SidBytes> owner_sid, GatewaySettings settings)
    : vault_(std::move(vault)),
      audit_(std::move(audit)),
      refusals_(platform::RefusalAudit::create("target", settings.refusals_per_second)),
      owner_sid_(std::move(owner_sid)),
      settings_(std::move(settings)),
      upstream_sharing_(settings_.env ? std::make_unique<UpstreamSharing>(settings_.env->client) : nullptr),
      recovery_(std::make_shared<RecoveryList>()),
      in_flight_(async::ConnectionSemaphore::create(kGatewayRequestsInFlight)),
      connections_(async::ConnectionSemaphore::create(kGatewayConnections)),
      awaiting_heads_(AwaitingHeads::create(kGatewayAwaitingHeads)) {}

// The accept loop holds the gateway while it runs, so a gateway released by its last holder
// has no listener left to stop.
Gateway::~Gateway() { shutdown_gateway(*this); }

std::optional<GatewayApprovalContext> Gateway::approval_context() const {
    std::lock_guard lock(context_mutex_);
    return context_;
}

void Gateway::with_approval_context(std::optional<GatewayApprovalContext> context) {
    std::optional<GatewayApprovalContext> previous;
    {
        std::lock_guard lock(context_mutex_);
        previous = std::exchange(context_, std::move(context));
    }
    // `previous` is released here, outside the lock: its release may run arbitrary code.
}

bool Gateway::has_approvals() const {
    std::lock_guard lock(context_mutex_);
    return context_ && context_->approvals != nullptr;
}

void Gateway::audit(Json record) const {
    if (audit_)
        audit_(std::move(record));
}

void Gateway::audit_refusal(const asio::any_io_executor& executor, Json record) const {
    if (audit_)
        refusals_->refused(executor, std::move(record), audit_);
}

std::uint16_t Gateway::port() const {
    std::lock_guard lock(port_mutex_);
    return port_;
}

void Gateway::set_port(std::uint16_t port) {
    std::lock_guard lock(port_mutex_);
    port_ = port;
}

std::uint64_t Gateway::epoch() const {
    std::shared_lock lock(epoch_mutex_);
    return epoch_;
}

std::shared_ptr<Gateway> new_gateway(std::shared_ptr<vault::Vault> vault, GatewayAuditHook audit,
                                     std::optional<base::SidBytes> owner_sid, GatewaySettings settings) {
    return std::make_shared<Gateway>(std::move(vault), std::move(audit), std::move(owner_sid), std::move(settings));
}

namespace {

constexpr std::string_view kClosedText = "gateway is closed";

}  // namespace

asio::any_io_executor runtime_executor(const asio::any_io_executor& executor) {
    using Strand = asio::strand<asio::io_context::executor_type>;
    if (const auto* strand = executor.target<Strand>())
        return strand->get_inner_executor();
    return executor;
}

// Steps of an open under the token table's lock: the token of the credential, minted when it
// has none, and the base URL.
base::Result<std::pair<std::string, std::string>> bind_gateway_token(Gateway& g, const std::string& type,
                                                                     const std::string& name,
                                                                     const std::optional<std::string>& purpose) {
    std::lock_guard lock(g.tokens_mutex_);
    if (g.closed())
        return base::Error::other(std::string(kClosedText));
    std::string token;
    for (const auto& [known, entry] : g.tokens_) {
        if (entry.type == type && entry.name == name) {
            token = known;
            break;
        }
    }
    if (token.empty()) {
        std::array<std::uint8_t, 32> bytes{};
        base::Status filled = base::ok_status();
#ifdef CT_TEST_HOOKS
        if (g.random_source)
            filled = g.random_source(bytes);
        else
#endif
            filled = base::fill_random(bytes);
        if (!filled.ok())
            return base::Error::other("OS RNG must be available to mint a gateway token");
        token = "ct_" + base::base64url_encode(bytes);
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
        g.tokens_.emplace(token, TokenEntry{type, name, purpose});
    }
    // Read under the table's lock, as every open does.
    const std::uint16_t port = g.port();
    return std::pair{std::move(token), "http://127.0.0.1:" + std::to_string(port)};
}

asio::awaitable<base::Result<std::pair<std::string, std::string>>> open_gateway(
    const std::shared_ptr<Gateway>& gateway, const std::string& type, const std::string& name,
    const std::optional<std::string>& purpose) {
    using Answer = base::Result<std::pair<std::string, std::string>>;
    Gateway& g = *gateway;
    if (g.closed()) {
        Answer closed = base::Error::other(std::string(kClosedText));
        co_return closed;
    }
    if (!std::atomic_load(&g.listener_)) {
        co_await g.listener_lock_.lock();
        async::AsyncLockGuard held(g.listener_lock_);
        if (!std::atomic_load(&g.listener_)) {
            const auto executor = runtime_executor(co_await asio::this_coro::executor);
            auto started = start_gateway_listener(gateway, executor);
            if (!started.ok()) {
                Answer failed = std::move(started).error();
                co_return failed;
            }
            std::atomic_store(&g.listener_, std::move(*started));
        }
    }
    Answer answer = bind_gateway_token(g, type, name, purpose);
    co_return answer;
}

std::optional<std::pair<TokenEntry, std::uint64_t>> resolve_gateway_token(const Gateway& gateway,
                                                                          std::string_view token) {
    std::lock_guard lock(gateway.tokens_mutex_);
    auto it = gateway.tokens_.find(std::string(token));
    if (it == gateway.tokens_.end())
        return std::nullopt;
    // The epoch is read while the table is held, so a revocation either removed the token or
    // moves past this epoch.
    return std::pair{it->second, gateway.epoch()};
}

bool token_revoked_since(const Gateway& gateway, std::uint64_t epoch) { return gateway.epoch() != epoch; }

asio::awaitable<void> wait_for_revocation(Gateway& gateway, std::uint64_t epoch) {
    Gateway* g = &gateway;
    std::function<bool()> moved = [g, epoch] { return g->epoch() != epoch; };
    co_await wait_until(gateway.epoch_changes(), std::move(moved));
}

void revoke_gateway_tokens(Gateway& gateway) {
    {
        std::lock_guard lock(gateway.tokens_mutex_);
        gateway.tokens_.clear();
        std::unique_lock epoch_lock(gateway.epoch_mutex_);
        ++gateway.epoch_;
    }
    gateway.epoch_changes_.notify();
    // Every approval id issued so far becomes unknown; the entries' tasks end.
    for (const auto& entry : take_recovery_entries(*gateway.recovery_))
        cancel_entry(*entry);
}

void shutdown_gateway(Gateway& gateway) {
    gateway.closed_.store(true);
    revoke_gateway_tokens(gateway);
    gateway.shutdown_signal_.store(true);
    gateway.shutdown_changes_.notify();
}

asio::awaitable<void> wait_for_gateway_listener(const Gateway& gateway) {
    auto cell = std::atomic_load(&gateway.listener_);
    if (!cell)
        co_return;
    std::function<bool()> ended = [cell] { return cell->ended.load(); };
    co_await wait_until(cell->ended_changes, std::move(ended));
}

boost::asio::awaitable<bool> is_gateway_host_bound(const Gateway& gateway, std::string_view type,
                                                   std::string_view name, std::string_view host) {
    if (gateway.closed() || !is_valid_proxy_host(host))
        co_return false;
    bool bound = false;
    {
        std::lock_guard lock(gateway.tokens_mutex_);
        for (const auto& [token, entry] : gateway.tokens_)
            bound = bound || (entry.type == type && entry.name == name);
    }
    if (!bound || !gateway.vault())
        co_return false;
    // The read decrypts the whole vault: it runs on the gateway's blocking step, never on the
    // session's I/O thread.
    const auto read = [&] { return vault::get_credential(*gateway.vault(), type, name); };
    const auto found = co_await async::run_blocking_step(gateway.settings().blocking, async::LaneWork::read, read);
    if (!found || !found->ok() || !(*found)->record.http)
        co_return false;
    co_return host_allowed(host, (*found)->record.http->allowed_hosts);
}

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> extract_gateway_token(std::span<const std::pair<std::string, std::string>> headers) {
    for (std::string_view wanted : {"authorization", "x-api-key", "api-key", "x-goog-api-key"}) {
        const std::pair<std::string, std::string>* first = nullptr;
        for (const auto& header : headers) {
            if (header.first == wanted) {
                first = &header;
                break;
            }
        }
        if (!first || !is_visible_header_value(first->second))
            continue;
        std::string_view value = trim(first->second);
        if (value.starts_with("Bearer ") || value.starts_with("bearer "))
            value.remove_prefix(7);
        if (value.starts_with("ct_"))
            return std::string(value);
    }
    return std::nullopt;
}

bool is_visible_header_value(std::string_view value) {
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    return true;
}

std::string gateway_error_body(std::string_view message) {
    base::json::OrderedJson error = base::json::OrderedJson::object();
    error["message"] = std::string(message);
    error["type"] = "corsanth_gateway_error";
    base::json::OrderedJson body = base::json::OrderedJson::object();
    body["error"] = std::move(error);
    const base::json::String text = base::json::write_compact(body);
    return std::string(text.data(), text.size());
}

GatewayError revoked_error() {
    return {"revoked", 401, i18n::pick_text("网关令牌已撤销", "The gateway token has been revoked")};
}

}  // namespace ct::proxy
