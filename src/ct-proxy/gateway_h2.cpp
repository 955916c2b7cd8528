// The gateway's HTTP/2 serving (prior knowledge, no upgrade), the one file that includes
// nghttp2. The session runs on the connection's strand: every nghttp2 call and callback, the
// socket's reader and writer and every stream's task share it. Each stream is one request task
// that feeds the same handler as HTTP/1.1.
#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-async/use_tuple.hpp"
#include "ct-proxy/gateway_handler.hpp"
#include "ct-proxy/gateway_listener.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kHeaderListLimit = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 100;
constexpr std::size_t kWriteBatch = 64 * 1024;
using ct::async::use_tuple;

struct H2Connection;

// One request stream: what its headers and body brought, and the reply going out.
struct H2Stream {
    std::int32_t id = 0;
    std::string method, path, authority;
    GatewayHeaders headers;
    std::size_t header_bytes = 0;

    // Request body: bytes arrive from the session; the stream's flow-control window is given
    // back only as the route reads them, so an unread body holds at most one window.
    bool has_body = false;  // the request head did not end the stream
    std::string body;
    bool body_ended = false;
    bool reading = false;
    bool discarding = false;  // the route gave up on the body (too large)
    std::size_t unconsumed = 0;

    // Reply: a complete body, or the streamed body's current frame.
    bool replied = false;
    bool streamed = false;
    std::string whole;
    std::size_t offset = 0;
    std::optional<BodyFrame> pending;
    bool wants_more = false;
    // The streamed body while the stream's task serves it: frames that are ready are taken
    // straight from it as nghttp2 asks, without a round through the task.
    std::shared_ptr<GatewayStreamBody> reply_body;

    bool closed = false;  // reset, finished or the connection ended
    ChangeNotifier changes;
};

struct H2Connection {
    H2Connection(tcp::socket s, std::shared_ptr<Gateway> g, asio::any_io_executor executor)
        : socket(std::move(s)), gateway(std::move(g)), strand(std::move(executor)) {}
    ~H2Connection() {
        if (session)
            nghttp2_session_del(session);
    }
    H2Connection(const H2Connection&) = delete;
    H2Connection& operator=(const H2Connection&) = delete;

    tcp::socket socket;
    std::shared_ptr<Gateway> gateway;
    // The connection task's strand (the socket's own executor is the runtime's).
    asio::any_io_executor strand;
    nghttp2_session* session = nullptr;
    bool ended = false;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams;
    std::vector<std::shared_ptr<H2Stream>> starting;  // complete request heads not yet started
    std::size_t running = 0;  // stream tasks not yet ended
    std::uint64_t requests = 0;  // requests started so far
    ChangeNotifier finished;  // a stream task started or ended, or a stream closed
    ChangeNotifier output;       // something may be ready to send
    std::uint64_t output_version = 0;
    // The connection's place among those awaiting their first request head.
    std::optional<HeadWait> awaiting_head;

    void wake_writer() {
        ++output_version;
        output.notify();
    }

    // Ends the connection: the socket closes and every stream's task is told to stop (each
    // races its waits against its stream's end).
    void end() {
        if (ended)
            return;
        ended = true;
        awaiting_head.reset();
        boost::system::error_code ignored;
        socket.close(ignored);
        for (auto& [id, stream] : streams) {
            stream->closed = true;
            stream->changes.notify();
        }
    }

    std::shared_ptr<H2Stream> find(std::int32_t id) const {
        const auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }
};

H2Connection& connection_of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

