#include "ct-proxy/session_proxy.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-async/continued.hpp"
#include "ct-base/random.hpp"
#include "ct-proxy/session_proxy_gateway.hpp"
#include "ct-proxy/session_proxy_rules.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;

namespace {

constexpr int kConnectionPermits = 64;
constexpr int kKeepAliveSeconds = 20;
using ct::async::use_tuple_continued;

using Strand = asio::strand<asio::any_io_executor>;

// Close functions of running tasks. Once closed, a late registration is closed at once.
class CloseRegistry {
  public:
    std::uint64_t add(std::function<void()> close) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                closers_.emplace(++next_, std::move(close));
                return next_;
            }
        }
        close();
        return 0;
    }
    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        closers_.erase(id);
    }
    void close_all() {
        std::map<std::uint64_t, std::function<void()>> closers;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            closers.swap(closers_);
        }
        for (auto& [id, close] : closers)
            close();
    }
    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> closers_;
};

class Registration {
  public:
    Registration(std::shared_ptr<CloseRegistry> registry, std::function<void()> close)
        : registry_(std::move(registry)), id_(registry_->add(std::move(close))) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        if (id_ != 0)
            registry_->remove(id_);
    }

  private:
    std::shared_ptr<CloseRegistry> registry_;
    std::uint64_t id_;
};

// The sockets of one task; closing ends every operation on them.
struct TaskSockets {
    explicit TaskSockets(tcp::socket socket) : client(std::move(socket)) {}
    tcp::socket client;
    std::optional<TlsStream> tls;
    std::optional<tcp::socket> upstream;
    bool stopped = false;

    void close() {
        stopped = true;
        boost::system::error_code ignored;
        client.close(ignored);
        if (tls)
            tls->lowest_layer().close(ignored);
        if (upstream)
            upstream->close(ignored);
    }
};

// A close function that runs on the task's strand, and does nothing once the task is gone.
std::function<void()> closer_on(const asio::any_io_executor& strand, const std::shared_ptr<TaskSockets>& sockets) {
    return [strand, weak = std::weak_ptr<TaskSockets>(sockets)] {
        asio::post(strand, [weak] {
            if (auto s = weak.lock())
                s->close();
        });
    };
}

bool set_connection_keepalive(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (ec)
        return false;
    const int seconds = kKeepAliveSeconds;
    const int fd = socket.native_handle();
    return ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) == 0 &&
           ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) == 0;
}

SecretString hex_token(const ct::base::SecretBuffer& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    SecretString out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes.span()) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

}  // namespace

void set_no_delay(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

struct SessionProxy::Shared {
    Shared(const asio::any_io_executor& ex, SecretString t, std::set<std::string, std::less<>> h,
           std::shared_ptr<ProxyBackend> b, SessionProxyLimits l, ProxyRuntime r)
        : executor(ex), runtime(r), token(std::move(t)), hosts(std::move(h)), backend(std::move(b)), limits(l),
          accept_strand(asio::make_strand(ex)), acceptor(accept_strand) {}

    // The executor of a new connection: a strand of its own, unless the runtime has a single
    // thread, where every handler already runs one after another and a strand would only add
    // its queue and its lock to every completion.
    asio::any_io_executor connection_executor() const {
        if (runtime == ProxyRuntime::one_thread)
            return executor;
        return asio::make_strand(executor);
    }

    asio::any_io_executor executor;
    ProxyRuntime runtime;
    SecretString token;
    std::set<std::string, std::less<>> hosts;
    std::shared_ptr<ProxyBackend> backend;
    SessionProxyLimits limits;
    std::atomic<int> permits{kConnectionPermits};
    std::shared_ptr<CloseRegistry> stop = std::make_shared<CloseRegistry>();
    Strand accept_strand;
    tcp::acceptor acceptor;
};

namespace {

using Shared = SessionProxy::Shared;

// One permit of the connection limit, returned when the last holder lets go.
class Permit {
  public:
    explicit Permit(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { ++shared_->permits; }

  private:
    std::shared_ptr<Shared> shared_;
};

bool try_take_permit(Shared& shared) {
    int free = shared.permits.load();
    while (free > 0)
        if (shared.permits.compare_exchange_weak(free, free - 1))
            return true;
    return false;
}

// Copies in one direction until the end of the stream, then shuts down the writing side of
// the other connection; any error closes both.
asio::awaitable<void> relay(tcp::socket& from, tcp::socket& to, TaskSockets& sockets) {
    // Room for several TLS records at once: a bulk answer then takes a few reads and writes per
    // direction instead of one or two per record.
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), use_tuple_continued);
        if (rec == asio::error::eof) {
            boost::system::error_code ignored;
            to.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        if (rec) {
            sockets.close();
            co_return;
        }
        auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), use_tuple_continued);
        if (wec) {
            sockets.close();
            co_return;
        }
    }
}

