#include "ct-proxy/session_proxy_gateway.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "ct-base/secret.hpp"
#include "ct-async/continued.hpp"
#include "ct-net/url.hpp"
#include "ct-proxy/session_proxy_heads.hpp"

namespace ct::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using ct::base::Error;
using ct::base::Result;

namespace {

using ct::async::use_tuple_continued;
constexpr std::size_t kBodyPiece = 64 * 1024;  // at most what one read of the gateway brings

// The fields of the request to the gateway live in wiping storage: one of them is the
// binding's gateway token.
using GatewayFields = http::basic_fields<ct::base::WipingAllocator<char>>;
using UpstreamRequest = http::request<http::string_body, GatewayFields>;

// A request to the gateway: written by the library, or as a head written by hand (in wiping
// storage, for the token it carries) and the body.
struct OutgoingRequest {
    UpstreamRequest* library = nullptr;
    std::string_view method;
    std::string_view head;
    std::string_view body;
};

Error request_failed() { return Error::other("Helper gateway request failed"); }

bool is_token_text(std::string_view text) {
    if (text.empty())
        return false;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

// The time limit of every gateway request (its answer read to the end included), kept for all
// requests by one timer. A timer armed and cancelled per request costs a timer update and a
// cancelled handler handed between threads each time; here a request only notes its deadline,
// and the one timer wakes at the earliest deadline still open.
class RequestDeadlines : public std::enable_shared_from_this<RequestDeadlines> {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RequestDeadlines(std::chrono::milliseconds limit) : limit_(limit) {}

    // From now on `socket` is closed on `strand` once the limit has passed, unless the key is
    // given back first.
    std::uint64_t watch(const asio::any_io_executor& strand, std::weak_ptr<tcp::socket> socket) {
        std::lock_guard lock(mutex_);
        const std::uint64_t key = ++next_;
        // Every request has the same limit: the order of the keys is the order of the deadlines.
        open_.emplace(key, Open{Clock::now() + limit_, strand, std::move(socket)});
        if (!armed_) {
            if (!timer_)
                timer_.emplace(strand);
            arm_locked();
        }
        return key;
    }

    void release(std::uint64_t key) {
        std::lock_guard lock(mutex_);
        open_.erase(key);
    }

  private:
    struct Open {
        Clock::time_point deadline;
        asio::any_io_executor strand;
        std::weak_ptr<tcp::socket> socket;
    };

    void arm_locked() {
        armed_ = true;
        timer_->expires_at(open_.begin()->second.deadline);
        timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec)
                return;
            if (auto self = weak.lock())
                self->expire();
        });
    }

    void expire() {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        while (!open_.empty() && open_.begin()->second.deadline <= now) {
            Open& open = open_.begin()->second;
            asio::post(open.strand, [socket = std::move(open.socket)] {
                if (auto s = socket.lock()) {
                    boost::system::error_code ignored;
                    s->close(ignored);
                }
            });
            open_.erase(open_.begin());
        }
        armed_ = false;
        if (!open_.empty())
            arm_locked();
    }

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::map<std::uint64_t, Open> open_;
    std::uint64_t next_ = 0;
    std::optional<asio::steady_timer> timer_;
    bool armed_ = false;
};

// Loopback HTTP/1.1 to the helper's gateways, with idle connections kept per gateway address.
class GatewayClient {
  public:
    explicit GatewayClient(std::chrono::milliseconds limit)
        : deadlines_(std::make_shared<RequestDeadlines>(limit)) {}

    // One request's use of a connection; the request's time limit runs while it lives.
    struct Connection {
        Connection(tcp::socket s, tcp::endpoint e, std::shared_ptr<RequestDeadlines> d)
            : socket(std::move(s)), endpoint(std::move(e)), deadlines(std::move(d)) {}
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        ~Connection() {
            if (watch != 0)
                deadlines->release(watch);
        }
        tcp::socket socket;
        tcp::endpoint endpoint;
        std::shared_ptr<RequestDeadlines> deadlines;
        std::uint64_t watch = 0;
        beast::flat_buffer buffer;
        // The answer's head was read by the library's parser, which reads the body too, or by
        // hand (a plain head under a length): then the body's bytes still to come.
        std::optional<http::response_parser<http::buffer_body>> parser;
        std::optional<std::uint64_t> plain_remaining;

