// The helper's end of the agent link: JSON lines in both directions, a reply optionally
// followed by `len` raw payload bytes, requests numbered per connection and answered by
// number. Every failure reaches the caller as one text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/agent_registry.hpp"

namespace ct::platform {

using AgentSocket = boost::asio::local::stream_protocol::socket;

inline constexpr std::size_t kAgentLineLimit = 65536;     // a line without its LF; a request with it
inline constexpr std::size_t kAgentPayloadLimit = 8192;   // `len` of a reply
inline constexpr std::size_t kAgentRawInputLimit = 131072;
inline constexpr auto kAgentRequestTimeout = std::chrono::seconds(130);
inline constexpr auto kAgentWait = std::chrono::seconds(5);
inline constexpr auto kAgentWaitPoll = std::chrono::milliseconds(100);

// What a request yields: the reply object and, when the reply announced one, its payload
// (wiped when the reply goes).
struct AgentReply {
    ct::base::json::JsonBox reply;
    std::optional<ct::base::SecretBuffer> payload;
};

class AgentConnection : public std::enable_shared_from_this<AgentConnection> {
  public:
    // Takes the connected socket, splits it into a read half (the reply reader's, started
    // here on the socket's executor) and a write half (the requests', one at a time).
    static std::shared_ptr<AgentConnection> start(AgentSocket socket);
    ~AgentConnection();
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;

    bool closed() const noexcept;

    // close_agent_connection: marks the connection closed, ends the reply reader, drops the
    // write half unless a request is writing, and fails every pending request with
    // `message`.
    void close(const std::string& message);

    // send_agent_request: gives the request the next number of this connection as `id`,
    // writes it (and `raw_input`, which must stay alive until this completes) and waits for
    // the reply with that number within `timeout`.
    boost::asio::awaitable<ct::base::Result<AgentReply>> send(ct::base::json::JsonBox request,
                                                             std::chrono::steady_clock::duration timeout,
                                                             std::span<const std::uint8_t> raw_input = {});

    struct Impl;

  private:
    AgentConnection();
    std::unique_ptr<Impl> impl_;
};

// After an accepted hello: starts the connection and stores it in the registry with its
// trust label and the logind type of the session the agent was started for.
std::shared_ptr<AgentConnection> register_agent_connection(AgentRegistry& registry, const std::string& user_key,
                                                           AgentSocket socket, std::string trust,
                                                           std::string session_type = {});

// The first line on the agent pipe, read one byte at a time so that nothing after its LF is
// consumed, parsed as JSON. Errors: "agent hello too large" (over 65,536 bytes), an
// unexpected end of file, a read error, the JSON error. The caller bounds the time.
boost::asio::awaitable<ct::base::Result<ct::base::json::JsonBox>> read_agent_hello(AgentSocket& socket);

// "The per-user agent is not running; UI and hardware authentication are unavailable" in
// the process language.
std::string agent_not_running_text();

// The user's open connection; looks again every 100 ms for 5 s, then fails with
// agent_not_running_text().
boost::asio::awaitable<ct::base::Result<std::shared_ptr<AgentConnection>>> wait_for_agent(AgentRegistry& registry,
                                                                                         std::string user_key);

// wait_for_agent, then send.
boost::asio::awaitable<ct::base::Result<AgentReply>> agent_request(AgentRegistry& registry, std::string user_key,
                                                                   ct::base::json::JsonBox request,
                                                                   std::chrono::steady_clock::duration timeout);

// "blocking agent request on a runtime thread": a thread of `runtime` would wait for work
// that only the runtime's threads can do.
inline constexpr const char* kBlockingOnRuntimeText = "blocking agent request on a runtime thread";
bool runs_in_runtime_thread(const boost::asio::any_io_executor& runtime);
void spawn_on_runtime(const boost::asio::any_io_executor& runtime, boost::asio::awaitable<void> task);

// Synchronous code (the vault's hardware-key calls) drives one agent exchange on the
// runtime while its own thread waits. Refused, without running `task`, on a thread of the
// runtime itself. `T` is a Result.
template <typename T>
T run_agent_request_blocking(const boost::asio::any_io_executor& runtime, boost::asio::awaitable<T> task) {
    if (runs_in_runtime_thread(runtime))
        return ct::base::Error::other(kBlockingOnRuntimeText);
    std::promise<T> done;
    auto result = done.get_future();
    spawn_on_runtime(runtime, [](std::promise<T>& done, boost::asio::awaitable<T> task) -> boost::asio::awaitable<void> {
        try {
            done.set_value(co_await std::move(task));
        } catch (const std::exception& e) {
            done.set_value(ct::base::Error::other(e.what()));
        }
    }(done, std::move(task)));
    return result.get();
}

}  // namespace ct::platform