asio::awaitable<void> serve_tunnel(std::shared_ptr<Shared> shared, std::shared_ptr<TaskSockets> sockets,
                                   std::string early_bytes, std::string host, TlsServerConfig tls_config,
                                   [[maybe_unused]] std::shared_ptr<Permit> permit) {
    // The permit is held until the tunnel ends.
    const auto strand = co_await asio::this_coro::executor;
    const Registration registration(shared->stop, closer_on(strand, sockets));
    const std::weak_ptr<TaskSockets> weak = sockets;

    if (tls_config) {
        sockets->tls.emplace(std::move(sockets->client), *tls_config);
        asio::steady_timer limit(strand, shared->limits.tls_handshake);
        limit.async_wait([weak](boost::system::error_code ec) {
            if (!ec)
                if (auto s = weak.lock())
                    s->close();
        });
        auto [hec, used] = co_await sockets->tls->async_handshake(asio::ssl::stream_base::server,
                                                                  asio::buffer(early_bytes), use_tuple_continued);
        limit.cancel();
        if (hec || sockets->stopped)
            co_return;
        co_await serve_tunnel_requests(*sockets->tls, host, *shared->backend);
        co_return;
    }

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer limit(strand, shared->limits.upstream_connect);
    auto connect = shared->backend->connect_upstream(host);
    auto expire = limit.async_wait(use_tuple_continued);
    auto first_of = std::move(connect) || std::move(expire);
    auto connected = co_await std::move(first_of);
    if (connected.index() != 0 || sockets->stopped)
        co_return;
    auto& upstream = std::get<0>(connected);
    if (!upstream)
        co_return;
    sockets->upstream.emplace(std::move(*upstream));
    set_no_delay(*sockets->upstream);
    if (!early_bytes.empty()) {
        auto [wec, n] = co_await asio::async_write(*sockets->upstream, asio::buffer(early_bytes), use_tuple_continued);
        if (wec)
            co_return;
    }
    auto to_upstream = relay(sockets->client, *sockets->upstream, *sockets);
    auto to_client = relay(*sockets->upstream, sockets->client, *sockets);
    auto both = std::move(to_upstream) && std::move(to_client);
    co_await std::move(both);
}

std::vector<std::string_view> proxy_authorization_values(const http::request<http::string_body>& req) {
    std::vector<std::string_view> values;
    for (const auto& field : req)
        if (beast::iequals(field.name_string(), "proxy-authorization"))
            values.push_back(field.value());
    return values;
}

asio::awaitable<void> serve_proxy_connection(std::shared_ptr<Shared> shared, std::shared_ptr<CloseRegistry> connections,
                                             std::shared_ptr<TaskSockets> sockets, std::shared_ptr<Permit> permit) {
    const auto strand = co_await asio::this_coro::executor;
    const Registration registration(connections, closer_on(strand, sockets));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxRequestHeadBytes);
        parser.body_limit(kMaxTunnelBodyBytes);
        auto [rec, n] = co_await http::async_read(sockets->client, buffer, parser, use_tuple_continued);
        if (rec || sockets->stopped)
            co_return;
        const auto& req = parser.get();
        const auto values = proxy_authorization_values(req);
        const bool authenticated = check_proxy_auth(values, shared->token.view());
        auto decision = decide_connect(authenticated, req.method_string(), req.target(), shared->hosts);
        TlsServerConfig tls_config;
        if (decision.action == ConnectAction::intercept) {
            const std::string& host = decision.host;
            auto config = co_await shared->backend->leaf_server_config(host);
            if (config) {
                tls_config = std::move(*config);
            } else {
                decision.action = ConnectAction::refuse;
                decision.refusal = kCannotAuthorizeLeaf;
            }
        }
        if (sockets->stopped)
            co_return;
        if (decision.action == ConnectAction::refuse) {
            const bool keep_alive = req.keep_alive();
            if (!co_await write_text_answer(sockets->client, decision.refusal, req.version(), keep_alive) ||
                !keep_alive)
                co_return;
            continue;
        }
        // No length and no transfer coding: the tunnel begins right after this head.
        http::response<http::empty_body> established{http::status::ok, req.version()};
        auto [wec, written] = co_await http::async_write(sockets->client, established, use_tuple_continued);
        if (wec || sockets->stopped)
            co_return;
        std::string early_bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
        auto tunnel = std::make_shared<TaskSockets>(std::move(sockets->client));
        asio::co_spawn(strand,
                       serve_tunnel(shared, std::move(tunnel), std::move(early_bytes), std::move(decision.host),
                                    std::move(tls_config), std::move(permit)),
                       asio::detached);
        co_return;
    }
}