        bool answer_done() const { return plain_remaining ? *plain_remaining == 0 : parser->is_done(); }
    };

    asio::awaitable<Result<GatewayResponse>> send(const tcp::endpoint& endpoint, const OutgoingRequest& request,
                                                  bool head);

    // Only a connection whose buffer holds nothing more comes back; its buffer's room goes
    // with it, so that a kept connection's next answer is read without a new allocation.
    void give_back(Connection& connection) {
        if (connection.watch != 0)
            connection.deadlines->release(std::exchange(connection.watch, 0));
        std::lock_guard lock(mutex_);
        idle_[connection.endpoint].push_back(Idle{std::move(connection.socket), std::move(connection.buffer)});
    }

  private:
    struct Idle {
        tcp::socket socket;
        beast::flat_buffer buffer;
    };

    std::optional<Idle> take_idle(const tcp::endpoint& endpoint) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(endpoint);
        if (it == idle_.end() || it->second.empty())
            return std::nullopt;
        Idle idle = std::move(it->second.back());
        it->second.pop_back();
        return idle;
    }

    std::shared_ptr<RequestDeadlines> deadlines_;
    std::mutex mutex_;
    std::map<tcp::endpoint, std::vector<Idle>> idle_;
};

namespace {

// The rest of a gateway answer, read as the child's side asks for it. A connection whose
// answer was not read to its end is closed, never reused.
class GatewayBody : public ResponseBodySource {
  public:
    GatewayBody(GatewayClient& client, std::shared_ptr<GatewayClient::Connection> connection)
        : client_(client), connection_(std::move(connection)) {}

    asio::awaitable<Result<std::string>> next() override {
        std::string piece = fresh_piece();
        std::size_t got = 0;
        for (;;) {
            if (!take_buffered(piece, got))
                co_return Error::other("Helper gateway response interrupted");
            if (got > 0 || done_) {
                piece.resize(got);
                co_return piece;
            }
            // One read takes as much as the piece has room for (512 bytes at least), so that a
            // large answer does not come in small reads, each sent on as its own TLS record; a
            // short answer of known length takes no more than it needs.
            auto& buffer = connection_->buffer;
            const std::size_t want = std::max(piece.size() - got, std::size_t{512});
            auto [ec, n] = co_await connection_->socket.async_read_some(buffer.prepare(want), use_tuple_continued);
            buffer.commit(n);
            if (ec == asio::error::eof && !connection_->plain_remaining && connection_->parser->got_some() &&
                !connection_->parser->is_done()) {
                // A body that ends with the connection is complete at its end.
                boost::system::error_code eof;
                connection_->parser->put_eof(eof);
                if (eof || !connection_->parser->is_done()) {
                    connection_.reset();
                    co_return Error::other("Helper gateway response interrupted");
                }
                connection_.reset();
                done_ = true;
                co_return std::string();
            }
            if (ec) {
                connection_.reset();
                co_return Error::other("Helper gateway response interrupted");
            }
        }
    }

    std::optional<Result<std::string>> try_next() override {
        if (connection_ && connection_->buffer.size() == 0 && !connection_->answer_done())
            return std::nullopt;
        std::string piece = fresh_piece();
        std::size_t got = 0;
        if (!take_buffered(piece, got))
            return Result<std::string>(Error::other("Helper gateway response interrupted"));
        if (got == 0 && !done_)
            return std::nullopt;
        piece.resize(got);
        return Result<std::string>(std::move(piece));
    }

    bool done() const override { return done_; }

