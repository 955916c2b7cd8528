/*
 * Runs a scripted HTTP and WebSocket server on a loopback port, over plain TCP or TLS. One thread
 * accepts connections and gives each a worker, which reads a single request, records it, tells the
 * observer and answers from the route's script or, without a scripted answer, from `model_`. An
 * upgrade on /v1/presence turns the worker into an event loop that pushes the model's envelopes
 * and records what the client sends. `mutex_` guards what tests and workers share; wake_presence()
 * takes it too, so call that with the mutex free. The destructor ends held connections and joins
 * the threads.
 */
#include "support/test_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <deque>
#include <set>

#include <cstdio>
#include <stdexcept>

namespace ct::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Only two texts exist, so 204 reads "204 OK" and 404 reads "404 Scripted", whether a script or
// the model chose the status.
std::string status_reason(unsigned status) {
    return status >= 200 && status < 300 ? "OK" : "Scripted";
}

// A whole answer in one write, then the connection half-closed and drained.
template <class Stream>
void answer_and_close(Stream& stream, int connection, unsigned status, const std::string& body,
                      const std::optional<std::string>& retry_after) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) + "\r\n";
    head += "Content-Type: application/json\r\n";
    if (retry_after)
        head += "Retry-After: " + *retry_after + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    boost::system::error_code ec;
    asio::write(stream, asio::buffer(head + body), ec);
    if (ec)
        return;
    ::shutdown(connection, SHUT_WR);
    // Reads on until the client closes. Closing a socket with unread input can reset the
    // connection, and the client could then lose the answer it was just sent.
    char sink[256];
    while (::recv(connection, sink, sizeof sink, 0) > 0) {
    }
}

// Small chunks, so that a reader meets several size lines, and a chunk extension on the first.
std::string chunked_body(std::string_view body) {
    // A 16-byte body goes out as chunks of 7, 7 and 2 bytes, with size lines "7;note=first", "7"
    // and "2". An empty body is just the closing "0" chunk, without the extension.
    constexpr std::size_t kPiece = 7;
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
        const std::string_view piece = body.substr(at, kPiece);
        char size[20];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        out += size;
        if (at == 0)
            out += ";note=first";
        out += "\r\n";
        out += piece;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace

TestRelay::TestRelay() {
    start();
}

TestRelay::TestRelay(const TestLeaf& leaf) : tls_(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)) {
    // The certificate and key must be loaded before start(), since a worker may begin a handshake
    // with this context as soon as the acceptor thread runs.
    tls_->use_certificate_chain(asio::buffer(leaf.certificate_pem));
    tls_->use_private_key(asio::buffer(leaf.private_key_pem), asio::ssl::context::pem);
    start();
}

void TestRelay::start() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address leaves the port at 0, so the kernel picks a free one and getsockname() reads it
    // back. The thread is started last, so none is left running when this throws.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("test relay: cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestRelay::~TestRelay() {
    // Set before the listener is shut down, because accept_loop() takes a failed accept as the end
    // only when it finds this flag set.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before anything else is torn down: from here on nothing adds to `connections_` or
    // `workers_`, so the latter can be walked without the lock.
    acceptor_.join();
    {
        // Shutting the sockets down wakes workers blocked in a read or a drain. Taking the mutex
        // after `stopping_` is set also means that a worker in hold_until_stopped() has either
        // seen the flag or is already waiting when notify_all() comes.
        std::lock_guard lock(mutex_);
        for (const int fd : connections_)
            ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    for (auto& worker : workers_)
        worker.join();
    ::close(listener_);
}

std::string TestRelay::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestRelay::script(const std::string& route, Script script) {
    std::lock_guard lock(mutex_);
    // The key is the method, a space and the path without its query, such as "GET /v1/presence". A
    // second script for the same route replaces the first, and it applies to every later request
    // until then.
    scripts_[route] = std::move(script);
}

std::vector<TestRelay::Recorded> TestRelay::requests() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

