/*
 * Plays the server side of scripted IMAP sessions over TLS, all on one background thread that runs
 * a single io_context. The constructor sets up scripts, certificate and listening socket before
 * that thread starts; accept_loop then spawns one serve coroutine per connection, and these take
 * turns on the thread. What they see goes into State under its mutex, and the test's thread copies
 * it out through the accessors. A connection counts as ended once its serve coroutine has
 * finished, which is what wait_until_idle waits for.
 */
#include "support/imap_stub.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ct::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

struct ImapStub::State {
    asio::io_context io{1};
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::vector<ImapScript> scripts;

    mutable std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> server_names;
    // Atomic because connections() reads it without taking the mutex.
    std::atomic<std::size_t> connections{0};
    std::size_t ended = 0;  // under the mutex
    std::condition_variable ended_changed;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket, std::size_t index);
    void record(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
};

namespace {

// One line without its CR LF, or false once the client is gone.
asio::awaitable<bool> read_line(Stream& stream, std::string& buffer, std::string& line) {
    // One read can bring in more than a line, so the caller keeps the buffer between calls. With
    // "a1 NOOP", CR LF and "b" in it, size is 9: the line is the first 7 characters, 9 are erased
    // and "b" stays for the next call.
    auto [ec, size] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return false;
    line = buffer.substr(0, size - 2);
    buffer.erase(0, size);
    co_return true;
}

asio::awaitable<bool> send(Stream& stream, const std::string& bytes, std::size_t piece_size) {
    // Zero means one write for the whole text; the lower bound of 1 keeps the step above zero even
    // for empty bytes, which send nothing and succeed. Ten bytes in pieces of 4 go out as 4, 4 and
    // 2.
    const std::size_t piece = piece_size > 0 ? piece_size : std::max<std::size_t>(bytes.size(), 1);
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        const std::size_t size = std::min(piece, bytes.size() - at);
        auto [ec, n] =
            co_await asio::async_write(stream, asio::buffer(bytes.data() + at, size), asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return false;
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> ImapStub::State::accept_loop() {
    for (std::size_t index = 0;; ++index) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        // Counted before serve is spawned, so ended cannot get ahead of the count and a connection
        // still being served keeps wait_until_idle waiting.
        ++connections;
        asio::co_spawn(io, serve(std::move(socket), index), asio::detached);
    }
}

asio::awaitable<void> ImapStub::State::serve(tcp::socket socket, std::size_t index) {
    // The destructor covers each return in serve, also those for a missing script or a failed
    // handshake, so one counted connection gives one end.
    struct CountEnd {
        State& state;
        ~CountEnd() {
            std::lock_guard lock(state.mutex);
            ++state.ended;
            state.ended_changed.notify_all();
        }
    } count_end{*this};
    if (index >= scripts.size())
        co_return;
    const ImapScript& script = scripts[index];
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    Stream stream(std::move(socket), tls);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    // A failed handshake still counts as a connection but leaves no server name and no lines.
    if (hec)
        co_return;
    {
        const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(mutex);
        server_names.push_back(name != nullptr ? name : "");
    }
    std::string buffer;
    std::string line;
    for (const ImapStep& step : script.steps) {
        switch (step.kind) {
            case ImapStep::Kind::send:
                if (!co_await send(stream, step.bytes, script.piece_size))
                    co_return;
                break;
            case ImapStep::Kind::read_line:
                if (!co_await read_line(stream, buffer, line))
                    co_return;
                record(line);
                break;
            case ImapStep::Kind::stall:
                // Steps after a stall are not reached: the loop ends only when a read fails, and
                // serve then returns.
                while (co_await read_line(stream, buffer, line))
                    record(line);
                co_return;
            case ImapStep::Kind::close:
                stream.lowest_layer().close(ignored);
                co_return;
        }
    }
    // Leaving serve destroys the stream and with it the socket, so reading on leaves it to the
    // client to end the connection.
    while (co_await read_line(stream, buffer, line))
        record(line);
}

ImapStub::ImapStub(const TestCa& ca, const std::vector<std::string>& names, std::vector<ImapScript> scripts)
    : state_(std::make_shared<State>()) {
    state_->scripts = std::move(scripts);
    const TestLeaf leaf = ca.issue_leaf(names);
    state_->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
    state_->tls.use_certificate_chain(asio::buffer(leaf.certificate_pem));
    state_->tls.use_private_key(asio::buffer(leaf.private_key_pem), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    // The thread holds its own reference to the state, so the state outlives run().
    state_->thread = std::thread([state = state_] { state->io.run(); });
}

ImapStub::~ImapStub() {
    // stop() makes run() return even with connections open; without it the join would wait on an
    // accept loop that has no end of its own.
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t ImapStub::port() const noexcept { return state_->acceptor.local_endpoint().port(); }

std::vector<std::string> ImapStub::lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

std::size_t ImapStub::connections() const { return state_->connections; }

bool ImapStub::wait_until_idle() const {
    // With no connection accepted yet this is true at once (0 equals 0), so a test has to connect
    // first. The wait releases the mutex, which CountEnd needs to report an end.
    std::unique_lock lock(state_->mutex);
    return state_->ended_changed.wait_for(lock, std::chrono::seconds(10),
                                          [this] { return state_->ended == state_->connections.load(); });
}

std::vector<std::string> ImapStub::server_names() const {
    std::lock_guard lock(state_->mutex);
    return state_->server_names;
}

#ifdef CT_TEST_HOOKS
ct::net::ConnectTo ImapStub::connect_to(const std::string& host, std::uint16_t port) const {
    return ct::net::ConnectTo{host, port, this->port()};
}
#endif

}  // namespace ct::test