  private:
    std::string fresh_piece() const {
        if (!connection_)
            return std::string();
        const std::uint64_t remaining = connection_->plain_remaining
                                            ? *connection_->plain_remaining
                                            : connection_->parser->content_length_remaining().value_or(kBodyPiece);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPiece, remaining));
        return std::string(std::max<std::size_t>(want, 1), '\0');
    }

    // Parses what the connection's buffer holds into `piece` after its first `got` bytes,
    // without waiting for the gateway. False when the answer is malformed (the connection is
    // then dropped). At the answer's end the connection goes back for reuse.
    bool take_buffered(std::string& piece, std::size_t& got) {
        if (!connection_)
            return done_;
        if (connection_->plain_remaining) {
            // A body under a length: its bytes as they are, up to the length.
            std::uint64_t& remaining = *connection_->plain_remaining;
            auto& buffer = connection_->buffer;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(remaining, std::min(buffer.size(), piece.size() - got)));
            if (n > 0) {
                std::memcpy(piece.data() + got, buffer.data().data(), n);
                buffer.consume(n);
                got += n;
                remaining -= n;
            }
            if (remaining == 0) {
                finish();
                done_ = true;
            }
            return true;
        }
        auto& parser = *connection_->parser;
        auto& buffer = connection_->buffer;
        while (!parser.is_done() && buffer.size() > 0 && got < piece.size()) {
            parser.get().body().data = piece.data() + got;
            parser.get().body().size = piece.size() - got;
            boost::system::error_code ec;
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            got = piece.size() - parser.get().body().size;
            if (ec == http::error::need_more || ec == http::error::need_buffer)
                break;
            if (ec) {
                connection_.reset();
                return false;
            }
            if (used == 0)
                break;
        }
        if (parser.is_done()) {
            finish();
            done_ = true;
        }
        return true;
    }

    void finish() {
        // A plain head is HTTP/1.1 without a Connection field: the connection stays open.
        const bool keep_alive = connection_->plain_remaining || connection_->parser->keep_alive();
        if (keep_alive && connection_->buffer.size() == 0)
            client_.give_back(*connection_);
        connection_.reset();
    }

    GatewayClient& client_;
    std::shared_ptr<GatewayClient::Connection> connection_;
    bool done_ = false;
};

}  // namespace

asio::awaitable<Result<GatewayResponse>> GatewayClient::send(const tcp::endpoint& endpoint,
                                                             const OutgoingRequest& request, bool head) {
    const auto executor = co_await asio::this_coro::executor;
    // A kept connection the gateway has closed meanwhile fails before any answer byte: the
    // request then goes once more on a new connection. Once it was written whole, the gateway
    // may have run it before the connection ended, so only a method that is safe to repeat
    // goes again (RFC 9110 section 9.2.2); a POST must never reach the service twice.
    const std::string_view method =
        request.library ? std::string_view(request.library->method_string()) : request.method;
    const bool repeatable = method == "GET" || method == "HEAD" || method == "OPTIONS";
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto idle = attempt == 0 ? take_idle(endpoint) : std::nullopt;
        const bool reused = idle.has_value();
        tcp::socket socket = reused ? std::move(idle->socket) : tcp::socket(executor);
        if (!reused) {
            auto [cec] = co_await socket.async_connect(endpoint, use_tuple_continued);
            if (cec)
                co_return request_failed();
            set_no_delay(socket);
        }
        auto connection = std::make_shared<Connection>(std::move(socket), endpoint, deadlines_);
        if (reused)
            connection->buffer = std::move(idle->buffer);
        connection->watch = deadlines_->watch(executor, std::shared_ptr<tcp::socket>(connection, &connection->socket));
        boost::system::error_code wec;
        if (request.library) {
            auto [ec, written] = co_await http::async_write(connection->socket, *request.library, use_tuple_continued);
            wec = ec;
        } else {
            const std::array<asio::const_buffer, 2> bytes = {asio::buffer(request.head), asio::buffer(request.body)};
            auto [ec, written] = co_await asio::async_write(connection->socket, bytes, use_tuple_continued);
            wec = ec;
        }
        if (wec) {
            if (reused)
                continue;
            co_return request_failed();
        }
        // One read takes the head and a short body with it.
        connection->buffer.reserve(kBodyPiece);
        if (!head) {
            // What the first read brings is read by hand when it holds a plain head whole; the
            // library's parser takes it from the same buffer otherwise, as if it had read it.
            auto [pec, pn] = co_await connection->socket.async_read_some(connection->buffer.prepare(kBodyPiece),
                                                                         use_tuple_continued);
            connection->buffer.commit(pn);
            if (pec) {
                // As the library reports a connection that ends before any byte of the answer.
                const boost::system::error_code rec = pec == asio::error::eof
                                                          ? boost::system::error_code(http::error::end_of_stream)
                                                          : pec;
                if (reused && repeatable && (rec == http::error::end_of_stream || rec == asio::error::connection_reset))
                    continue;
                co_return request_failed();
            }
            const auto bytes = connection->buffer.data();
            if (auto plain = read_plain_answer_head(
                    std::string_view(static_cast<const char*>(bytes.data()), bytes.size()))) {
                GatewayResponse out;
                out.status = plain->status;
                out.fields.reserve(plain->fields.size());
                for (const auto& field : plain->fields)
                    out.fields.emplace_back(std::string(field.name), std::string(field.value));
                out.content_length = plain->content_length;
                connection->buffer.consume(plain->size);
                connection->plain_remaining = plain->content_length;
                out.body = std::make_unique<GatewayBody>(*this, std::move(connection));
                co_return out;
            }
        }
        connection->parser.emplace();
        auto& parser = *connection->parser;
        parser.body_limit(boost::none);
        if (head)
            parser.skip(true);
        auto [rec, read] = co_await http::async_read_header(connection->socket, connection->buffer, parser, use_tuple_continued);
        if (rec) {
            if (reused && repeatable && read == 0 &&
                (rec == http::error::end_of_stream || rec == asio::error::connection_reset))
                continue;
            co_return request_failed();
        }
        const auto& answer = parser.get();
        GatewayResponse out;
        out.status = answer.result_int();
        for (const auto& field : answer)
            out.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
        out.has_body = !head && out.status >= 200 && out.status != 204 && out.status != 304;
        if (out.has_body) {
            if (!parser.chunked() && parser.content_length())
                out.content_length = *parser.content_length();
            out.body = std::make_unique<GatewayBody>(*this, std::move(connection));
        } else {
            if (parser.keep_alive() && parser.is_done() && connection->buffer.size() == 0)
                give_back(*connection);
        }
        co_return out;
    }
    co_return request_failed();
}