// Never written on HTTP/2.
bool is_connection_specific(std::string_view name) {
    for (std::string_view header : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"})
        if (name == header)
            return true;
    return false;
}

class H2BodyReader final : public GatewayBodyReader {
  public:
    H2BodyReader(std::shared_ptr<H2Connection> connection, std::shared_ptr<H2Stream> stream,
                 std::optional<std::uint64_t> declared, bool has_body)
        : connection_(std::move(connection)), stream_(std::move(stream)), declared_(declared), has_body_(has_body) {}

    std::optional<std::uint64_t> declared_length() const override { return declared_; }
    bool has_body() const override { return has_body_; }

    asio::awaitable<BodyRead> read(std::size_t limit) override {
        H2Stream& s = *stream_;
        if (!s.reading) {
            s.reading = true;
            give_back(s.unconsumed);
            s.unconsumed = 0;
        }
        auto* stream = stream_.get();
        auto ready = wait_until(s.changes, [stream, limit] {
            return stream->closed || stream->body_ended || stream->body.size() > limit;
        });
        co_await std::move(ready);
        if (s.body.size() > limit) {
            s.discarding = true;
            s.body.clear();
            co_return BodyReadFailure::too_large;
        }
        if (!s.body_ended)
            co_return BodyReadFailure::failed;
        co_return std::move(s.body);
    }

  private:
    void give_back(std::size_t bytes) {
        H2Connection& c = *connection_;
        if (c.ended || bytes == 0)
            return;
        nghttp2_session_consume_stream(c.session, stream_->id, bytes);
        c.wake_writer();
    }

    std::shared_ptr<H2Connection> connection_;
    std::shared_ptr<H2Stream> stream_;
    std::optional<std::uint64_t> declared_;
    bool has_body_;
};

// The reply body for nghttp2: the complete body, or the streamed body's frames as they come.
ssize_t read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                   nghttp2_data_source* source, void*) {
    H2Stream& s = *static_cast<H2Stream*>(source->ptr);
    if (!s.streamed) {
        const std::size_t n = std::min(length, s.whole.size() - s.offset);
        std::memcpy(buffer, s.whole.data() + s.offset, n);
        s.offset += n;
        if (s.offset == s.whole.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    while (!s.pending && s.reply_body) {
        std::optional<BodyFrame> ready = s.reply_body->try_next();
        if (!ready)
            break;
        if (ready->kind != BodyFrame::Kind::data || ready->data.size() > 0) {
            s.pending = std::move(ready);
            s.offset = 0;
        }
    }
    if (!s.pending) {
        s.wants_more = true;
        s.changes.notify();
        return NGHTTP2_ERR_DEFERRED;
    }
    BodyFrame& frame = *s.pending;
    if (frame.kind == BodyFrame::Kind::failure)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // RST_STREAM with INTERNAL_ERROR
    if (frame.kind == BodyFrame::Kind::end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    const std::size_t n = std::min(length, frame.data.size() - s.offset);
    std::memcpy(buffer, frame.data.data() + s.offset, n);
    s.offset += n;
    if (s.offset == frame.data.size()) {
        // The next call takes a ready frame or asks the stream's task for one.
        s.pending.reset();
        s.offset = 0;
    }
    return static_cast<ssize_t>(n);
}

void submit_reply(H2Connection& c, H2Stream& s, GatewayReply& reply, bool head_only) {
    const std::string status = std::to_string(reply.status);
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(reply.headers.size() + 1);
    for (auto& [name, value] : reply.headers) {
        std::string lower = base::ascii_lower(name);
        if (!is_connection_specific(lower) && lower != "content-length")
            fields.emplace_back(std::move(lower), std::move(value));
    }
    if (!reply.stream)
        fields.emplace_back("content-length", std::to_string(reply.body.size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 1);
    auto add = [&nva](std::string_view name, std::string_view value) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                 value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    for (const auto& [name, value] : fields)
        add(name, value);

    s.replied = true;
    s.streamed = reply.stream != nullptr;
    s.whole = std::move(reply.body);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = read_reply;
    const bool has_data = !head_only && (s.streamed || !s.whole.empty());
    // nghttp2 copies the header fields; the stream outlives its data provider's use.
    if (nghttp2_submit_response(c.session, s.id, nva.data(), nva.size(), has_data ? &provider : nullptr) != 0)
        nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    c.wake_writer();
}

// Completes once the stream was reset or its connection ended.
asio::awaitable<void> until_closed(std::shared_ptr<H2Stream> stream) {
    H2Stream* watched = stream.get();
    auto closed = wait_until(stream->changes, [watched] { return watched->closed; });
    co_await std::move(closed);
}

asio::awaitable<void> run_stream(std::shared_ptr<H2Connection> connection, std::shared_ptr<H2Stream> stream) {
    H2Connection& c = *connection;
    H2Stream& s = *stream;
    GatewayRequest request;
    request.method = s.method;
    request.target = s.path;
    request.version = "HTTP/2.0";
    request.http2 = true;
    request.authority = s.authority;
    request.headers = std::move(s.headers);
    // nghttp2 has checked that a content-length is a number and matches the DATA received.
    std::optional<std::uint64_t> declared;
    for (const auto& [name, value] : request.headers) {
        std::uint64_t parsed = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (name == "content-length" && error == std::errc() && end == value.data() + value.size())
            declared = parsed;
    }
    request.body = std::make_shared<H2BodyReader>(connection, stream, declared, s.has_body);
    const bool head_only = s.method == "HEAD";

    // A reset stream or a closed connection is a departed client: the handler ends the request
    // at once (an approval-bound one's task goes on and keeps its answer for a retry).
    request.until_client_gone = [stream] { return until_closed(stream); };
    auto handled = handle_gateway_request(c.gateway, request, c.gateway->port());
    GatewayReply reply = co_await std::move(handled);
    if (c.ended || s.closed) {
        report_delivery(reply, Delivery::not_written);
        co_return;
    }
    if (!head_only)
        s.reply_body = reply.stream;
    // The body leaves the stream with this task (its upstream task is aborted when it goes).
    struct ReleaseBody {
        H2Stream& stream;
        ~ReleaseBody() { stream.reply_body.reset(); }
    } release_body{s};
    submit_reply(c, s, reply, head_only);
    // Once submitted, nghttp2 sends the head with the connection's next write.
    report_delivery(reply, Delivery::written);
    if (!reply.stream || head_only)
        co_return;

    H2Stream* watched = &s;
    // Fetches the next frame each time nghttp2 has sent the previous one; the data provider
    // is resumed when it arrives.
    while (true) {
        auto asked = wait_until(s.changes, [watched] { return watched->closed || watched->wants_more; });
        co_await std::move(asked);
        if (s.closed || c.ended)
            co_return;
        auto next = reply.stream->next();
        auto reset = wait_until(s.changes, [watched] { return watched->closed; });
        auto got = co_await (std::move(next) || std::move(reset));
        if (got.index() == 1 || c.ended || s.closed)
            co_return;
        BodyFrame frame = std::move(std::get<0>(got));
        const bool last = frame.kind != BodyFrame::Kind::data;
        if (!last && frame.data.size() == 0)
            continue;
        s.pending = std::move(frame);
        s.offset = 0;
        s.wants_more = false;
        nghttp2_session_resume_data(c.session, s.id);
        c.wake_writer();
        if (last)
            co_return;
    }
}

// Counts the stream's task while it runs, so that the connection outlives them all.
asio::awaitable<void> run_counted(std::shared_ptr<H2Connection> connection, std::shared_ptr<H2Stream> stream) {
    struct Count {
        H2Connection& connection;
        ~Count() {
            --connection.running;
            connection.finished.notify();
        }
    } count{*connection};
    co_await run_stream(connection, std::move(stream));
}

// --- nghttp2 callbacks (all on the connection's strand, inside mem_recv or mem_send) ---

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;
    auto stream = std::make_shared<H2Stream>();
    stream->id = frame->hd.stream_id;
    connection_of(user_data).streams.emplace(stream->id, std::move(stream));
    return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes, std::size_t name_length,
              const std::uint8_t* value_bytes, std::size_t value_length, std::uint8_t, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
        return 0;  // trailers are not passed on
    auto stream = connection_of(user_data).find(frame->hd.stream_id);
    if (!stream)
        return 0;
    stream->header_bytes += name_length + value_length;
    if (stream->header_bytes > kHeaderListLimit)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets only this stream
    const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_length);
    std::string value(reinterpret_cast<const char*>(value_bytes), value_length);
    if (name == ":method")
        stream->method = std::move(value);
    else if (name == ":path")
        stream->path = std::move(value);
    else if (name == ":authority")
        stream->authority = std::move(value);
    else if (!name.starts_with(':'))
        stream->headers.emplace_back(std::string(name), std::move(value));
    return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Connection& c = connection_of(user_data);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
        return 0;
    auto stream = c.find(frame->hd.stream_id);
    if (!stream)
        return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        stream->body_ended = true;
        stream->changes.notify();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        stream->has_body = !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        c.starting.push_back(std::move(stream));
    }
    return 0;
}

int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                  std::size_t length, void* user_data) {
    // The connection window is given back at once: one stream's unread body never stalls others.
    nghttp2_session_consume_connection(session, length);
    auto stream = connection_of(user_data).find(stream_id);
    if (!stream)
        return 0;
    if (stream->discarding) {
        nghttp2_session_consume_stream(session, stream_id, length);
        return 0;
    }
    stream->body.append(reinterpret_cast<const char*>(data), length);
    if (stream->reading)
        nghttp2_session_consume_stream(session, stream_id, length);
    else
        stream->unconsumed += length;
    stream->changes.notify();
    return 0;
}

