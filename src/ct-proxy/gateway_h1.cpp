// The gateway's HTTP/1.1 serving, the one file that includes Beast's HTTP parts.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-proxy/gateway_handler.hpp"
#include "ct-proxy/gateway_listener.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;
using ct::async::use_tuple;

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
            auto [error, n] = co_await http::async_write(stream_, interim, use_tuple);
            if (error)
                co_return BodyReadFailure::failed;
        }
        http::request_parser<http::string_body> parser(std::move(head_));
        parser.body_limit(limit);
        auto [error, n] = co_await http::async_read(stream_, buffer_, parser, use_tuple);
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

// Completes once the connection was reset or failed. A client that only shut its sending
// side (legal once its request is sent) still reads the reply, so end of stream is not
// departure. It cannot be told from a client that closed altogether except by writing to it:
// with `may_probe` (an HTTP/1.1 request whose reply has not begun) the watch then writes an
// interim 100 response, which every HTTP/1.1 client must accept and may ignore, and a closed
// client answers it with a reset. Without it, a closed client is found when the reply is
// written. Bytes the client sent meanwhile (a pipelined request) are left alone and the watch
// then only waits for an error.
//
// A watch cancelled after its wait had already ended (its wake-up still on the way) touches the
// socket no more: its request may have been answered meanwhile, and a probe must never follow
// a reply.
asio::awaitable<void> until_client_gone(asio::ip::tcp::socket& socket, bool may_probe) {
    const int fd = socket.native_handle();
    while (true) {
        co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::use_awaitable);
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            co_return;
        if (n < 0)
            continue;
        if (n == 0 && may_probe) {
            static constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
            const ssize_t sent = ::send(fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A failed write is departure; a part of the probe would spoil the reply after it.
            if ((sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                (sent >= 0 && static_cast<std::size_t>(sent) != kProbe.size()))
                co_return;
        }
        // Readable for good now: wait for a reset, which the reactor reports as an error (one
        // that came before the wait is seen by the poll).
        pollfd state{fd, 0, 0};
        if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)) != 0)
            co_return;
        co_await socket.async_wait(asio::ip::tcp::socket::wait_error, asio::use_awaitable);
        co_return;
    }
}

// The watch of one request, from the moment its body has been read. Its inputs are its own:
// it may still be finishing its cancellation after the request has gone.
asio::awaitable<void> until_request_client_gone(std::shared_ptr<H1BodyReader> body, asio::ip::tcp::socket& socket,
                                                bool may_probe) {
    H1BodyReader* reader = body.get();
    std::function<bool()> settled = [reader] { return reader->settled(); };
    co_await wait_until(body->settled_changes(), std::move(settled));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return;
    co_await until_client_gone(socket, may_probe);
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
        auto [error, n] = co_await asio::async_write(stream, buffers, use_tuple);
        if (error)
            co_return false;  // the pieces stay, for take_back
        parts_.clear();
        bytes_ = 0;
        co_return true;
    }

    // The body pieces held and not written, in order.
    std::vector<base::SecretBuffer> take_back() {
        std::vector<base::SecretBuffer> pieces;
        for (Part& part : parts_)
            if (!part.data.empty())
                pieces.push_back(std::move(part.data));
        parts_.clear();
        bytes_ = 0;
        return pieces;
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

// A streamed body whose first frames were taken out for a write that failed: those first,
// then the rest.
class ReplayedBody final : public GatewayStreamBody {
  public:
    ReplayedBody(std::vector<BodyFrame> taken, std::shared_ptr<GatewayStreamBody> rest)
        : taken_(std::move(taken)), rest_(std::move(rest)) {}

    asio::awaitable<BodyFrame> next() override {
        if (std::optional<BodyFrame> frame = take())
            co_return std::move(*frame);
        co_return co_await rest_->next();
    }
    std::optional<BodyFrame> try_next() override {
        if (std::optional<BodyFrame> frame = take())
            return frame;
        return rest_->try_next();
    }

  private:
    std::optional<BodyFrame> take() {
        if (at_ == taken_.size())
            return std::nullopt;
        return std::move(taken_[at_++]);
    }
    std::vector<BodyFrame> taken_;
    std::size_t at_ = 0;
    std::shared_ptr<GatewayStreamBody> rest_;
};

// The reply could not be written at all: it goes back to its hook whole, with the frames that
// were already taken from a streamed body put back in front of it.
void report_unwritten(GatewayReply& response, ChunkedOutput& output, std::optional<BodyFrame> last) {
    std::vector<BodyFrame> taken;
    for (base::SecretBuffer& piece : output.take_back()) {
        BodyFrame frame;
        frame.kind = BodyFrame::Kind::data;
        frame.data = std::move(piece);
        taken.push_back(std::move(frame));
    }
    if (last)
        taken.push_back(std::move(*last));
    response.stream = std::make_shared<ReplayedBody>(std::move(taken), std::move(response.stream));
    report_delivery(response, Delivery::not_written);
}

// Writes the reply and reports its delivery; false when the connection cannot go on (an
// error, or a body that broke off).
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
        auto [error, n] = co_await http::async_write(stream, out, use_tuple);
        if (error) {
            response.body = std::move(out.body());
            report_delivery(response, Delivery::not_written);
            co_return false;
        }
        report_delivery(response, Delivery::written);
        co_return true;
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
        auto [error, n] = co_await http::async_write_header(stream, serializer, use_tuple);
        report_delivery(response, error ? Delivery::not_written : Delivery::written);
        co_return false;
    }
    // The head and every frame that is ready at once leave in one write; the writer sends what
    // it holds before it waits, so nothing is held back while the upstream is silent.
    ChunkedOutput output(serialized_head(serializer));
    bool head_sent = false;
    // `last`: the end or failure taken with this batch, put back with it when nothing went out.
    const auto send = [&](std::optional<BodyFrame> last) -> asio::awaitable<bool> {
        if (co_await output.send(stream)) {
            if (!std::exchange(head_sent, true))
                report_delivery(response, Delivery::written);
            co_return true;
        }
        if (!head_sent)
            report_unwritten(response, output, std::move(last));
        co_return false;
    };
    while (true) {
        std::optional<BodyFrame> ready = response.stream->try_next();
        if (!ready) {
            if (!co_await send(std::nullopt))
                co_return false;
            // A client whose connection fails while the upstream is silent ends the reply (and
            // with it the upstream read and the request's permit) at once.
            auto next = response.stream->next();
            auto gone = until_client_gone(stream.socket(), false);
            auto first = co_await (std::move(next) || std::move(gone));
            if (first.index() == 1)
                co_return false;
            ready = std::move(std::get<0>(first));
        }
        BodyFrame& frame = *ready;
        if (frame.kind == BodyFrame::Kind::failure) {
            // What went before is sent; then the connection closes without the last chunk, so
            // the client sees a broken reply.
            co_await send(std::move(frame));
            co_return false;
        }
        if (frame.kind == BodyFrame::Kind::end) {
            output.add_last_chunk();
            co_return co_await send(std::move(frame));
        }
        if (frame.data.empty())
            continue;
        output.add_chunk(std::move(frame.data));
        if (output.size() >= kGatherBytes) {
            if (!co_await send(std::nullopt))
                co_return false;
        }
    }
}

