// The gateway's HTTP/1.1 serving, the one file that includes Beast's HTTP parts.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-proxy/gateway_handler.hpp"
#include "ct-proxy/gateway_listener.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class H1BodyReader final : public GatewayBodyReader {
  public:
    H1BodyReader(beast::tcp_stream& stream, beast::flat_buffer& buffer, http::request_parser<http::empty_body>& parser)
        : stream_(stream), buffer_(buffer), head_(parser) {
        has_body_ = !parser.is_done();
        if (auto length = parser.content_length())
            declared_ = *length;
        expects_continue_ = beast::iequals(parser.get()[http::field::expect], "100-continue");
        settled_ = !has_body_;
    }

    // Whether the socket may be watched for the client's end: no body, or the read is over.
    bool settled() const {
        std::lock_guard lock(mutex_);
        return settled_;
    }
    ChangeNotifier& settled_changes() { return settled_changes_; }

    std::optional<std::uint64_t> declared_length() const override { return declared_; }
    bool has_body() const override { return has_body_; }
    bool consumed() const { return consumed_; }

    asio::awaitable<BodyRead> read(std::size_t limit) override {
        struct Settle {
            H1BodyReader& reader;
            ~Settle() {
                {
                    std::lock_guard lock(reader.mutex_);
                    reader.settled_ = true;
                }
                reader.settled_changes_.notify();
            }
        } settle{*this};
        if (!has_body_) {
            consumed_ = true;
            co_return std::string();
        }
        if (expects_continue_) {
            http::response<http::empty_body> interim{http::status::continue_, head_.get().version()};
            auto [error, n] = co_await http::async_write(stream_, interim, kTuple);
            if (error)
                co_return BodyReadFailure::failed;
        }
        http::request_parser<http::string_body> parser(std::move(head_));
        parser.body_limit(limit);
        auto [error, n] = co_await http::async_read(stream_, buffer_, parser, kTuple);
        if (error == http::error::body_limit)
            co_return BodyReadFailure::too_large;
        if (error)
            co_return BodyReadFailure::failed;
        consumed_ = true;
        co_return std::move(parser.get().body());
    }

  private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::empty_body>& head_;
    std::optional<std::uint64_t> declared_;
    bool has_body_ = false;
    bool expects_continue_ = false;
    bool consumed_ = false;
    mutable std::mutex mutex_;
    bool settled_ = false;
    ChangeNotifier settled_changes_;
};

