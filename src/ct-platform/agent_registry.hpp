// The helper's registry of connected per-user agents, keyed by the user's SID text. One is
// created at start-up and shared by the listeners, the sessions and the remote start-up
// context. Closed connections stay until a newer one replaces them; every lookup skips them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ct::async {
class AsyncLock;  // async_lock.hpp
}

namespace ct::platform {

class AgentConnection;  // agent_link.hpp
class HelloParts;       // hello_parts.hpp

class AgentRegistry {
  public:
    AgentRegistry();
    ~AgentRegistry();
    AgentRegistry(const AgentRegistry&) = delete;
    AgentRegistry& operator=(const AgentRegistry&) = delete;

    // Stores the connection under the user key with its trust label ("signed" or
    // "unsigned") and the logind type of the session its agent was started for (empty:
    // unknown); a connection it replaces is closed with "replaced by a new agent
    // connection".
    void store(const std::string& user_key, std::shared_ptr<AgentConnection> connection, std::string trust,
               std::string session_type = {});

    // The user's connection unless it is closed.
    std::shared_ptr<AgentConnection> find_agent_connection(std::string_view user_key) const;
    bool has_agent_for(std::string_view user_key) const;

    // The label of the latest registration while any stored connection is open, else "none".
    std::string agent_trust_status() const;

    // The session type registered with the latest connection while that connection is
    // open; nothing when it is closed or the type is unknown.
    std::optional<std::string> agent_session_type() const;

    // Closes every stored connection with `message` and forgets them: their sockets belong
    // to the runtime, which must not go before them.
    void close_all(const std::string& message);

    // The user's one-permit lock, held for a whole request by everything that shows the
    // owner a dialog or uses a hardware key through the agent. Made on first use, kept.
    std::shared_ptr<async::AsyncLock> agent_ui_lock(const std::string& user_key);

    // The helper's store of Hello key parts and the PIN failure count, which every request
    // that may ask for the PIN goes through. Made over the installed data folder on first
    // use unless one was set (tests set their own).
    void set_hello_parts(std::shared_ptr<HelloParts> parts);
    std::shared_ptr<HelloParts> hello_parts();

  private:
    // Each mutex is held only for one lookup or update, never across a wait. Order when
    // nested: connections, then a connection's own locks.
    mutable std::mutex connections_mutex_;
    std::map<std::string, std::shared_ptr<AgentConnection>, std::less<>> connections_;
    std::mutex ui_locks_mutex_;
    std::map<std::string, std::shared_ptr<async::AsyncLock>, std::less<>> ui_locks_;
    std::mutex hello_mutex_;
    std::shared_ptr<HelloParts> hello_parts_;  // under hello_mutex_
    mutable std::mutex trust_mutex_;
    std::string trust_;
    std::weak_ptr<AgentConnection> latest_;  // under trust_mutex_
    std::string session_type_;               // under trust_mutex_
};

}  // namespace ct::platform