void TestRelay::on_request(std::function<void(const Recorded&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

ct::base::Status TestRelay::register_device(const std::string& device_id, const std::string& account_id,
                                            std::string_view dk_pub_json) {
    std::lock_guard lock(mutex_);
    return model_.register_device(device_id, account_id, dk_pub_json);
}

ct::base::Status TestRelay::push_envelope(const std::string& device_id, std::string_view envelope_json) {
    ct::base::Status pushed;
    {
        // The lock ends with this block because wake_presence() locks the same mutex.
        std::lock_guard lock(mutex_);
        pushed = model_.push_envelope(device_id, envelope_json);
    }
    wake_presence();
    return pushed;
}

void TestRelay::script_presence(PresenceScript script) {
    std::lock_guard lock(mutex_);
    presence_script_ = std::move(script);
}

void TestRelay::script_next_presence(PresenceScript script) {
    // Each script queued here serves one authorized presence connection, in order; once they run
    // out, the one from script_presence() applies again.
    std::lock_guard lock(mutex_);
    next_presence_scripts_.push_back(std::move(script));
}

std::vector<TestRelay::PresenceRecord> TestRelay::presence() const {
    std::lock_guard lock(mutex_);
    // Copies the records under the lock, so the caller has a snapshot that later frames on a live
    // connection don't change.
    std::vector<PresenceRecord> out;
    for (const auto& record : presence_)
        out.push_back(*record);
    return out;
}

void TestRelay::wake_presence() {
    // The wakers only post to their connection's event loop, so no mailbox is read while this lock
    // is held. A connection removes its waker under the same lock, so none is called once its
    // loop's locals are gone.
    std::lock_guard lock(mutex_);
    for (const auto& [key, wake] : presence_wakers_)
        wake();
}

template <class Stream, class Request>
void TestRelay::serve_presence(Stream& stream, asio::io_context& context, const Request& request,
                               const std::optional<std::string>& authorization, int connection) {
    PresenceScript script;
    std::optional<std::string> device;
    {
        std::lock_guard lock(mutex_);
        device = model_.session_of(authorization);
        // A connection without a valid session gets a 401 below and must not use up a queued
        // script, so the queue is left alone for it.
        if (!device || next_presence_scripts_.empty()) {
            script = presence_script_;
        } else {
            script = std::move(next_presence_scripts_.front());
            next_presence_scripts_.pop_front();
        }
    }
    if (!device) {
        answer_and_close(stream, connection, 401, R"({"error":"unauthorized"})", std::nullopt);
        return;
    }
    // A refusal is an ordinary HTTP answer sent in place of the upgrade.
    if (script.refuse_status) {
        answer_and_close(stream, connection, *script.refuse_status, R"({"error":"refused"})", script.retry_after);
        return;
    }
    std::optional<std::string> answered;
    // Three cases: a non-empty scripted subprotocol is answered as it stands, an empty one leaves
    // the header out, and with none scripted the client's own header value is echoed whole.
    if (script.subprotocol) {
        if (!script.subprotocol->empty())
            answered = *script.subprotocol;
    } else if (const auto asked = request.find(http::field::sec_websocket_protocol); asked != request.end()) {
        answered = std::string(asked->value());
    }
    websocket::stream<Stream&> ws(stream);
    ws.set_option(websocket::stream_base::decorator([answered](websocket::response_type& response) {
        if (answered)
            response.set(http::field::sec_websocket_protocol, *answered);
    }));
    boost::system::error_code ec;
    // The request was already read by serve_on(), so the handshake is answered from it rather than
    // read from the stream.
    ws.accept(request, ec);
    if (ec)
        return;

    // Shared with `presence_`, so the record outlives the connection. Tests may copy it at any
    // moment, so changes made once it is listed there need `mutex_`.
    auto record = std::make_shared<PresenceRecord>();
    record->device_id = *device;
    struct Out {
        PresenceFrame frame;
        bool close = false;
    };
    // The queue, the flags and `pushed` are used by this worker's thread alone, since the handlers
    // run inside context.run() below; they need no lock.
    std::deque<Out> queue;
    bool writing = false;
    bool done = false;
    std::set<std::string> pushed;
    beast::flat_buffer buffer;
    std::function<void()> write_next;
    std::function<void()> read_next;
    std::function<void()> pump_mailbox;

    write_next = [&] {
        // One write at a time, as Beast requires: the next one starts only when finished() has
        // cleared `writing` and dropped the front entry.
        if (writing || done || queue.empty())
            return;
        writing = true;
        auto finished = [&](boost::system::error_code error, std::size_t = 0) {
            writing = false;
            queue.pop_front();
            // After a failed write nothing more is started from here; the rest of the queue stays
            // unsent.
            if (!error)
                write_next();
        };
        // The payload is written from the queue entry itself, so the entry must stay until the
        // write is done. Appending to a deque leaves references to its elements valid, so frames
        // may be queued meanwhile.
        Out& out = queue.front();
        if (out.close) {
            ws.async_close(websocket::close_code::normal, [finished](boost::system::error_code e) { finished(e); });
        } else if (out.frame.kind == PresenceFrame::Kind::pong) {
            ws.async_pong(websocket::ping_data(out.frame.payload), [finished](boost::system::error_code e) { finished(e); });
        } else if (out.frame.kind == PresenceFrame::Kind::ping) {
            ws.async_ping(websocket::ping_data(out.frame.payload), [finished](boost::system::error_code e) { finished(e); });
        } else {
            ws.text(out.frame.kind == PresenceFrame::Kind::text);
            ws.async_write(asio::buffer(out.frame.payload), finished);
        }
    };
    pump_mailbox = [&] {
        if (done)
            return;
        std::vector<std::string> waiting;
        {
            std::lock_guard lock(mutex_);
            waiting = model_.presence_envelopes(*device);
        }
        const auto send = [&](const std::string& text) {
            record->envelopes_sent.push_back(text);
            queue.push_back(Out{PresenceFrame{PresenceFrame::Kind::text, R"({"t":"envelope","envelope":)" + text + "}"}});
        };
        for (auto& text : waiting) {
            // The model can list the same envelope on every pump while it is waiting, so only
            // texts new to this connection go on.
            if (!pushed.insert(text).second)
                continue;
            std::lock_guard lock(mutex_);
            // The history is shared by all presence connections. With A and B in it, a new C goes
            // out as A, B, C.
            if (script.redeliver_history)
                for (const std::string& earlier : presence_history_)
                    send(earlier);
            // A text is kept once even when several connections deliver it, so a redelivery
            // doesn't grow with their number.
            if (std::find(presence_history_.begin(), presence_history_.end(), text) == presence_history_.end())
                presence_history_.push_back(text);
            // The type is found by plain text search, so the envelope must spell it `"type":"..."`
            // without spaces. With three flood copies a matching envelope is queued three times,
            // any other once.
            const bool flooded =
                !script.flood_type.empty() && text.find("\"type\":\"" + script.flood_type + "\"") != std::string::npos;
            for (std::size_t copy = 0; copy < (flooded ? script.flood_copies : 1); ++copy)
                send(text);
        }
        write_next();
    };
    // Seen as they come, so that a client going right after its Close frame still has it kept.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        // Runs within a read on this worker's thread, so it is only called while read_next() keeps
        // a read pending.
        std::lock_guard lock(mutex_);
        if (kind == websocket::frame_type::pong)
            record->pong_payloads.emplace_back(payload);
        else if (kind == websocket::frame_type::close)
            record->close_code = static_cast<int>(ws.reason().code);
    });
    read_next = [&] {
        ws.async_read(buffer, [&](boost::system::error_code error, std::size_t) {
            if (error) {
                // Any read error, a normal close included, ends the connection. No new read is
                // started and later pumps return at once, so context.run() runs out of work.
                done = true;
                return;
            }
            const std::string text = beast::buffers_to_string(buffer.data());
            // Without this the next message would be appended to the one just handled.
            buffer.consume(buffer.size());
            {
                std::lock_guard lock(mutex_);
                record->texts.push_back(text);
            }
            // Only this exact text counts as a ping. The script picks the answer: a text message,
            // a WebSocket pong frame with an empty payload, or nothing.
            if (text == R"({"t":"ping"})" && script.ping_answer != PresenceScript::PingAnswer::none) {
                const bool as_text = script.ping_answer == PresenceScript::PingAnswer::text_pong;
                queue.push_back(Out{as_text ? PresenceFrame{PresenceFrame::Kind::text, R"({"t":"pong"})"}
                                            : PresenceFrame{PresenceFrame::Kind::pong, {}}});
                write_next();
            }
            read_next();
        });
    };

    std::uint64_t key = 0;
    {
        // Noting the waiting approvals and adding the waker happen under one lock, so an approval
        // filed at the same time is either among those noted or followed by a wake that finds the
        // waker.
        std::lock_guard lock(mutex_);
        presence_.push_back(record);
        key = next_presence_++;
        // Approvals already waiting when the socket opens are the initial pull's; only those
        // filed later are sent on it.
        for (auto& text : model_.waiting_approval_envelopes(*device))
            pushed.insert(std::move(text));
        presence_wakers_[key] = [&context, &pump_mailbox] { asio::post(context, [&pump_mailbox] { pump_mailbox(); }); };
    }
    // Scripted frames are queued ahead of the mailbox's envelopes and of a scripted close, so the
    // client meets them first.
    for (auto& frame : script.at_once)
        queue.push_back(Out{frame});
    if (script.close_at_once)
        queue.push_back(Out{{}, true});
    else
        pump_mailbox();
    write_next();
    read_next();
    // Blocks this worker until the read has ended and no write is pending.
    context.run();
    std::lock_guard lock(mutex_);
    presence_wakers_.erase(key);
    record->ended = true;
}

