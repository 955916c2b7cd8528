// The one request and response the gateway's handler, route and forward see, whichever HTTP
// protocol carried them: the adapters of HTTP/1.1 and HTTP/2 build the request and write the
// response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ct-base/secret.hpp"

namespace ct::proxy {

// Names lower-cased, every value in arrival order.
using GatewayHeaders = std::vector<std::pair<std::string, std::string>>;

enum class BodyReadFailure {
    too_large,  // more than the limit
    failed,     // the connection failed or the framing was broken
};

using BodyRead = std::variant<std::string, BodyReadFailure>;

// The request body, read only on demand.
class GatewayBodyReader {
  public:
    virtual ~GatewayBodyReader() = default;
    // The length the request declares, when it declares one.
    virtual std::optional<std::uint64_t> declared_length() const = 0;
    // Whether the request has a body at all (declared or chunked).
    virtual bool has_body() const = 0;
    // Reads the whole body, at most `limit` bytes.
    virtual boost::asio::awaitable<BodyRead> read(std::size_t limit) = 0;
};

struct GatewayRequest {
    std::string method;
    std::string target;
    std::string version;  // "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"
    bool http2 = false;
    std::string authority;  // HTTP/2's :authority
    GatewayHeaders headers;
    std::shared_ptr<GatewayBodyReader> body;  // never null
    // Completes once the client has gone away; empty when the protocol does not tell. The
    // handler watches it while the request is routed, so that an approval-bound request whose
    // caller left is served by its background task alone.
    std::function<boost::asio::awaitable<void>()> until_client_gone;
};

// One piece of a streamed reply body.
struct BodyFrame {
    enum class Kind { data, failure, end };
    Kind kind = Kind::end;
    base::SecretBuffer data;  // data
    std::string failure;      // failure: never sent to the client
};

// A reply body produced while the reply goes out.
class GatewayStreamBody {
  public:
    virtual ~GatewayStreamBody() = default;
    virtual boost::asio::awaitable<BodyFrame> next() = 0;
    // The next frame when it is there already (what next() would give at once); nothing when it
    // must be waited for. Lets a writer gather the frames that are ready into one write.
    virtual std::optional<BodyFrame> try_next() { return std::nullopt; }
};

struct GatewayReply;

enum class Delivery {
    written,      // the reply, or a streamed reply's head, went out to the client
    not_written,  // the client could not be written to
};

// Told once what became of a reply; `unsent` is the reply itself, whole, when it was not
// written and could be kept (the callee may take it), else null.
using DeliveryHook = std::function<void(Delivery, GatewayReply* unsent)>;

struct GatewayReply {
    std::uint16_t status = 200;
    GatewayHeaders headers;
    std::string body;                           // the whole body, unless `stream`
    std::shared_ptr<GatewayStreamBody> stream;  // streamed: its length is left open
    // The protocol adapter reports through it once it knows; a reply dropped unreported counts
    // as not written.
    DeliveryHook on_delivery;
};

// A hook that runs at most once and, when every copy is dropped unreported, once as
// not written.
DeliveryHook reported_once(DeliveryHook hook);

// Calls the reply's hook, if any, and clears it; a reply not written is handed to it.
void report_delivery(GatewayReply& reply, Delivery delivery);

}  // namespace ct::proxy
