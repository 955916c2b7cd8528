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

#include <cstdio>
#include <stdexcept>

namespace ct::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::string status_reason(unsigned status) {
    return status >= 200 && status < 300 ? "OK" : "Scripted";
}

// Small chunks, so that a reader meets several size lines, and a chunk extension on the first.
std::string chunked_body(std::string_view body) {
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
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("test relay: cannot listen");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TestRelay::~TestRelay() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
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
    std::lock_guard lock(mutex_);
    return model_.push_envelope(device_id, envelope_json);
}

std::vector<std::string> TestRelay::mailbox(const std::string& device_id) const {
    std::lock_guard lock(mutex_);
    return model_.mailbox(device_id);
}

std::optional<std::string> TestRelay::approval_state(const std::string& approval_id) const {
    std::lock_guard lock(mutex_);
    return model_.approval_state(approval_id);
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
            if (stopping_)
                return;
            continue;
        }
        std::lock_guard lock(mutex_);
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
    stopped_.wait(lock, [this] { return stopping_.load(); });
}

void TestRelay::serve(int connection) {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    socket.assign(asio::ip::tcp::v4(), ::dup(connection), ec);
    if (ec)
        return;
    if (!tls_) {
        serve_on(socket, connection);
        return;
    }
    asio::ssl::stream<asio::ip::tcp::socket&> secure(socket, *tls_);
    secure.handshake(asio::ssl::stream_base::server, ec);
    if (!ec)
        serve_on(secure, connection);
}

template <class Stream>
void TestRelay::serve_on(Stream& stream, int connection) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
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
    const std::string path = record.target.substr(0, record.target.find('?'));
    std::optional<std::string> authorization;
    if (const auto it = message.find(http::field::authorization); it != message.end())
        authorization = std::string(it->value());
    Script script;
    std::function<void(const Recorded&)> observer;
    {
        std::lock_guard lock(mutex_);
        recorded_.push_back(record);
        observer = observer_;
        if (const auto it = scripts_.find(record.method + " " + path); it != scripts_.end())
            script = it->second;
    }
    if (observer)
        observer(record);
    if (script.close) {
        ::shutdown(connection, SHUT_RDWR);
        return;
    }
    if (script.silence) {
        hold_until_stopped(connection);
        return;
    }
    Answer answer;
    if (script.status || script.body) {
        answer.status = script.status.value_or(200);
        answer.body = script.body.value_or(RelayModel::stock_body(record.method, path));
    } else {
        std::lock_guard lock(mutex_);
        answer = model_.handle(record.method, record.target, authorization, record.body);
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + status_reason(answer.status) + "\r\n";
    head += "Content-Type: application/json\r\n";
    if (script.retry_after)
        head += "Retry-After: " + *script.retry_after + "\r\n";
    std::string body = answer.body;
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