std::vector<std::string> TestRelay::mailbox(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    return model_.mailbox(device_id);
}

std::vector<std::string> TestRelay::presence_envelopes(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    return model_.presence_envelopes(device_id);
}

std::optional<std::string> TestRelay::approval_state(const std::string& approval_id) const {
    std::lock_guard lock(mutex_);
    return model_.approval_state(approval_id);
}

std::optional<std::string> TestRelay::account_of(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    return model_.account_of(device_id);
}

std::optional<std::string> TestRelay::pairing_state(const std::string& pairing_id) const {
    std::lock_guard lock(mutex_);
    return model_.pairing_state(pairing_id);
}

void TestRelay::use_clock(const ct::base::Clock& clock) {
    std::lock_guard lock(mutex_);
    model_.use_clock(clock);
}

void TestRelay::set_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    model_.set_token_lifetime(lifetime);
}

void TestRelay::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A failed accept ends the loop only during shutdown; otherwise it is simply tried
            // again.
            if (stopping_)
                return;
            continue;
        }
        std::lock_guard lock(mutex_);
        // A client may get in just as the destructor starts. It is turned away here instead of
        // getting a worker.
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void TestRelay::hold_until_stopped(int connection) {
    (void)connection;
    std::unique_lock lock(mutex_);
    // Lets go of the mutex while waiting, so other connections and the test carry on.
    stopped_.wait(lock, [this] { return stopping_.load(); });
}