GatewayBackend::GatewayBackend(ProxyBindingMap bindings, std::shared_ptr<LeafSigner> signer,
                               std::chrono::milliseconds request_limit)
    : bindings_(std::move(bindings)), signer_(std::move(signer)),
      client_(std::make_unique<GatewayClient>(request_limit)) {
    for (const auto& [host, binding] : bindings_) {
        const auto url = ct::net::parse_url(binding.base);
        if (url && url->port) {
            const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), *url->port);
            endpoints_.emplace(host, GatewayAddress{endpoint, endpoint.address().to_string() + ":" +
                                                                  std::to_string(endpoint.port())});
        }
    }
}

GatewayBackend::~GatewayBackend() = default;

asio::awaitable<Result<std::vector<std::uint8_t>>> GatewayBackend::sign_leaf(const std::string& host,
                                                                           const std::string& csr_pem) {
    const auto it = bindings_.find(host);
    if (it == bindings_.end())
        co_return Error::invalid("Unbound proxy host");
    const ProxyBinding& binding = it->second;
    co_return co_await signer_->sign(binding.type, binding.name, host, csr_pem);
}

asio::awaitable<Result<GatewayResponse>> GatewayBackend::forward_to_gateway(const std::string& host,
                                                                           const TunnelRequest& request) {
    const auto it = bindings_.find(host);
    const auto endpoint = endpoints_.find(host);
    if (it == bindings_.end() || endpoint == endpoints_.end())
        co_return Error::invalid("Unbound proxy host");
    if (!valid_gateway_path(request.path))
        co_return Error::invalid("Invalid proxy request path");
    if (!is_token_text(request.method))
        co_return Error::invalid("Invalid HTTP method");

    const auto& address = endpoint->second.endpoint;
    const bool head = request.method == "HEAD";
    const bool declares_length = !request.body.empty() || request.method != "GET";
    const std::string target = gateway_target(host, request.path);
    {
        // The fields in the order the library's road below inserts them; its field store
        // puts them in its own order, which the hand writer follows.
        ct::base::SecretString authorization("Bearer ");
        authorization.append(it->second.token.view());
        const std::string length = declares_length ? std::to_string(request.body.size()) : std::string();
        std::vector<HeadField> fields;
        fields.reserve(request.fields.size() + 4);
        bool has_accept = false;
        for (const auto& [name, value] : request.fields) {
            if (is_removed_request_field(name))
                continue;
            has_accept = has_accept || beast::iequals(name, "accept");
            fields.push_back({name, value});
        }
        if (!has_accept)
            fields.push_back({"Accept", "*/*"});
        fields.push_back({"Host", endpoint->second.host_field});
        fields.push_back({"Authorization", authorization.view()});
        if (declares_length)
            fields.push_back({"Content-Length", length});
        ct::base::SecretString bytes;
        if (write_request_head(bytes, request.method, target, fields))
            co_return co_await client_->send(
                address, OutgoingRequest{.method = request.method, .head = bytes.view(), .body = request.body}, head);
    }

    UpstreamRequest out;
    out.method_string(request.method);
    out.target(target);
    out.version(11);
    bool has_accept = false;
    for (const auto& [name, value] : request.fields) {
        if (is_removed_request_field(name))
            continue;
        has_accept = has_accept || beast::iequals(name, "accept");
        out.insert(name, value);
    }
    if (!has_accept)
        out.set(http::field::accept, "*/*");
    out.set(http::field::host, endpoint->second.host_field);
    {
        ct::base::SecretString authorization("Bearer ");
        authorization.append(it->second.token.view());
        out.set(http::field::authorization, authorization.view());
    }
    out.body() = request.body;
    if (declares_length)
        out.content_length(request.body.size());
    co_return co_await client_->send(address, OutgoingRequest{.library = &out}, head);
}