int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    // A reply that ended before the request's body did: the client may stop sending it.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        auto stream = connection_of(user_data).find(frame->hd.stream_id);
        if (stream && !stream->body_ended)
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    H2Connection& c = connection_of(user_data);
    const auto it = c.streams.find(stream_id);
    if (it == c.streams.end())
        return 0;
    std::shared_ptr<H2Stream> stream = std::move(it->second);
    c.streams.erase(it);
    stream->closed = true;
    stream->changes.notify();
    c.finished.notify();
    return 0;
}

nghttp2_session* new_server_session(H2Connection& c) {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0)
        return nullptr;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_session* session = nullptr;
    if (nghttp2_option_new(&option) == 0) {
        nghttp2_option_set_no_auto_window_update(option, 1);
        if (nghttp2_session_server_new2(&session, callbacks, &c, option) != 0)
            session = nullptr;
        nghttp2_option_del(option);
    }
    nghttp2_session_callbacks_del(callbacks);
    if (!session)
        return nullptr;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams}};
    if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1) != 0) {
        nghttp2_session_del(session);
        return nullptr;
    }
    return session;
}

// Hands bytes to the session and starts the requests whose heads are complete. False on a
// fatal session error (nghttp2 has then queued its GOAWAY).
bool receive(const std::shared_ptr<H2Connection>& connection, const std::uint8_t* data, std::size_t size) {
    H2Connection& c = *connection;
    const ssize_t used = nghttp2_session_mem_recv(c.session, data, size);
    for (auto& stream : c.starting) {
        ++c.running;
        ++c.requests;
        asio::co_spawn(c.strand, run_counted(connection, std::move(stream)), asio::detached);
    }
    if (!c.starting.empty()) {
        c.awaiting_head.reset();
        c.finished.notify();
    }
    c.starting.clear();
    c.wake_writer();
    return used >= 0;
}