void TestRelay::serve(int connection) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    // The Asio socket owns and closes a duplicate, while `connection` stays valid for the raw
    // calls here and in the destructor. Both refer to the same socket, so a shutdown through one
    // takes effect on the other.
    socket.assign(asio::ip::tcp::v4(), ::dup(connection), ec);
    if (ec)
        return;
    if (!tls_) {
        serve_on(socket, context, connection);
        return;
    }
    asio::ssl::stream<asio::ip::tcp::socket&> secure(socket, *tls_);
    secure.handshake(asio::ssl::stream_base::server, ec);
    if (!ec)
        serve_on(secure, context, connection);
}

template <class Stream>
void TestRelay::serve_on(Stream& stream, asio::io_context& context, int connection) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Beast's default limit for a request body is 1 MiB; larger uploads would fail to parse
    // without this.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec)
        return;
    const auto& message = parser.get();
    Recorded record;
    record.method = std::string(message.method_string());
    record.target = std::string(message.target());
    for (const auto& field : message)
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    record.body = message.body();
    // Without a "?" find() gives npos and the whole target is kept; "/v1/presence?x=1" becomes
    // "/v1/presence".
    const std::string path = record.target.substr(0, record.target.find('?'));
    std::optional<std::string> authorization;
    if (const auto it = message.find(http::field::authorization); it != message.end())
        authorization = std::string(it->value());
    Script script;
    std::function<void(const Recorded&)> observer;
    {
        // The observer and script are copied out so that they are used without the lock. An
        // observer may therefore call back into the relay, and a test may change a script during
        // an answer.
        std::lock_guard lock(mutex_);
        recorded_.push_back(record);
        observer = observer_;
        if (const auto it = scripts_.find(record.method + " " + path); it != scripts_.end())
            script = it->second;
    }
    if (observer)
        observer(record);
    // The order of the cases matters: a scripted close or silence also applies to a presence
    // upgrade, but a scripted status or body does not, as the upgrade is taken first.
    if (script.close) {
        ::shutdown(connection, SHUT_RDWR);
        return;
    }
    if (script.silence) {
        hold_until_stopped(connection);
        return;
    }
    if (record.method == "GET" && path == "/v1/presence" && websocket::is_upgrade(message)) {
        serve_presence(stream, context, message, authorization, connection);
        return;
    }
    Answer answer;
    // A scripted answer bypasses the model, whose state stays as it was. A status alone gets the
    // route's stock body, and a body alone gets status 200.
    if (script.status || script.body) {
        answer.status = script.status.value_or(200);
        answer.body = script.body.value_or(RelayModel::stock_body(record.method, path));
    } else {
        std::lock_guard lock(mutex_);
        answer = model_.handle(record.method, record.target, authorization, record.body);
    }
    // Handling the request may have filed envelopes, so presence connections look again now,
    // before this answer is written.
    wake_presence();
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + status_reason(answer.status) + "\r\n";
    head += "Content-Type: application/json\r\n";
    if (script.retry_after)
        head += "Retry-After: " + *script.retry_after + "\r\n";
    std::string body = answer.body;
    // Chunked framing wins over a scripted length. Without it, the stated length may differ from
    // the real one: 100 stated for a 10-byte body leaves the client waiting for 90 bytes that
    // don't come.
    if (script.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
        body = chunked_body(answer.body);
    } else {
        head += "Content-Length: " + std::to_string(script.content_length.value_or(answer.body.size())) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    asio::write(stream, asio::buffer(head + body), ec);
    if (ec)
        return;
    // The connection is held open after the bytes are sent, so the client sees neither more data
    // nor an end until the relay is destroyed.
    if (script.body_never_ends) {
        hold_until_stopped(connection);
        return;
    }
    ::shutdown(connection, SHUT_WR);
    char sink[256];
    while (::recv(connection, sink, sizeof sink, 0) > 0) {
    }
}

}  // namespace ct::test
