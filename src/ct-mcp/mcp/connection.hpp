// One MCP connection on the server side: the start of the connection (an `initialize`, or a
// first request that names its revision in `_meta`), then every later request in a coroutine
// of its own, the revision rules applied around the handler, and client cancellations
// delivered to the request they name.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ct-base/json_box.hpp"
#include "ct-base/result.hpp"
#include "ct-mcp/mcp/jsonrpc.hpp"
#include "ct-mcp/mcp/transport.hpp"

namespace ct::mcp::layer {

inline constexpr std::string_view kNotInitialized = "connection not initialized";
inline constexpr std::string_view kClosedBeforeInitialization = "connection closed before initialization";
inline constexpr std::string_view kInvalidInitializeParams =
    "invalid initialize params: protocolVersion must be a string";
inline constexpr std::string_view kTransportClosed = "MCP connection is closed";

// Requests of one connection running at once; a request past it waits, and with it the
// reading of every line behind it, until one has been answered.
inline constexpr std::size_t kRequestsInFlight = 32;

// What the connection's start settled.
struct ConnectionInfo {
    std::optional<JsonBox> peer_info;           // the first initialize's params, answered revision in
    std::optional<std::string> agreed_revision;  // the revision answered to the first initialize
    bool began_with_meta = false;
};

// A request's cancellation by the client: a flag, and a wait that completes once it is set.
class Cancellation {
  public:
    explicit Cancellation(const boost::asio::any_io_executor& executor);
    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    // Completes when the request is cancelled (at once when it already is).
    boost::asio::awaitable<void> wait();

  private:
    std::atomic<bool> cancelled_{false};
    boost::asio::steady_timer timer_;
};

// The way back to the client for notifications.
class Peer {
  public:
    explicit Peer(std::weak_ptr<LineTransport> transport) : transport_(std::move(transport)) {}
    // Completes when the message is handed to the writer; fails once the transport is closed.
    boost::asio::awaitable<ct::base::Status> notify(const std::string& method, const JsonBox& params) const;

  private:
    std::weak_ptr<LineTransport> transport_;
};

struct RequestContext {
    JsonBox id;
    std::string method;
    JsonBox params;                                // an object
    std::optional<JsonBox> meta;                   // params._meta when it is an object
    std::optional<std::string> effective_revision;
    bool legacy = false;                           // legacy handling applies (decides `ping`)
    std::shared_ptr<const ConnectionInfo> connection;
    std::shared_ptr<Cancellation> cancellation;
    std::shared_ptr<Peer> peer;
    std::optional<JsonBox> progress_token;         // number or string, as sent
};

// What a handler answers a request with.
struct Answer {
    enum class Kind { result, input_required, error };
    Kind kind = Kind::result;
    JsonBox value;  // result and input_required
    RpcError error;

    static Answer result(JsonBox value) { return Answer{Kind::result, std::move(value), {}}; }
    static Answer input_required(JsonBox value) { return Answer{Kind::input_required, std::move(value), {}}; }
    static Answer failure(RpcError error) { return Answer{Kind::error, JsonBox(), std::move(error)}; }
};

class Handler {
  public:
    virtual ~Handler() = default;
    // Every request, `initialize` included, after the revision rules let it through.
    virtual boost::asio::awaitable<Answer> handle(const RequestContext& request) = 0;
    // Every `notifications/cancelled` of the started connection, whether or not the request it
    // names is still in flight; started on its own, so it may wait.
    virtual boost::asio::awaitable<void> cancelled(JsonBox params) = 0;
};

// The final message for an answer under the request's effective revision: the error code and
// input-required adjustments, the result members of newer revisions.
Json answer_message(const RequestContext& request, Answer answer);

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // Made with std::make_shared: the requests it starts keep it alive.
    Connection(std::shared_ptr<LineTransport> transport, std::shared_ptr<Handler> handler);

    // Serves messages in order until a request starts the connection; fails with "connection
    // closed before initialization" when the stream ends first.
    boost::asio::awaitable<ct::base::Status> start();
    // After start: serves until the stream ends, fails or the transport is closed. At the end
    // of the stream it returns once the requests still running are answered and every answer
    // is written (the transport's close ends that wait).
    boost::asio::awaitable<ct::base::Status> serve();

    const std::shared_ptr<const ConnectionInfo>& info() const { return info_; }

    // Whether serve() holds off reading the client's input right now (requests in flight at
    // the limit, or answers the client has not read over the transport's bound). Readable
    // from any thread.
    bool holding_input() const { return holding_.load(); }

  private:
    // The next message worth serving: lines too long and refused messages are answered here;
    // nothing when the stream ends.
    boost::asio::awaitable<std::optional<Incoming>> next_message(ct::base::SecretBuffer& line);
    RequestContext context_for(const Incoming& in);
    // The answer under the revision rules; `initialize` also settles the connection.
    boost::asio::awaitable<Json> answer(const RequestContext& request);
    boost::asio::awaitable<void> run_request(std::shared_ptr<Connection> self, std::shared_ptr<const RequestContext> request);
    // The answer to a request that came before the connection started: false when it did
    // not start it.
    boost::asio::awaitable<bool> answer_before_start(const Incoming& in);
    void deliver_cancellation(const boost::asio::any_io_executor& executor, const JsonBox& params);
    // A request of serve() has ended: its cancellation is forgotten and its slot is free.
    void finish_request(const RequestContext& request);

    std::shared_ptr<LineTransport> transport_;
    std::shared_ptr<Handler> handler_;
    std::shared_ptr<Peer> peer_;
    std::shared_ptr<const ConnectionInfo> info_;
    // Completes once a request slot is free and the client reads its answers.
    boost::asio::awaitable<void> until_input_may_be_read(bool request);

    bool started_ = false;
    std::shared_ptr<std::map<std::string, std::shared_ptr<Cancellation>>> in_flight_;
    std::size_t running_ = 0;                  // requests started by serve() and not yet answered
    std::optional<boost::asio::steady_timer> slot_freed_;  // cancelled as each request ends
    std::atomic<bool> holding_{false};
};

}  // namespace ct::mcp::layer
