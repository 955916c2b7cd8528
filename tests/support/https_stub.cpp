#include "support/https_stub.hpp"

#include <stdlib.h>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>


namespace ct::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {
// Written by the OpenSSL callback on the io thread and copied out by client_hellos() on a test's
// thread, hence the lock.
struct HelloLog {
    mutable std::mutex mutex;
    std::vector<StubClientHello> hellos;
};
}  // namespace

// Shared by the stub and its thread, which holds its own reference while io runs. io is declared
// first because the acceptor is built on it and must be destroyed before it.
struct HttpsStub::State {
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    // std::less<> lets hits, declared the same way below, be searched with a string_view without
    // building a string.
    std::map<std::string, StubHandler, std::less<>> routes;
    std::vector<StubRequest> requests;
    std::map<std::string, std::size_t, std::less<>> hits;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> handshakes{0};
    std::atomic<std::size_t> resumed{0};
    std::atomic<std::size_t> closed{0};
    HelloLog hellos;

    // Set before start() and not changed afterwards, so the io thread reads it without a lock.
    bool plain = false;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket);
    template <typename S>
    asio::awaitable<void> serve_requests(S& stream);
    template <typename S>
    asio::awaitable<bool> answer(S& stream, const StubAnswer& answer);
    void start(std::uint16_t port);
};

namespace {

std::string group_name(unsigned code) {
    switch (code) {
        case 0x001d: return "X25519";
        case 0x001e: return "X448";
        case 0x0017: return "P-256";
        case 0x0018: return "P-384";
        case 0x0019: return "P-521";
        default: break;
    }
    // Room for "0x", four hex digits and the terminator; the callers pass 16-bit codes from
    // read16, so nothing is cut.
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04x", code);
    return hex;
}

unsigned read16(const unsigned char* at) { return (static_cast<unsigned>(at[0]) << 8) | at[1]; }

// The groups of a supported_groups extension: a 2-byte length, then 2-byte codes.
std::vector<std::string> offered_groups(const unsigned char* data, std::size_t size) {
    std::vector<std::string> names;
    if (size < 2)
        return names;
    // The size check above keeps size - 2 from wrapping. The stated length is capped by what
    // arrived: bytes 00 04 00 1d 00 17 give length 4 and the names X25519 and P-256. An odd last
    // byte is ignored.
    const std::size_t length = std::min<std::size_t>(read16(data), size - 2);
    for (std::size_t at = 2; at + 1 < 2 + length; at += 2)
        names.push_back(group_name(read16(data + at)));
    return names;
}

// The groups of a key_share extension: a 2-byte length, then entries of a 2-byte code and a
// key with a 2-byte length.
std::vector<std::string> key_share_groups(const unsigned char* data, std::size_t size) {
    std::vector<std::string> names;
    if (size < 2)
        return names;
    const std::size_t end = std::min<std::size_t>(2 + read16(data), size);
    // Each step skips the 4-byte entry header and the key. One X25519 share with a 32-byte key has
    // list length 36, so end is 38 and the step from 2 lands on 38, ending the loop. A key length
    // that runs past the end also just ends it, as key bytes are not read.
    for (std::size_t at = 2; at + 4 <= end; at += 4 + read16(data + at + 2))
        names.push_back(group_name(read16(data + at)));
    return names;
}

// OpenSSL calls this during the handshake with the HelloLog registered in the constructor. An
// extension the client did not send leaves its list empty, and the success result lets the
// handshake go on, so recording does not change the outcome.
int record_client_hello(SSL* ssl, int*, void* arg) {
    auto* log = static_cast<HelloLog*>(arg);
    StubClientHello hello;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &size) == 1)
        hello.groups = offered_groups(data, size);
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &data, &size) == 1)
        hello.key_shares = key_share_groups(data, size);
    std::lock_guard lock(log->mutex);
    log->hellos.push_back(std::move(hello));
    return SSL_CLIENT_HELLO_SUCCESS;
}

const char* reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 302: return "Found";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        default: return "Status";
    }
}