asio::awaitable<void> read_loop(std::shared_ptr<H2Connection> connection) {
    H2Connection& c = *connection;
    std::array<std::uint8_t, 16 * 1024> buffer{};
    while (true) {
        auto [error, n] = co_await c.socket.async_read_some(asio::buffer(buffer), use_tuple);
        if (error)
            co_return;
        if (!receive(connection, buffer.data(), n)) {
            // Leaves the writer to send the GOAWAY; it ends the connection once nothing is left.
            nghttp2_session_terminate_session(c.session, NGHTTP2_PROTOCOL_ERROR);
            c.wake_writer();
            auto never = wait_until(c.output, [] { return false; });
            co_await std::move(never);
        }
    }
}

asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> connection) {
    H2Connection& c = *connection;
    std::string out;
    while (true) {
        // Read before sending: a change while the bytes go out makes the next wait return.
        const std::uint64_t seen = c.output_version;
        out.clear();
        while (out.size() < kWriteBatch) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(c.session, &data);
            if (n <= 0)
                break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.empty()) {
            auto [error, n] = co_await asio::async_write(c.socket, asio::buffer(out), use_tuple);
            if (error)
                co_return;
            continue;
        }
        if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session))
            co_return;
        H2Connection* conn = &c;
        auto more = wait_until(c.output, [conn, seen] { return conn->output_version != seen; });
        co_await std::move(more);
    }
}

// A connection without an open stream that brings no new request within the idle limit is
// told GOAWAY and closed, so that it gives its connection permit back, as HTTP/1.1 does.
asio::awaitable<void> idle_watch(std::shared_ptr<H2Connection> connection) {
    H2Connection& c = *connection;
    H2Connection* conn = &c;
    asio::steady_timer timer(c.strand);
    while (true) {
        auto idle = wait_until(c.finished, [conn] { return conn->running == 0 && conn->streams.empty(); });
        co_await std::move(idle);
        const std::uint64_t seen = c.requests;
        timer.expires_after(c.gateway->settings().head_limit);
        auto expired = timer.async_wait(asio::use_awaitable);
        auto busy = wait_until(c.finished, [conn, seen] { return conn->requests != seen; });
        if ((co_await (std::move(expired) || std::move(busy))).index() == 1)
            continue;
        // The writer sends the GOAWAY and ends the connection once nothing is left to send.
        nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
        c.wake_writer();
        auto never = wait_until(c.output, [] { return false; });
        co_await std::move(never);
    }
}

}  // namespace

asio::awaitable<void> serve_gateway_h2(tcp::socket socket, std::string initial, std::shared_ptr<Gateway> gateway,
                                       HeadWait waiting) {
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    auto connection = std::make_shared<H2Connection>(std::move(socket), std::move(gateway), strand);
    connection->awaiting_head.emplace(std::move(waiting));
    connection->session = new_server_session(*connection);
    if (!connection->session)
        co_return;
    // Ends the connection however this task ends, a cancellation by the listener included.
    struct Ending {
        H2Connection& connection;
        ~Ending() { connection.end(); }
    } ending{*connection};
    if (receive(connection, reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size())) {
        auto reading = read_loop(connection);
        auto writing = write_loop(connection);
        auto idling = idle_watch(connection);
        try {
            (void)co_await (std::move(reading) || std::move(writing) || std::move(idling));
        } catch (const boost::system::system_error&) {
            // cancelled: the connection ends below all the same
        }
    }
    // Every stream's task ends before the session goes.
    connection->end();
    co_await asio::this_coro::reset_cancellation_state();
    H2Connection* c = connection.get();
    auto none_left = wait_until(c->finished, [c] { return c->running == 0; });
    co_await std::move(none_left);
}

}  // namespace ct::proxy
