// Outbound HTTPS for the helper and ct-mcp: one request per connection, nothing pooled, the
// built-in root authorities only, no redirects, a time limit per request and a bounded body.
// Failures never carry the URL: callers name the host themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/secret.hpp"
#include "ct-base/trust_store.hpp"
#include "ct-net/transfer_share.hpp"

namespace ct::net {

// A request header as the caller gives it; values may hold credentials and are only borrowed.
using HeaderField = std::pair<std::string_view, std::string_view>;

struct HttpsRequest {
    std::string_view method = "GET";  // GET, POST, PUT, PATCH, DELETE, HEAD or any other token
    std::string_view url;             // absolute https URL in the form serialize_url gives
    std::span<const HeaderField> headers;           // sent in this order, after Host
    std::optional<std::span<const std::uint8_t>> body;  // sent as is when given
    // What keeps `body`'s bytes alive. Given, the transfer holds it until its handles are
    // gone and sends the bytes in place; without it a streamed transfer copies the body.
    std::shared_ptr<const void> body_owner;
};

struct ResponseHeader {
    std::string name;   // as the server wrote it
    std::string value;  // without surrounding white space
};

enum class FetchFailure {
    timed_out,    // the time limit ran out before the response head arrived
    no_response,  // no response head: resolution, connection, TLS, or a request header refused
    read_failed,  // the head arrived, the body did not (the time limit included)
    too_large,    // the body went over the limit
    cancelled,    // the awaiting operation was cancelled
};

struct FetchError {
    FetchFailure kind = FetchFailure::no_response;
    std::string description;  // libcurl's fixed text for the result, or "invalid header value"; never the URL
};

struct BufferedResponse {
    std::uint16_t status = 0;
    std::vector<ResponseHeader> headers;  // the final head, in received order
    ct::base::SecretBuffer body;          // whole, at most the body limit
};

using FetchOutcome = std::variant<BufferedResponse, FetchError>;

namespace detail {
class BodySource;
}

// The next piece of a streamed body: bytes (never empty), the end of the body (an empty
// buffer), or the failure that ended it.
using ChunkOutcome = std::variant<ct::base::SecretBuffer, FetchError>;

// A response whose head has arrived and whose body is read piece by piece. While the consumer
// does not read, at most the client's queue of pieces waits here and the transfer pauses, so a
// slow consumer holds the sender back instead of filling memory. Dropping the stream, or
// cancelling a read, ends the transfer at once.
class ResponseStream {
  public:
    ResponseStream(std::uint16_t status, std::vector<ResponseHeader> headers,
                   std::shared_ptr<detail::BodySource> source);
    // A transfer that had ended before its head was handed over: the whole body, and how it
    // ended (an empty buffer, or the failure).
    ResponseStream(std::uint16_t status, std::vector<ResponseHeader> headers,
                   std::shared_ptr<detail::BodySource> source, std::vector<ct::base::SecretBuffer> body,
                   ChunkOutcome end);
    ResponseStream(ResponseStream&&) noexcept = default;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    std::uint16_t status() const noexcept { return status_; }
    const std::vector<ResponseHeader>& headers() const noexcept { return headers_; }

    // The next piece, in order; after the end or a failure every read gives the same again.
    boost::asio::awaitable<ChunkOutcome> next();

    // Whether the whole body came with the head: every read is then answered at once.
    bool complete() const noexcept { return end_.has_value(); }

    // What next() gives when it needs no wait (always, once complete()); none otherwise.
    std::optional<ChunkOutcome> try_next();

    // The most pieces that ever waited in the queue (at most the client's queue size).
    std::size_t peak_queued() const;

  private:
    std::uint16_t status_ = 0;
    std::vector<ResponseHeader> headers_;
    std::shared_ptr<detail::BodySource> source_;
    std::vector<ct::base::SecretBuffer> body_;  // complete(): the pieces not read yet, from body_at_
    std::size_t body_at_ = 0;
    std::optional<ChunkOutcome> end_;
};

using StreamOutcome = std::variant<ResponseStream, FetchError>;

#ifdef CT_TEST_HOOKS
// Test builds only: the requests for host:port go to 127.0.0.1:target_port instead, with the
// Host header, SNI and certificate check still for `host`.
struct ConnectTo {
    std::string host;
    std::uint16_t port = 443;
    std::uint16_t target_port = 0;
};
#endif

struct HttpsClientSettings {
    std::chrono::milliseconds time_limit{15000};  // the whole exchange, connecting to last byte
    // Connecting (TCP and TLS) alone; none: only the whole exchange's limit applies.
    std::optional<std::chrono::milliseconds> connect_limit;
    std::size_t body_limit = 1024 * 1024;  // buffered fetches only
    std::size_t stream_queue = 4;          // pieces a streamed body may hold back, at least 1
    // The most bytes a waiting piece gathers. Each piece costs its reader a hand-over between
    // threads: a reader that forwards a large body does better with fewer, larger pieces.
    std::size_t stream_piece = 64 * 1024;
    // The roots, parsed once; none: the built-in roots (or, in test builds, the anchors
    // below), parsed once per process.
    std::shared_ptr<const base::crypto::TrustStore> trust;
    // TLS sessions and name lookups shared with the other transfers of the same share; none:
    // nothing shared. Every transfer still opens a connection of its own.
    std::shared_ptr<TransferShare> share;
#ifdef CT_TEST_HOOKS
    std::optional<std::string> trust_anchors_pem;  // replaces the built-in roots
    std::vector<ConnectTo> connect_to;
#endif
};

class HttpsClient {
  public:
    explicit HttpsClient(HttpsClientSettings settings) : settings_(std::move(settings)) {}

    const HttpsClientSettings& settings() const noexcept { return settings_; }

    // Sends the request and reads the whole body (up to the body limit). Any status is a
    // response. The request and its views must stay valid until the call returns. Cancelling
    // the awaiting operation stops the transfer at once.
    boost::asio::awaitable<FetchOutcome> fetch(const HttpsRequest& request) const;

    // Sends the request and returns once the response head has arrived; the body is then read
    // from the stream (without a size limit: the queue bounds what is held). The time limit
    // still covers the whole exchange, so the consumer must keep reading. The request need
    // not outlive this call: its body is copied, or held through `body_owner`.
    boost::asio::awaitable<StreamOutcome> stream(const HttpsRequest& request) const;

  private:
    HttpsClientSettings settings_;
};

// Loads and sets up libcurl and its TLS library now rather than on the first request (which
// does it itself). False: libcurl cannot be loaded or set up, and no request can be made.
bool global_init_https();

// HTTP token characters only, not empty.
bool is_header_name(std::string_view name) noexcept;
// No CR, LF or NUL: libcurl would write a line break out as a header line of its own.
bool is_header_value(std::string_view value) noexcept;

}  // namespace ct::net