Result<std::shared_ptr<GatewayBackend>> validate_proxy_bindings(std::vector<ProxyBinding> bindings,
                                                                std::shared_ptr<LeafSigner> signer,
                                                                std::chrono::milliseconds request_limit) {
    auto map = validate_proxy_bindings(std::move(bindings));
    if (!map)
        return map.error();
    return std::make_shared<GatewayBackend>(std::move(*map), std::move(signer), request_limit);
}

namespace {

template <typename Stream>
asio::awaitable<bool> write_text_to(Stream& stream, const TextResponse& text, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(text.status), version};
    res.body() = std::string(text.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple_continued);
    co_return !ec;
}

}  // namespace

asio::awaitable<bool> write_text_answer(tcp::socket& stream, const TextResponse& text, unsigned version,
                                        bool keep_alive) {
    return write_text_to(stream, text, version, keep_alive);
}

asio::awaitable<bool> write_text_answer(TlsStream& stream, const TextResponse& text, unsigned version,
                                        bool keep_alive) {
    return write_text_to(stream, text, version, keep_alive);
}

namespace {

template <typename Body>
std::optional<std::string_view> first_field(const http::request<Body>& req, http::field name) {
    const auto it = req.find(name);
    if (it == req.end())
        return std::nullopt;
    return it->value();
}

asio::awaitable<bool> write_text(TlsStream& stream, const TextResponse& text, unsigned version, bool keep_alive) {
    const bool written = co_await write_text_answer(stream, text, version, keep_alive);
    co_return written && keep_alive;
}

// Ends a connection whose request body is left unread: the sending side first, then the
// client's remaining bytes are read and dropped for a moment, so that closing with unread data
// (a reset) cannot destroy the answer before the client has read it.
asio::awaitable<void> close_after_answer(TlsStream& stream) {
    tcp::socket& socket = stream.next_layer();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
    limit.async_wait([&socket](boost::system::error_code ec) {
        if (!ec) {
            boost::system::error_code ignored_close;
            socket.close(ignored_close);
        }
    });
    std::vector<char> scratch(64 * 1024);
    std::size_t dropped = 0;
    while (dropped < 4 * kMaxTunnelBodyBytes) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple_continued);
        if (ec)
            break;
        dropped += n;
    }
    limit.cancel();
    socket.close(ignored);
}

// The most the library's writes gather into one TLS write: a longer hand-written head goes its
// way so that the records stay the same.
constexpr std::size_t kHandAnswerHeadLimit = 16 * 1024;

// Writes an answer without a body or with one under the gateway's length after its head
// written by hand, in the TLS writes the library's serializer makes through a flattening stream:
// the head together with the first piece of the body when both fit one record's worth (16 KiB),
// else the head alone and the piece after it; each later piece alone.
asio::awaitable<bool> write_answer_after_head(TlsStream& stream, GatewayResponse& answer, std::string& head,
                                              bool keep_alive) {
    if (!answer.has_body) {
        auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), use_tuple_continued);
        co_return !hec && keep_alive;
    }
    // The gateway sends a body under a length whole: the head waits for its first piece.
    std::optional<Result<std::string>> piece = answer.body->try_next();
    bool head_sent = false;
    for (;;) {
        if (!piece)
            piece = co_await answer.body->next();
        if (!*piece) {
            // Broken off: no TLS close, so the child cannot take it as complete.
            if (!head_sent)
                (void)co_await asio::async_write(stream, asio::buffer(head), use_tuple_continued);
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
            co_return false;
        }
        const std::string& data = **piece;
        const bool last = data.empty() || answer.body->done();
        boost::system::error_code ec;
        if (!head_sent && head.size() + data.size() <= kHandAnswerHeadLimit) {
            head.append(data);
            auto [wec, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple_continued);
            ec = wec;
        } else {
            if (!head_sent) {
                auto [wec, n] = co_await asio::async_write(stream, asio::buffer(head), use_tuple_continued);
                ec = wec;
            }
            if (!ec && !data.empty()) {
                auto [wec, n] = co_await asio::async_write(stream, asio::buffer(data), use_tuple_continued);
                ec = wec;
            }
        }
        if (ec)
            co_return false;
        head_sent = true;
        if (last)
            co_return keep_alive;
        piece.reset();
    }
}