// Lets an answer state its own length, even a false one, without a second header being added. The
// size test is needed because strncasecmp compares just the first 14 characters and would also
// accept a longer name.
bool has_length_header(const StubAnswer& answer) {
    for (const auto& [name, value] : answer.headers)
        if (name.size() == 14 && ::strncasecmp(name.c_str(), "content-length", 14) == 0)
            return true;
    return false;
}

// Waits until the client goes away (or the stub stops), reading and dropping what it sends.
template <typename S>
asio::awaitable<void> wait_for_close(S& stream) {
    char scratch[512];
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
    }
}

// The size is in hex: "abc" becomes "3\r\nabc\r\n", and 26 bytes start with "1a". Empty data would
// produce the terminating chunk, so the loop in answer passes only non-empty pieces.
std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace

asio::awaitable<void> HttpsStub::State::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        ++connections;
        // Each connection gets its own coroutine, so one that stalls in a co_await does not hold
        // up the others. A handler that blocks does, since they share the thread.
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
}

asio::awaitable<void> HttpsStub::State::serve(tcp::socket socket) {
    // Counts the end of the connection on each way out, a failed handshake included. Under TLS the
    // stream is a later local, so it is destroyed, and its socket closed, before the count rises.
    struct CountClose {
        std::atomic<std::size_t>& closed;
        ~CountClose() { ++closed; }
    } count_close{closed};
    boost::system::error_code ignored;
    // Without this, small pieces could be held back and merged by TCP, and the client would not
    // see the split writes a test asks for.
    socket.set_option(tcp::no_delay(true), ignored);
    if (plain) {
        co_await serve_requests(socket);
        co_return;
    }
    Stream stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (hec)
        co_return;
    ++handshakes;
    if (SSL_session_reused(stream.native_handle()) == 1)
        ++resumed;
    co_await serve_requests(stream);
}

