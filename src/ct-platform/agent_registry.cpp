#include "ct-platform/agent_registry.hpp"

#include "ct-platform/agent_link.hpp"
#include "ct-async/async_lock.hpp"
#include "ct-platform/hello_parts.hpp"

namespace ct::platform {

AgentRegistry::AgentRegistry() = default;
AgentRegistry::~AgentRegistry() = default;

void AgentRegistry::store(const std::string& user_key, std::shared_ptr<AgentConnection> connection,
                          std::string trust, std::string session_type) {
    {
        std::lock_guard lock(trust_mutex_);
        trust_ = std::move(trust);
        latest_ = connection;
        session_type_ = std::move(session_type);
    }
    std::lock_guard lock(connections_mutex_);
    auto& slot = connections_[user_key];
    std::shared_ptr<AgentConnection> replaced = std::exchange(slot, std::move(connection));
    if (replaced)
        replaced->close("replaced by a new agent connection");
}

std::shared_ptr<AgentConnection> AgentRegistry::find_agent_connection(std::string_view user_key) const {
    std::lock_guard lock(connections_mutex_);
    const auto it = connections_.find(user_key);
    if (it == connections_.end() || !it->second || it->second->closed())
        return nullptr;
    return it->second;
}

bool AgentRegistry::has_agent_for(std::string_view user_key) const { return find_agent_connection(user_key) != nullptr; }

std::string AgentRegistry::agent_trust_status() const {
    bool any_open = false;
    {
        std::lock_guard lock(connections_mutex_);
        for (const auto& [key, connection] : connections_)
            any_open = any_open || (connection && !connection->closed());
    }
    if (!any_open)
        return "none";
    std::lock_guard lock(trust_mutex_);
    return trust_.empty() ? std::string("none") : trust_;
}

std::optional<std::string> AgentRegistry::agent_session_type() const {
    std::shared_ptr<AgentConnection> latest;
    std::string type;
    {
        std::lock_guard lock(trust_mutex_);
        latest = latest_.lock();
        type = session_type_;
    }
    if (!latest || latest->closed() || type.empty())
        return std::nullopt;
    return type;
}

void AgentRegistry::close_all(const std::string& message) {
    std::map<std::string, std::shared_ptr<AgentConnection>, std::less<>> taken;
    {
        std::lock_guard lock(connections_mutex_);
        taken.swap(connections_);
    }
    for (auto& [key, connection] : taken)
        if (connection)
            connection->close(message);
}

std::shared_ptr<async::AsyncLock> AgentRegistry::agent_ui_lock(const std::string& user_key) {
    std::lock_guard lock(ui_locks_mutex_);
    auto& slot = ui_locks_[user_key];
    if (!slot)
        slot = std::make_shared<async::AsyncLock>();
    return slot;
}

void AgentRegistry::set_hello_parts(std::shared_ptr<HelloParts> parts) {
    std::lock_guard lock(hello_mutex_);
    hello_parts_ = std::move(parts);
}

std::shared_ptr<HelloParts> AgentRegistry::hello_parts() {
    std::lock_guard lock(hello_mutex_);
    if (!hello_parts_)
        hello_parts_ = HelloParts::installed();
    return hello_parts_;
}

}  // namespace ct::platform
