/*
 * Builds the pieces a proxy test wires together on loopback: threads that run the proxy's
 * coroutines, a signer and a backend with chosen outcomes, and blocking clients. A test opens a
 * RawClient, asks for a tunnel with CONNECT, then may lay TunnelTls over the same socket, which it
 * borrows. Both clients parse answers through read_whole and carry unread bytes from call to call
 * in a buffer of their own. Plain reads are bounded by poll before each read; TLS response and
 * byte reads are bounded by a Deadline that shuts the socket down, after which that connection is
 * finished.
 */
#include "session_proxy_kit.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/random.hpp"
#include "ct-base/x509.hpp"
#include "support/test_proxy_ca.hpp"

namespace ct::proxy_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// The number of threads is also the runtime's concurrency hint: with one, the scheduler knows
// no other thread polls for it, as on the thread `run` gives its proxy.
Runtime::Runtime(int threads) : io_(threads) {
    // Must exist before the threads start: without the guard, run() would return at once on an
    // io_context that has no work yet.
    work_.emplace(io_.get_executor());
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { io_.run(); });
}

// Stops without waiting for pending operations; their handlers are destroyed with io_. It joins,
// so it must not run on one of the runtime's own threads.
Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
        t.join();
}

ct::proxy::ProxyCa make_test_proxy_ca() { return ct::test::make_test_proxy_ca(); }

// ca_pem_ reads from ca_, which works because the class declares ca_ first.
TestLeafSigner::TestLeafSigner() : ca_(make_test_proxy_ca()), ca_pem_(ca_.certificate_pem) {}

// The arguments are references and the coroutine starts only when awaited, so the caller's strings
// must live until it finishes.
asio::awaitable<ct::base::Result<std::vector<std::uint8_t>>> TestLeafSigner::sign(const std::string& type,
                                                                                const std::string& name,
                                                                                const std::string& host,
                                                                                const std::string& csr_pem) {
    {
        // Recorded before the mode is looked at, so refused calls show up in calls() too. The
        // block frees the mutex before the signing work.
        std::lock_guard lock(mutex_);
        calls_.push_back(SignCall{type, name, host, csr_pem});
    }
    const ct::base::SystemClock clock;
    switch (mode.load()) {
        case SignerMode::refuse:
            co_return ct::base::Error::denied("Proxy CSR does not match the bound host");
        // Puts a fresh key in place of the caller's: the leaf names the right host, but its public
        // key is not the one in csr_pem. The recorded call still holds the caller's request.
        case SignerMode::other_key: {
            auto key = ct::base::crypto::generate_p256_key();
            auto csr = ct::base::x509::certificate_request_pem(*key, host);
            co_return ct::proxy::sign_proxy_leaf(ca_, host, *csr, clock);
        }
        case SignerMode::sign:
            break;
    }
    co_return ct::proxy::sign_proxy_leaf(ca_, host, csr_pem, clock);
}

// Returns a copy taken under the lock, so a test can inspect it while the runtime's threads go on
// signing.
std::vector<SignCall> TestLeafSigner::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

StubUpstreamBackend::StubUpstreamBackend(ct::proxy::ProxyBindingMap bindings,
                                         std::shared_ptr<ct::proxy::LeafSigner> signer,
                                         std::optional<std::uint16_t> upstream_port)
    : GatewayBackend(std::move(bindings), std::move(signer), std::chrono::seconds(30)),
      upstream_port_(upstream_port) {}

// Ignores the host it is asked for: with a port set, each name leads to the same local stub.
asio::awaitable<ct::base::Result<tcp::socket>> StubUpstreamBackend::connect_upstream(const std::string&) {
    // Counts attempts, not successes: a refused or hanging connect is included.
    ++upstream_calls;
    const auto executor = co_await asio::this_coro::executor;
    if (!upstream_port_) {
        // Stands for an upstream that never answers. as_tuple returns a cancelled wait as a value
        // rather than an exception, so the coroutine still ends with an Error.
        asio::steady_timer forever(executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return ct::base::Error::other("never connected");
    }
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), *upstream_port_),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return ct::base::Error::os(ec.value(), "connect");
    co_return std::move(socket);
}