// Whether the head frames its body in a way this server reads: at most one Host, and a
// transfer coding only when it is chunked alone. Any other coding (gzip, identity, an
// unknown name, or chunked with another) would leave the body's end unknown, and a second
// Host leaves the target's authority unclear.
bool framing_understood(const http::request_header<>& head) {
    std::size_t hosts = 0;
    std::string codings;
    for (const auto& field : head) {
        if (beast::iequals(field.name_string(), "host"))
            ++hosts;
        if (beast::iequals(field.name_string(), "transfer-encoding")) {
            if (!codings.empty())
                codings += ',';
            codings += std::string(field.value());
        }
    }
    if (hosts > 1)
        return false;
    if (head.find(http::field::transfer_encoding) == head.end())
        return true;
    std::string_view coding = codings;
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t'))
        coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
        coding.remove_suffix(1);
    return beast::iequals(coding, "chunked");
}

// Answers a request whose framing cannot be trusted with 400 and ends the connection: nothing
// of it is forwarded, and what follows it on the connection cannot be told apart.
asio::awaitable<void> refuse_framing(beast::tcp_stream& stream, std::chrono::milliseconds write_limit) {
    GatewayReply refusal = gateway_error_reply(400, "Bad request");
    http::response<http::string_body> out;
    out.result(refusal.status);
    out.version(11);
    set_headers(out, refusal);
    out.body() = std::move(refusal.body);
    out.keep_alive(false);
    out.prepare_payload();
    stream.expires_after(write_limit);
    (void)co_await http::async_write(stream, out, use_tuple);
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve_gateway_h1(asio::ip::tcp::socket socket, std::string initial,
                                       std::shared_ptr<Gateway> gateway,
                                       std::chrono::steady_clock::time_point first_head_deadline,
                                       HeadWait waiting) {
    beast::tcp_stream stream(std::move(socket));
    HeadWait awaiting_head = std::move(waiting);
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
        auto [error, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        stream.expires_never();
        if (!error)
            awaiting_head.head_complete();
        if (error) {
            // A head the parser refused (conflicting or malformed lengths, a bad line) is
            // answered; a connection that ended, failed or timed out is only closed.
            if (error.category() == http::make_error_code(http::error::bad_method).category() &&
                error != http::error::end_of_stream && error != http::error::partial_message)
                co_await refuse_framing(stream, gateway->settings().head_limit);
            co_return;
        }
        const auto& head = parser.get();
        if (!framing_understood(head)) {
            co_await refuse_framing(stream, gateway->settings().head_limit);
            co_return;
        }
        GatewayRequest request;
        request.method = std::string(head.method_string());
        request.target = std::string(head.target());
        request.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        for (const auto& field : head)
            request.headers.emplace_back(base::ascii_lower(field.name_string()), std::string(field.value()));
        auto body = std::make_shared<H1BodyReader>(stream, buffer, parser);
        request.body = body;
        // The socket is watched only once the body is read: until then its bytes are the body's.
        const bool may_probe = head.version() >= 11;
        request.until_client_gone = [body, &socket = stream.socket(), may_probe] {
            return until_request_client_gone(body, socket, may_probe);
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