// Completes once the client has closed its end or the connection failed. Bytes the client
// sent meanwhile (a pipelined request) are left alone and the watch then only waits.
asio::awaitable<void> until_client_gone(asio::ip::tcp::socket& socket) {
    while (true) {
        co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
        char byte = 0;
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            co_return;
        if (n > 0) {
            asio::steady_timer never(socket.get_executor(), asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
        }
    }
}

template <typename Response>
void set_headers(Response& out, const GatewayReply& response) {
    for (const auto& [name, value] : response.headers)
        out.insert(name, value);
}

// The most reply bytes gathered before they are written.
constexpr std::size_t kGatherBytes = 256 * 1024;

// The serialized head of a chunked reply.
std::string serialized_head(http::response_serializer<http::empty_body>& serializer) {
    std::string head;
    serializer.split(true);
    boost::system::error_code error;
    while (!error && !serializer.is_header_done()) {
        serializer.next(error, [&](boost::system::error_code&, const auto& buffers) {
            for (const auto buffer : beast::buffers_range_ref(buffers))
                head.append(static_cast<const char*>(buffer.data()), buffer.size());
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    return head;
}

// Bytes of a chunked reply not yet written: text (the head, chunk framing) and the body pieces
// between, in order. The pieces stay in their wiping buffers until the write is done.
class ChunkedOutput {
  public:
    explicit ChunkedOutput(std::string head) { text(std::move(head)); }

    void add_chunk(base::SecretBuffer data) {
        char size[24];
        const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        text(std::string(size, static_cast<std::size_t>(n)));
        bytes_ += data.size();
        parts_.push_back(Part{{}, std::move(data)});
        text("\r\n");
    }
    void add_last_chunk() { text("0\r\n\r\n"); }

    std::size_t size() const { return bytes_; }

    // Writes what is held; false on a failed write.
    asio::awaitable<bool> send(beast::tcp_stream& stream) {
        if (parts_.empty())
            co_return true;
        std::vector<asio::const_buffer> buffers;
        buffers.reserve(parts_.size());
        for (const Part& part : parts_)
            buffers.push_back(part.data.empty() ? asio::buffer(part.text)
                                                : asio::const_buffer(part.data.data(), part.data.size()));
        auto [error, n] = co_await asio::async_write(stream, buffers, kTuple);
        parts_.clear();
        bytes_ = 0;
        co_return !error;
    }

  private:
    struct Part {
        std::string text;
        base::SecretBuffer data;
    };
    void text(std::string bytes) {
        bytes_ += bytes.size();
        parts_.push_back(Part{std::move(bytes), {}});
    }
    std::vector<Part> parts_;
    std::size_t bytes_ = 0;
};

// Writes the reply; false when the connection cannot go on (an error, or a body that broke off).
asio::awaitable<bool> write_response(beast::tcp_stream& stream, GatewayReply& response, unsigned version,
                                     bool keep_alive, bool head_only) {
    if (!response.stream) {
        http::response<http::string_body> out;
        out.result(response.status);
        out.version(version);
        set_headers(out, response);
        out.body() = std::move(response.body);
        out.keep_alive(keep_alive);
        out.prepare_payload();
        auto [error, n] = co_await http::async_write(stream, out, kTuple);
        co_return !error;
    }
    http::response<http::empty_body> out;
    out.result(response.status);
    out.version(version);
    set_headers(out, response);
    out.keep_alive(keep_alive && !head_only);
    if (!head_only)
        out.chunked(true);
    http::response_serializer<http::empty_body> serializer(out);
    if (head_only) {
        auto [error, n] = co_await http::async_write_header(stream, serializer, kTuple);
        (void)error;
        co_return false;
    }
    // The head and every frame that is ready at once leave in one write; the writer sends what
    // it holds before it waits, so nothing is held back while the upstream is silent.
    ChunkedOutput output(serialized_head(serializer));
    while (true) {
        std::optional<BodyFrame> ready = response.stream->try_next();
        if (!ready) {
            if (!co_await output.send(stream))
                co_return false;
            // A client that goes away while the upstream is silent ends the reply (and with it
            // the upstream read and the request's permit) at once.
            auto next = response.stream->next();
            auto gone = until_client_gone(stream.socket());
            auto first = co_await (std::move(next) || std::move(gone));
            if (first.index() == 1)
                co_return false;
            ready = std::move(std::get<0>(first));
        }
        BodyFrame& frame = *ready;
        if (frame.kind == BodyFrame::Kind::failure) {
            // What went before is sent; then the connection closes without the last chunk, so
            // the client sees a broken reply.
            co_await output.send(stream);
            co_return false;
        }
        if (frame.kind == BodyFrame::Kind::end) {
            output.add_last_chunk();
            co_return co_await output.send(stream);
        }
        if (frame.data.empty())
            continue;
        output.add_chunk(std::move(frame.data));
        if (output.size() >= kGatherBytes) {
            const bool sent = co_await output.send(stream);
            if (!sent)
                co_return false;
        }
    }
}

}  // namespace

asio::awaitable<void> serve_gateway_h1(asio::ip::tcp::socket socket, std::string initial,
                                       std::shared_ptr<Gateway> gateway,
                                       std::chrono::steady_clock::time_point first_head_deadline) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    {
        auto space = buffer.prepare(initial.size());
        std::memcpy(space.data(), initial.data(), initial.size());
        buffer.commit(initial.size());
    }
    for (bool first = true;; first = false) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kHeadLimit);
        parser.body_limit(boost::none);
        if (first)
            stream.expires_at(first_head_deadline);
        else
            stream.expires_after(gateway->settings().head_limit);
        auto [error, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
        stream.expires_never();
        if (error)
            co_return;
        const auto& head = parser.get();
        GatewayRequest request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        request.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto& field : head)
            request.headers.emplace_back(base::ascii_lower(field.name_string()), std::string(field.value()));
        auto body = std::make_shared<H1BodyReader>(stream, buffer, parser);
        request.body = body;
        // The socket is watched only once the body is read: until then its bytes are the body's.
        request.until_client_gone = [body, &socket = stream.socket()]() -> asio::awaitable<void> {
            std::function<bool()> settled = [body] { return body->settled(); };
            co_await wait_until(body->settled_changes(), std::move(settled));
            co_await until_client_gone(socket);
        };
        const bool wants_keep_alive = head.keep_alive();
        const unsigned version = head.version();
        const bool head_only = request.method == "HEAD";

        GatewayReply response = co_await handle_gateway_request(gateway, request, gateway->port());
        // A body left unread would be parsed as the next request: such a reply ends the connection.
        const bool keep_alive = wants_keep_alive && (!body->has_body() || body->consumed());
        const bool more = co_await write_response(stream, response, version, keep_alive, head_only);
        if (!more || !keep_alive) {
            boost::system::error_code ignored;
            stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

}  // namespace ct::proxy