ct::proxy::ProxyBindingMap bindings_for(const std::vector<std::string>& hosts, std::uint16_t gateway_port,
                                        const std::string& token) {
    std::vector<ct::proxy::ProxyBinding> list;
    for (const auto& host : hosts)
        list.push_back(ct::proxy::ProxyBinding{"api_key", "svc", host,
                                               "http://127.0.0.1:" + std::to_string(gateway_port) + "/",
                                               ct::base::SecretString(token)});
    auto map = ct::proxy::validate_proxy_bindings(std::move(list));
    if (!map)
        throw std::runtime_error(map.error().message);
    return std::move(*map);
}

namespace {

// poll also returns a positive count for a hang-up or socket error, so a closed peer counts as
// readable and the read that follows reports the end. A timeout (0) and a failed poll (-1) both
// give false.
bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// A plain socket keeps nothing back in user space, so poll alone tells whether a read would block.
template <typename Stream>
bool has_pending(Stream&) {
    return false;
}
// The TLS layer may hold records it read ahead, which neither the socket nor SSL_pending
// shows: its reads block, and a Deadline bounds them instead.
bool has_pending(asio::ssl::stream<tcp::socket&>&) { return true; }

// Shuts the socket down when the limit passes first, which ends a blocked read.
class Deadline {
  public:
    // Takes a bare descriptor, so the socket must stay open for as long as the Deadline lives.
    Deadline(int fd, std::chrono::milliseconds limit)
        : thread_([this, fd, limit] {
              std::unique_lock lock(mutex_);
              // The predicate covers spurious wake-ups and a done_ set before the wait began; the
              // result is false only if the limit passed with done_ still unset.
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  // Set before the shutdown and under the lock, so a reader woken by the shutdown
                  // finds expired() true.
                  expired_ = true;
                  ::shutdown(fd, SHUT_RDWR);
              }
          }) {}
    // Wakes the thread early and joins it, so no shutdown can hit the descriptor once the Deadline
    // is gone.
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool expired_ = false;
    // Declared last: the thread starts in the constructor and uses the mutex, the condition
    // variable and both flags, which must be built by then.
    std::thread thread_;
};

int fd_of(tcp::socket& socket) { return socket.native_handle(); }
int fd_of(asio::ssl::stream<tcp::socket&>& stream) { return stream.next_layer().native_handle(); }

// Reads (with the parser, or raw) only once something has arrived, so no read blocks for long.
template <typename Stream>
bool readable(Stream& stream, std::chrono::steady_clock::time_point until) {
    if (has_pending(stream))
        return true;
    // Rounds down to whole milliseconds, so with 0.4 ms left the count is 0 and the wait is over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 && wait_readable(fd_of(stream), left);
}

// Reads on until the stream ends or the time is up, even after bytes have arrived. Without
// `bytes`, an end counts only if nothing came first; with it, an end counts regardless and the
// caller judges the content. Three leftover bytes followed by an end give false in the first case,
// true in the second.
template <typename Stream>
bool ends_within(Stream& stream, beast::flat_buffer& buffer, std::chrono::milliseconds limit, std::string* bytes) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // Bytes an earlier read left in the buffer arrived before the end, so they count as seen.
    std::string seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    char scratch[4096];
    while (readable(stream, until)) {
        boost::system::error_code ec;
        const std::size_t n = stream.read_some(asio::buffer(scratch), ec);
        seen.append(scratch, n);
        // Any read error is taken as the end, a reset as much as an orderly close.
        if (ec) {
            if (bytes)
                *bytes = seen;
            return bytes != nullptr || seen.empty();
        }
    }
    if (bytes)
        *bytes = seen;
    return false;
}

