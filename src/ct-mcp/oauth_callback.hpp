// The loopback HTTP server that receives the authorization code of a browser login: it checks
// the provider's redirect, shows the owner a result page and hands the first valid result to
// the login. One server per login; it lives until the login shuts it down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-base/sleeper.hpp"

namespace ct::mcp {

inline constexpr std::size_t kCallbackConnections = 32;  // at once, across the listeners
inline constexpr std::size_t kCallbackHeadBytes = 16384;
inline constexpr std::chrono::milliseconds kCallbackAcceptRetry{100};

// Shortened by tests.
struct CallbackLimits {
    std::chrono::milliseconds head_timeout{10000};  // to read a request head (and write its answer)
    std::chrono::milliseconds grace{1000};          // for an answer in progress at shutdown
};

// The first valid callback: the code, or the failure message in the process language.
struct CallbackResult {
    std::optional<ct::base::SecretString> code;
    std::string failure;
};

struct CallbackSetup {
    // "localhost": 127.0.0.1 and then ::1 on the same port; "[::1]": ::1; else an IP address.
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;          // 0: a port the system picks
    std::string state;
    std::string path = "/callback";
    CallbackLimits limits;
    // Waits out a failed accept (out of descriptors and the like) before the next one; a timer
    // when null. Must outlive the server.
    const ct::base::Sleeper* accept_sleeper = nullptr;
};

class CallbackServer {
  public:
    // Binds the listeners (SO_REUSEADDR, ::1 only as IPv6 and optional) and starts serving.
    // A failed first bind is "Cannot listen on <address>:<port>: <system text>"; a failed
    // later one (::1 after 127.0.0.1) leaves that listener out.
    static ct::base::Result<std::unique_ptr<CallbackServer>> start(const boost::asio::any_io_executor& executor,
                                                                   const CallbackSetup& setup);
    // Starts the shutdown if the owner did not; the listeners close at once either way.
    ~CallbackServer();
    CallbackServer(const CallbackServer&) = delete;
    CallbackServer& operator=(const CallbackServer&) = delete;

    std::uint16_t port() const noexcept;
    std::size_t listener_count() const noexcept;

    // The first valid callback's result; nothing once the results are closed.
    boost::asio::awaitable<std::optional<CallbackResult>> next_result();
    // Later callbacks find nowhere to deliver to.
    void close_results();
    // Closes the listeners, ends idle connections, gives answers in progress the grace time,
    // and returns when every task of the server has ended.
    boost::asio::awaitable<void> shutdown();

    struct Impl;

  private:
    explicit CallbackServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// Every `"`, `&`, `'`, `<` and `>` as a decimal character reference.
std::string escape_html(std::string_view text);
// The result page the owner's browser shows.
std::string render_result_page(std::string_view title, std::string_view body);

}  // namespace ct::mcp