asio::awaitable<void> run_proxy_accept_loop(std::shared_ptr<Shared> shared) {
    auto connections = std::make_shared<CloseRegistry>();
    for (;;) {
        const asio::any_io_executor strand = shared->connection_executor();
        auto [ec, socket] = co_await shared->acceptor.async_accept(strand, use_tuple_continued);
        if (ec || shared->stop->closed())
            break;
        if (!try_take_permit(*shared)) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        auto permit = std::make_shared<Permit>(shared);
        if (!set_connection_keepalive(socket)) {
            boost::system::error_code ignored;
            socket.close(ignored);
            continue;
        }
        set_no_delay(socket);
        asio::co_spawn(strand,
                       serve_proxy_connection(shared, connections, std::make_shared<TaskSockets>(std::move(socket)),
                                              std::move(permit)),
                       asio::detached);
    }
    boost::system::error_code ignored;
    shared->acceptor.close(ignored);
    connections->close_all();
}

}  // namespace

asio::awaitable<Result<tcp::socket>> ProxyBackend::connect_upstream(const std::string& host) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(host, "443", use_tuple_continued);
    if (rec)
        co_return Error::os(rec.value(), "Cannot resolve the upstream host");
    if (results.empty())
        co_return Error::other("The upstream host has no address");
    boost::system::error_code last;
    for (const auto& entry : results) {
        tcp::socket socket(executor);
        auto [cec] = co_await socket.async_connect(entry.endpoint(), use_tuple_continued);
        if (!cec) {
            set_no_delay(socket);
            co_return std::move(socket);
        }
        last = cec;
    }
    co_return Error::os(last.value(), "Cannot connect to the upstream host");
}

SessionProxy::SessionProxy(std::uint16_t port, SecretString token, std::shared_ptr<Shared> shared)
    : port_(port), token_(std::move(token)), shared_(std::move(shared)) {}

SessionProxy::SessionProxy(SessionProxy&& other) noexcept
    : port_(other.port_), token_(std::move(other.token_)), shared_(std::move(other.shared_)) {}

SessionProxy::~SessionProxy() {
    if (!shared_)
        return;
    shared_->stop->close_all();
    asio::post(shared_->accept_strand, [shared = shared_] {
        boost::system::error_code ignored;
        shared->acceptor.close(ignored);
    });
}

Result<SessionProxy> start_session_proxy(const asio::any_io_executor& executor, std::shared_ptr<ProxyBackend> backend,
                                         std::set<std::string, std::less<>> intercepted_hosts,
                                         SessionProxyLimits limits, ProxyRuntime runtime) {
    if (!valid_intercepted_hosts(intercepted_hosts))
        return Error::invalid("Explicit proxy bindings require valid HTTPS hosts");
    auto shared = std::make_shared<Shared>(executor, SecretString(), std::move(intercepted_hosts), std::move(backend),
                                           limits, runtime);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    shared->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        shared->acceptor.bind(endpoint, ec);
    if (!ec)
        shared->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Error::os(ec.value(), "Cannot bind the session proxy");
    const auto local = shared->acceptor.local_endpoint(ec);
    if (ec)
        return Error::os(ec.value(), "Cannot read the session proxy address");
    auto raw = ct::base::random_secret(32);
    if (!raw)
        return Error::other("Cannot create the session proxy token");
    SecretString token = hex_token(*raw);
    raw->wipe();
    shared->token = token;
    asio::co_spawn(shared->accept_strand, run_proxy_accept_loop(shared), asio::detached);
    return SessionProxy(local.port(), std::move(token), std::move(shared));
}

}  // namespace ct::proxy