// Feeds the parser from `buffer` first and reads the stream only when the parser cannot go on.
// Bytes beyond the message stay in `buffer` for the next call. Gives nullopt on malformed input, a
// timeout or a message cut short.
template <typename Stream>
std::optional<Response> read_whole(Stream& stream, beast::flat_buffer& buffer, bool head, bool header_only) {
    http::response_parser<http::string_body> parser;
    // Lifts Beast's default body limit, which would make a large answer fail.
    parser.body_limit(boost::none);
    // Without eager parsing the parser stops after the header, so whatever follows a CONNECT
    // answer is left in the buffer instead of being taken for a body.
    parser.eager(!header_only);
    // An answer to HEAD may carry a Content-Length with no body after it; without skip the parser
    // would wait for those bytes.
    if (head)
        parser.skip(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto done = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
    while (!done()) {
        if (buffer.size() > 0) {
            boost::system::error_code ec;
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            // need_more only says the message is incomplete; other errors are final.
            if (ec && ec != http::error::need_more) {
                fprintf(stderr, "DEBUG parse %s [%.*s]\n", ec.message().c_str(), (int)std::min<size_t>(200, buffer.size()), (const char*)buffer.data().data());
                return std::nullopt;
            }
            // Progress was made, so check for completion before reading: a read after the last
            // byte would wait for data that may never come.
            if (used > 0)
                continue;
        }
        if (!readable(stream, until))
            return std::nullopt;
        boost::system::error_code ec;
        const std::size_t n = stream.read_some(buffer.prepare(65536), ec);
        buffer.commit(n);
        if (ec) {
            // Parse the bytes that came along with the error first; the next read meets the error
            // again.
            if (n > 0)
                continue;
            // A body with neither a length nor chunking ends when the connection does, and put_eof
            // completes it. If a declared length is not reached, put_eof fails and the answer is
            // dropped.
            if (parser.is_header_done() && !header_only) {
                boost::system::error_code eof_ec;
                parser.put_eof(eof_ec);
                if (!eof_ec)
                    continue;
            }
            fprintf(stderr, "DEBUG read %s hd=%d\n", ec.message().c_str(), (int)parser.is_header_done());
            return std::nullopt;
        }
    }
    return parser.release();
}

}  // namespace

// io_ is never run: the client uses only synchronous calls. A failed connect throws.
RawClient::RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
}

void RawClient::send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

std::optional<Response> RawClient::read_response(bool head) { return read_whole(socket_, buffer_, head, false); }

std::optional<Response> RawClient::read_head() { return read_whole(socket_, buffer_, false, true); }

bool RawClient::sees_end_within(std::chrono::milliseconds limit, std::string* bytes) {
    return ends_within(socket_, buffer_, limit, bytes);
}

// Reads just the header of the answer, so tunnel bytes that arrive with it stay in buffer_ for
// read_exact. TunnelTls reads the socket directly and does not look there.
bool RawClient::connect_tunnel(const std::string& authority, const std::string& token) {
    send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nProxy-Authorization: Bearer " + token +
         "\r\n\r\n");
    const auto head = read_head();
    return head && head->result_int() == 200;
}

std::string RawClient::read_exact(std::size_t n) {
    std::string out(static_cast<const char*>(buffer_.data().data()), std::min(n, buffer_.size()));
    buffer_.consume(out.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char scratch[65536];
    while (out.size() < n && readable(socket_, until)) {
        boost::system::error_code ec;
        // Asks for no more than is missing, so later bytes stay in the socket. With n = 10 and 4
        // bytes buffered, the first read takes at most 6.
        const std::size_t got = socket_.read_some(asio::buffer(scratch, std::min(sizeof scratch, n - out.size())), ec);
        out.append(scratch, got);
        if (ec)
            break;
    }
    return out;
}

// Closes only the sending side; answers can still be read.
void RawClient::shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

// The stream holds a reference to the client's socket, so the RawClient must outlive this object.
// The settings have to be in place before handshake().
TunnelTls::TunnelTls(RawClient& client, const std::string& ca_pem, const std::string& host, int max_version,
                     const std::string& alpn)
    : context_(asio::ssl::context::tls_client), stream_(client.socket(), context_) {
    context_.add_certificate_authority(asio::buffer(ca_pem));
    context_.set_verify_mode(asio::ssl::verify_peer);
    // The stream's SSL object already exists: its own settings are the ones that count.
    SSL* ssl = stream_.native_handle();
    // Level 0 lets OpenSSL use old protocol versions that higher levels refuse, which a low
    // max_version needs.
    SSL_set_security_level(ssl, 0);
    if (max_version != 0) {
        // Lowers the floor as well, or a low maximum could leave an empty range. TLS1_1_VERSION as
        // the maximum thus offers TLS 1.0 and 1.1.
        SSL_set_min_proto_version(ssl, TLS1_VERSION);
        SSL_set_max_proto_version(ssl, max_version);
    }
    // Each name is preceded by its length in one byte, so "h2" is passed as the three bytes 2,
    // 'h', '2'.
    if (!alpn.empty())
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
    SSL_set_tlsext_host_name(stream_.native_handle(), host.c_str());
    stream_.set_verify_callback(asio::ssl::host_name_verification(host));
}

// When the time runs out the Deadline shuts the socket, the blocked handshake fails and the result
// is false.
bool TunnelTls::handshake() {
    Deadline deadline(fd_of(stream_), std::chrono::seconds(10));
    boost::system::error_code ec;
    stream_.handshake(asio::ssl::stream_base::client, ec);
    return !ec;
}

// The name belongs to the SSL object and has no terminating zero, so it is copied by length.
std::string TunnelTls::selected_alpn() {
    const unsigned char* data = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
}

// On the client side the chain includes the leaf: a leaf sent with one issuer gives 2. The stack
// is borrowed and must not be freed.
int TunnelTls::peer_chain_length() {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream_.native_handle());
    return chain ? sk_X509_num(chain) : 0;
}