template <typename S>
asio::awaitable<void> HttpsStub::State::serve_requests(S& stream) {
    // Outlives the single request: a read may bring in more than one head, and the surplus stays
    // here for the next round, where async_read_until looks at it before reading more.
    std::string raw;
    for (;;) {
    // The head is read by hand: Beast's field container groups the fields of one name, and
    // tests check the order in which they arrived.
    auto [rec, head_size] = co_await asio::async_read_until(stream, asio::dynamic_buffer(raw), "\r\n\r\n",
                                                            asio::as_tuple(asio::use_awaitable));
    if (rec)
        co_return;
    StubRequest captured;
    std::optional<std::size_t> content_length;
    {
        // Drops only the blank line and keeps the last header's line end. "GET / HTTP/1.1\r\nHost:
        // a\r\n\r\n" has head_size 27, so the view holds 25 bytes and is empty after two calls of
        // next_line. The view points into raw, so what is kept must be copied before raw is erased
        // below.
        std::string_view head(raw.data(), head_size - 2);
        auto next_line = [&head] {
            const auto end = head.find("\r\n");
            const std::string_view line = head.substr(0, end);
            head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
            return line;
        };
        const std::string_view request_line = next_line();
        const auto space = request_line.find(' ');
        // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4.
        const auto second = request_line.find(' ', space + 1);
        captured.method = std::string(request_line.substr(0, space));
        captured.target = std::string(request_line.substr(space + 1, second - space - 1));
        while (!head.empty()) {
            const std::string_view line = next_line();
            const auto colon = line.find(':');
            // A line without a colon is kept with the whole line as its name and an empty value.
            std::string_view value = line.substr(colon == std::string_view::npos ? line.size() : colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            captured.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            if (::strcasecmp(captured.headers.back().first.c_str(), "content-length") == 0)
                content_length = std::stoul(captured.headers.back().second);
        }
    }
    // Without a length the body is whatever came with the head; with one, exactly that many
    // bytes, and what follows is the next request.
    captured.body = raw.substr(head_size, content_length.value_or(std::string::npos));
    raw.erase(0, head_size + captured.body.size());
    // With a length of 10 and 4 bytes already here, the body grows to 10 and exactly 6 more are
    // read into its tail, so no byte of a following request is taken. A client that leaves before
    // that is not recorded.
    if (content_length && captured.body.size() < *content_length) {
        const std::size_t have = captured.body.size();
        captured.body.resize(*content_length);
        auto [bec, bn] = co_await asio::async_read(stream, asio::buffer(captured.body.data() + have, *content_length - have),
                                                   asio::as_tuple(asio::use_awaitable));
        if (bec)
            co_return;
    }
    const std::string path = captured.target.substr(0, captured.target.find('?'));

    StubHandler handler;
    {
        // The request is recorded before the reply goes out, so a test that has its answer finds
        // the request in requests(), a 404 included. The handler is copied and called after the
        // lock is released: it may then call the stub's own methods, which take this same mutex.
        std::lock_guard lock(mutex);
        requests.push_back(captured);
        ++hits[path];
        if (auto it = routes.find(path); it != routes.end())
            handler = it->second;
    }
    StubAnswer reply;
    if (handler)
        reply = handler(captured);
    else
        reply.status = 404;
    // Content-Length still reports the size the body would have had, through body_omitted, while
    // no body bytes are sent.
    if (captured.method == "HEAD") {
        reply.body_omitted = reply.body.size();
        reply.body.clear();
    }
    if (!co_await answer(stream, reply))
        co_return;
    }
}

// Returns true only if the connection can carry another request; after a stall, a close or a
// failed write it returns false and serve_requests ends.
template <typename S>
asio::awaitable<bool> HttpsStub::State::answer(S& stream, const StubAnswer& reply) {
    if (reply.stall_before_head) {
        co_await wait_for_close(stream);
        co_return false;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    if (reply.framing == StubFraming::length && !has_length_header(reply))
        head += "Content-Length: " + std::to_string(reply.body.size() + reply.body_omitted) + "\r\n";
    if (reply.framing == StubFraming::chunked)
        head += "Transfer-Encoding: chunked\r\n";
    head += reply.keep_alive ? "\r\n" : "Connection: close\r\n\r\n";
    // A reply that must be cut, split or chunked cannot go out in one write with the head, so
    // those settings override with_head.
    const bool body_with_head = reply.with_head && reply.piece_size == 0 && !reply.stall_after &&
                                !reply.close_after && reply.framing != StubFraming::chunked;
    if (body_with_head)
        head += reply.body;
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (wec)
        co_return false;

    // Zero when the body already left with the head, which skips the loop below. Otherwise a limit
    // shortens only what is sent: a 10-byte body with stall_after 4 still announces 10.
    std::size_t end = body_with_head ? 0 : reply.body.size();
    if (reply.stall_after)
        end = std::min(end, *reply.stall_after);
    if (reply.close_after)
        end = std::min(end, *reply.close_after);
    const std::size_t piece = reply.piece_size > 0 ? reply.piece_size : std::max<std::size_t>(end, 1);
    // With 10 bytes and a piece size of 4 the writes start at 0, 4 and 8 and carry 4, 4 and 2
    // bytes; before_piece runs with 1 and 2.
    for (std::size_t at = 0; at < end; at += piece) {
        if (at > 0 && reply.before_piece)
            reply.before_piece(at / piece);
        const std::string_view data = std::string_view(reply.body).substr(at, std::min(piece, end - at));
        // A named string, because the buffer only refers to its bytes and they must live until the
        // write has finished.
        const std::string out = reply.framing == StubFraming::chunked ? chunk(data) : std::string(data);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return false;
    }
    // Checked before stall_after, so the connection is dropped if both are set, after the smaller
    // of the two counts.
    if (reply.close_after) {
        boost::system::error_code ignored;
        stream.lowest_layer().close(ignored);  // no TLS close, no last chunk
        co_return false;
    }
    if (reply.stall_after) {
        co_await wait_for_close(stream);
        co_return false;
    }
    if (reply.framing == StubFraming::chunked) {
        // The string_view keeps the literal's terminating zero byte out of the buffer; a char
        // array would send it too.
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return false;
    }
    // With close framing the end of the connection is the only mark of the body's end, so
    // keep_alive is overruled there.
    if (reply.keep_alive && reply.framing != StubFraming::close)
        co_return true;
    if constexpr (std::is_same_v<S, Stream>) {
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    } else {
        boost::system::error_code ignored;
        // Closes only the sending side, which the client reads as the end of the body, then drains
        // until the client leaves. Closing with unread input could reset the connection and lose
        // the end of the reply.
        stream.shutdown(tcp::socket::shutdown_send, ignored);
        co_await wait_for_close(stream);
    }
    co_return false;
}

void prepare_https_test_process() {
    // libcurl takes proxies from these variables, and a proxy set on the machine could divert
    // requests meant for the stub.
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "ALL_PROXY", "NO_PROXY"})
        ::unsetenv(name);
    if (!ct::net::global_init_https())
        std::abort();
}