// Writes the gateway's answer: its status and fields, the framing the proxy's own server
// chooses, and the body as it arrives. Gives whether the connection may serve another request.
asio::awaitable<bool> write_gateway_answer(TlsStream& stream, GatewayResponse& answer, unsigned version,
                                           bool keep_alive) {
    if (!answer.has_body || answer.content_length.has_value()) {
        // The fields the library's road below gives, in the order it inserts them: the
        // gateway's own less its framing, then the connection field that keep_alive() sets
        // (the gateway's was dropped as framing, so it only ever adds one).
        std::vector<HeadField> fields;
        fields.reserve(answer.fields.size() + 1);
        for (const auto& [name, value] : answer.fields)
            if (!is_framing_response_field(name))
                fields.push_back({name, value});
        if (version >= 11 && !keep_alive)
            fields.push_back({"Connection", "close"});
        else if (version < 11 && keep_alive)
            fields.push_back({"Connection", "keep-alive"});
        std::string head;
        if (write_response_head(head, version, answer.status, fields) && head.size() <= kHandAnswerHeadLimit)
            co_return co_await write_answer_after_head(stream, answer, head, keep_alive);
    }
    http::response<http::buffer_body> res;
    res.version(version);
    res.result(answer.status);
    const bool whole_under_length = answer.has_body && answer.content_length.has_value();
    for (const auto& [name, value] : answer.fields) {
        if (is_framing_response_field(name))
            continue;
        if (beast::iequals(name, "content-length") && answer.has_body && !whole_under_length)
            continue;
        res.insert(name, value);
    }
    if (answer.has_body && !whole_under_length) {
        if (version >= 11)
            res.chunked(true);
        else
            keep_alive = false;  // the body ends with the connection
    }
    res.keep_alive(keep_alive);
    res.body().data = nullptr;
    res.body().size = 0;
    res.body().more = answer.has_body;
    http::response_serializer<http::buffer_body> serializer{res};
    // TLS writes one record per buffer of a sequence: the serializer's pieces (head, chunk
    // framing, data) are gathered first, so that each write is as few records as its size needs.
    beast::flat_stream<TlsStream&> flat(stream);
    if (!answer.has_body) {
        auto [hec, hn] = co_await http::async_write_header(flat, serializer, use_tuple_continued);
        co_return !hec && keep_alive;
    }
    // The head leaves with the first piece of the body: at once when that piece is here already,
    // and for a body under a length the head waits for it (the gateway sends such an answer
    // whole). A streamed body's head is not held back while the gateway is silent.
    std::optional<Result<std::string>> piece = answer.body->try_next();
    if (!piece && whole_under_length)
        piece = co_await answer.body->next();
    bool head_sent = false;
    if (!piece) {
        auto [hec, hn] = co_await http::async_write_header(flat, serializer, use_tuple_continued);
        if (hec)
            co_return false;
        head_sent = true;
    }
    for (;;) {
        if (!piece)
            piece = co_await answer.body->next();
        if (!*piece) {
            // Broken off: no last chunk, no TLS close, so the child cannot take it as complete.
            if (!head_sent)
                (void)co_await http::async_write_header(flat, serializer, use_tuple_continued);
            boost::system::error_code ignored;
            stream.lowest_layer().close(ignored);
            co_return false;
        }
        std::string& data = **piece;
        // A piece that ends the body carries the end with it (a chunked body's last chunk).
        const bool last = data.empty() || answer.body->done();
        res.body().data = data.empty() ? nullptr : data.data();
        res.body().size = data.size();
        res.body().more = !last;
        auto [ec, n] = co_await http::async_write(flat, serializer, use_tuple_continued);
        if (ec && ec != http::error::need_buffer)
            co_return false;
        head_sent = true;
        if (last)
            co_return keep_alive;
        piece.reset();
    }
}