// Call after a successful handshake, when there is a peer certificate. The certificate is
// borrowed, but i2d_X509 allocates the output because der starts null, so that buffer is freed
// here.
std::string TunnelTls::peer_certificate_der() {
    X509* cert = SSL_get0_peer_certificate(stream_.native_handle());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

std::string TunnelTls::peer_public_key_der() {
    X509* cert = SSL_get0_peer_certificate(stream_.native_handle());
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

void TunnelTls::send(std::string_view bytes) { asio::write(stream_, asio::buffer(bytes)); }

std::optional<Response> TunnelTls::read_response(bool head) {
    Deadline deadline(fd_of(stream_), std::chrono::seconds(10));
    auto res = read_whole(stream_, buffer_, head, false);
    // An answer that completes as the limit passes is dropped too, since the socket has been shut
    // down by then.
    return deadline.expired() ? std::nullopt : res;
}

// A silent peer also ends the read, through the Deadline's own shutdown, and ends_within then
// reports an end. expired() tells the two apart, so it must be asked after the read. A false
// result from a timeout leaves the connection unusable.
bool TunnelTls::sees_end_within(std::chrono::milliseconds limit) {
    Deadline deadline(fd_of(stream_), limit);
    const bool ended = ends_within(stream_, buffer_, limit + std::chrono::seconds(1), nullptr);
    return ended && !deadline.expired();
}

// Has no poll: each read blocks until bytes, an end or the Deadline's shutdown, and a timeout
// shows only as a short result.
std::string TunnelTls::read_exact(std::size_t n) {
    std::string out(static_cast<const char*>(buffer_.data().data()), std::min(n, buffer_.size()));
    buffer_.consume(out.size());
    Deadline deadline(fd_of(stream_), std::chrono::seconds(10));
    char scratch[65536];
    while (out.size() < n) {
        boost::system::error_code ec;
        const std::size_t got = stream_.read_some(asio::buffer(scratch, std::min(sizeof scratch, n - out.size())), ec);
        out.append(scratch, got);
        if (ec)
            break;
    }
    return out;
}

// The string is a byte container that may hold zeros, so use its size, not C string functions.
std::string random_bytes_text(std::size_t n) {
    auto bytes = ct::base::random_bytes(n);
    return std::string(bytes->begin(), bytes->end());
}

std::string write_temp_file(const std::string& name, const std::string& text) {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char folder[] = "/tmp/ct-proxy-test-XXXXXX";
    if (!::mkdtemp(folder))
        throw std::runtime_error("mkdtemp");
    const std::string path = std::string(folder) + "/" + name;
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the path is returned. Nothing here deletes the folder afterwards.
    std::ofstream(path) << text;
    return path;
}

}  // namespace ct::proxy_test
