#include "ct-proxy/gateway.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace ct::proxy {

Gateway::Gateway(std::shared_ptr<vault::Vault> vault, GatewayAuditHook audit,
                 std::optional<base::SidBytes> owner_sid)
    : vault_(std::move(vault)), audit_(std::move(audit)), owner_sid_(std::move(owner_sid)) {}

Gateway::~Gateway() { shutdown_gateway(*this); }

GatewayHooks Gateway::hooks() const {
    std::lock_guard lock(hooks_mutex_);
    return hooks_;
}

void Gateway::replace_hooks(GatewayHooks hooks) {
    GatewayHooks previous;
    {
        std::lock_guard lock(hooks_mutex_);
        previous = std::exchange(hooks_, std::move(hooks));
    }
    // `previous` is released here, outside the lock: its release may run arbitrary code.
}

void Gateway::audit(base::json::Json record) const {
    if (audit_)
        audit_(std::move(record));
}

std::shared_ptr<Gateway> new_gateway(std::shared_ptr<vault::Vault> vault, GatewayAuditHook audit,
                                     std::optional<base::SidBytes> owner_sid) {
    return std::make_shared<Gateway>(std::move(vault), std::move(audit), std::move(owner_sid));
}

void revoke_gateway_tokens(Gateway&) {
    // No gateway token is minted before a gateway can be opened, so there is none to forget.
}

void shutdown_gateway(Gateway& gateway) {
    gateway.closed_.store(true);
    revoke_gateway_tokens(gateway);
}

boost::asio::awaitable<void> wait_for_gateway_listener(const Gateway&) {
    // The listener starts with the first opened gateway, which nothing opens yet.
    co_return;
}

bool is_gateway_host_bound(const Gateway&, std::string_view, std::string_view, std::string_view) {
    // No gateway can be opened yet, so no credential's host is bound to one.
    return false;
}

}  // namespace ct::proxy