// Must run before the thread starts: the queued accept_loop is the work that keeps io.run() from
// returning at once. The socket already listens on return, so early clients wait in the backlog.
// Port 0 lets the system choose, and a port that cannot be bound throws before there is a thread
// to join.
void HttpsStub::State::start(std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    asio::co_spawn(io, accept_loop(), asio::detached);
}

HttpsStub::HttpsStub(const TestCa& ca, const std::vector<std::string>& names) : HttpsStub(ca, names, 0) {}

HttpsStub::HttpsStub(const TestCa& ca, const std::vector<std::string>& names, std::uint16_t port)
    : state_(std::make_shared<State>()) {
    const TestLeaf leaf = ca.issue_leaf(names);
    state_->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
    state_->tls.use_certificate_chain(asio::buffer(leaf.certificate_pem));
    state_->tls.use_private_key(asio::buffer(leaf.private_key_pem), asio::ssl::context::pem);
    // The callback keeps a bare pointer to the log, which is valid because the log and the TLS
    // context belong to the same State.
    SSL_CTX_set_client_hello_cb(state_->tls.native_handle(), record_client_hello, &state_->hellos);
    state_->start(port);
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

HttpsStub::HttpsStub() : state_(std::make_shared<State>()) {
    state_->plain = true;
    state_->start(0);
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

// Stopping abandons open connections instead of finishing them, stalled ones included. The join
// still waits for a handler or before_piece that is running, so a test that blocks in one must
// release it first.
HttpsStub::~HttpsStub() {
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t HttpsStub::port() const noexcept { return state_->acceptor.local_endpoint().port(); }

void HttpsStub::route(const std::string& path, StubAnswer answer) {
    // Wrapping the answer leaves serve_requests with one kind of route. Each request gets a fresh
    // copy, so clearing the body for HEAD does not affect later requests.
    route(path, StubHandler([answer = std::move(answer)](const StubRequest&) { return answer; }));
}

void HttpsStub::route(const std::string& path, StubHandler handler) {
    std::lock_guard lock(state_->mutex);
    // Replaces an earlier handler for the path; a request already being answered goes on with the
    // copy it took.
    state_->routes[path] = std::move(handler);
}

std::vector<StubRequest> HttpsStub::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HttpsStub::hits(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->hits.find(path);
    // A path that was never requested counts as 0, and the lookup adds no entry. Requests that got
    // a 404 are counted too.
    return it == state_->hits.end() ? 0 : it->second;
}

std::size_t HttpsStub::connections() const { return state_->connections; }
std::size_t HttpsStub::handshakes() const { return state_->handshakes; }
std::size_t HttpsStub::resumed_handshakes() const { return state_->resumed; }
std::vector<StubClientHello> HttpsStub::client_hellos() const {
    std::lock_guard lock(state_->hellos.mutex);
    return state_->hellos.hellos;
}
std::size_t HttpsStub::closed_connections() const { return state_->closed; }

#ifdef CT_TEST_HOOKS
ct::net::ConnectTo HttpsStub::connect_to(const std::string& host, std::uint16_t port) const {
    // The parameter hides the method of the same name, so this-> is needed to get the stub's real
    // port.
    return ct::net::ConnectTo{host, port, this->port()};
}
#endif

StubHandler echo_method_and_length() {
    return [](const StubRequest& request) {
        StubAnswer answer;
        answer.body = request.method + " " + std::to_string(request.body.size());
        return answer;
    };
}

}  // namespace ct::test