// Forwards one request and writes its answer. Gives whether the connection may serve another.
asio::awaitable<bool> forward_and_answer(TlsStream& stream, const std::string& host, ProxyBackend& backend,
                                         const TunnelRequest& forward, unsigned version, bool keep_alive) {
    auto answer = co_await backend.forward_to_gateway(host, forward);
    if (!answer)
        co_return co_await write_text(stream, kGatewayRequestFailed, version, keep_alive);
    co_return co_await write_gateway_answer(stream, *answer, version, keep_alive);
}

}  // namespace

asio::awaitable<void> serve_tunnel_requests(TlsStream& stream, const std::string& host, ProxyBackend& backend) {
    beast::flat_buffer buffer;
    for (;;) {
        // The first read is the one the library's parser would make; a plain bodiless request
        // it brings whole is read by hand, anything else by the parser from the same buffer.
        if (buffer.size() == 0) {
            auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)),
                                                             use_tuple_continued);
            if (rec)
                co_return;  // as the parser's read of the head would end
            buffer.commit(rn);
        }
        {
            const auto bytes = buffer.data();
            if (auto plain =
                    read_plain_request_head(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()))) {
                // HTTP/1.1 without Connection, Content-Length or Transfer-Encoding: kept alive, no body.
                const auto path = tunnel_request_path(plain->target, host);
                if (!path || !tunnel_host_matches(plain->host, host)) {
                    buffer.consume(plain->size);
                    co_await write_text(stream, kTunnelHostMismatch, 11, true);
                    continue;
                }
                TunnelRequest forward;
                forward.method = std::string(plain->method);
                forward.path = *path;
                forward.fields.reserve(plain->fields.size());
                for (const auto& field : plain->fields)
                    forward.fields.emplace_back(std::string(field.name), std::string(field.value));
                buffer.consume(plain->size);
                if (!co_await forward_and_answer(stream, host, backend, forward, 11, true))
                    co_return;
                continue;
            }
        }
        http::request_parser<http::string_body> parser;
        parser.header_limit(kMaxRequestHeadBytes);
        parser.body_limit(kMaxTunnelBodyBytes);
        auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple_continued);
        if (hec == http::error::body_limit) {
            // A declared length over the limit: refused at once, the body left unread.
            co_await write_text(stream, kTunnelBodyTooLarge, parser.get().version(), false);
            co_await close_after_answer(stream);
            co_return;
        }
        if (hec)
            co_return;
        const auto& head = parser.get();
        const unsigned version = head.version();
        const bool keep_alive = head.keep_alive();
        const bool has_body = parser.chunked() || parser.content_length().value_or(0) > 0;

        const auto path = tunnel_request_path(head.target(), host);
        if (!path || !tunnel_host_matches(first_field(head, http::field::host), host)) {
            // An unread body would be taken for the next request: such a connection ends here.
            co_await write_text(stream, kTunnelHostMismatch, version, keep_alive && !has_body);
            if (keep_alive && !has_body)
                continue;
            if (has_body)
                co_await close_after_answer(stream);
            co_return;
        }
        const auto expect = first_field(head, http::field::expect);
        const bool continue_expected = expect && beast::iequals(*expect, "100-continue");
        if (continue_expected && version >= 11 && !parser.is_done()) {
            http::response<http::empty_body> interim{http::status::continue_, version};
            auto [iec, in] = co_await http::async_write(stream, interim, use_tuple_continued);
            if (iec)
                co_return;
        }
        if (!parser.is_done()) {
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, use_tuple_continued);
            if (bec) {
                co_await write_text(stream, kTunnelBodyTooLarge, version, false);
                co_await close_after_answer(stream);
                co_return;
            }
        }
        auto& req = parser.get();
        TunnelRequest forward;
        forward.method = std::string(req.method_string());
        forward.path = *path;
        for (const auto& field : req) {
            // The interim answer was given here; the gateway gets the whole body at once.
            if (continue_expected && field.name() == http::field::expect)
                continue;
            forward.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        forward.body = std::move(req.body());
        if (!co_await forward_and_answer(stream, host, backend, forward, version, keep_alive))
            co_return;
    }
}

}  // namespace ct::proxy
