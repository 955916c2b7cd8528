// The callback server on Beast: the one ct-mcp file that includes Beast's HTTP parts. Every
// task of one server runs on one strand, so its bookkeeping needs no lock; only the result
// channel is shared with the login's own executor.
#include "ct-mcp/oauth_callback.hpp"
#include "ct-async/use_tuple.hpp"

#include <list>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "ct-base/crypto.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/entry.hpp"
#include "ct-net/form_urlencoded.hpp"

namespace ct::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using ct::i18n::pick_text;

namespace {

using ct::async::use_tuple;

using Response = http::response<http::string_body>;
using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, CallbackResult)>;

// Builds an HTTP/1.1 page. The address of the page carries the code and state, hence the headers
// against caching and against passing it on as a referrer. prepare_payload derives the content
// length from the body, so it must come after the body is set.
Response html_response(http::status status, std::string html) {
    Response response(status, 11);
    response.set("content-type", "text/html; charset=utf-8");
    response.set("cache-control", "no-store");
    response.set("referrer-policy", "no-referrer");
    response.body() = std::move(html);
    response.prepare_payload();
    return response;
}

Response empty_response(http::status status) {
    Response response(status, 11);
    // Sets a content length of 0, without which a client on a kept-open connection could not tell
    // where the response ends.
    response.prepare_payload();
    return response;
}

Response result_page(http::status status, std::string_view title, std::string_view body) {
    return html_response(status, render_result_page(title, body));
}

// Compares through constant_time_equal rather than ==, which may stop at the first difference and
// so let the timing hint at how much of the state matched.
bool same_bytes(std::string_view a, std::string_view b) {
    return ct::base::crypto::constant_time_equal(
        std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
        std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// A listener on the address and port with SO_REUSEADDR, so that a fixed port is free again at
// once after a login whose connections sit in TIME_WAIT.
ct::base::Result<tcp::acceptor> listen_on(const asio::any_io_executor& executor, const asio::ip::address& address,
                                          std::uint16_t port) {
    // Each step runs only if the ones before it succeeded, so ec holds the first failure. The
    // options have to be set before bind to have effect on it. On failure the acceptor's
    // destructor closes the socket.
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(address, port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Keeps an IPv6 listener off IPv4 traffic, so it can share a port number with the separate
    // IPv4 listener.
    if (!ec && address.is_v6())
        acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return os_error(ec.value());
    return acceptor;
}

// The addresses a loopback host is bound on, in order, each with its text: "localhost" is
// 127.0.0.1 and then ::1; "[::1]" is ::1; an IP address is itself; any other name resolves to
// nothing here, since only loopback literals can be bound.
std::vector<std::pair<std::string, std::optional<asio::ip::address>>> bind_candidates(const std::string& host) {
    if (host == "localhost")
        return {{"127.0.0.1", asio::ip::make_address_v4("127.0.0.1")}, {"::1", asio::ip::make_address_v6("::1")}};
    // Strips the brackets of a URL-style IPv6 host: "[::1]" has five characters, and substr(1, 3)
    // leaves "::1". A bare "[]" is kept as it is and then fails to parse.
    const std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2)
                                                                                         : host;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(bare, ec);
    // The text is returned even without an address, so that start can name it in its error
    // message.
    if (ec)
        return {{bare, std::nullopt}};
    return {{bare, address}};
}

}  // namespace

// The state shared by the accept loops and connections. Each task holds a shared_ptr to it through
// its TaskGuard, so it can outlive the CallbackServer that created it.
struct CallbackServer::Impl : std::enable_shared_from_this<CallbackServer::Impl> {
    struct Connection {
        explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
        beast::tcp_stream stream;
        // True while a request head is being awaited. begin_stop uses it to tell a connection that
        // can be closed at once from one that may be answering.
        bool reading = false;
    };

    Impl(const asio::any_io_executor& executor, const CallbackSetup& setup)
        : strand(asio::make_strand(executor)),
          state(setup.state),
          path(setup.path),
          limits(setup.limits),
          accept_sleeper(setup.accept_sleeper),
          results(strand, 1),
          idle(strand) {}

    // Declared before results and idle, which are constructed from it; members are initialised in
    // declaration order.
    asio::strand<asio::any_io_executor> strand;
    std::string state;
    std::string path;
    CallbackLimits limits;
    // Null selects the real timer in accept_loop.
    const ct::base::Sleeper* accept_sleeper = nullptr;
    std::vector<tcp::acceptor> listeners;
    std::uint16_t port = 0;

    ResultChannel results;
    // Stays true once a result was delivered. The channel's capacity of one is not enough for
    // this, since it has room again as soon as the result is received.
    bool slot_taken = false;

    bool stopping = false;
    std::size_t tasks = 0;  // accept loops and connections still running
    std::size_t connections = 0;
    // A list, so that the iterator each serve call keeps stays valid while other connections come
    // and go.
    std::list<std::shared_ptr<Connection>> open;
    asio::steady_timer idle;  // woken when the last task ends after the shutdown signal

    // Ends with the task's coroutine, on the strand.
    struct TaskGuard {
        std::shared_ptr<Impl> self;
        ~TaskGuard() {
            // The last task to end wakes stop(). The member self still keeps the Impl alive while
            // this body runs.
            if (--self->tasks == 0 && self->stopping)
                self->idle.cancel();
        }
    };

    void spawn(asio::awaitable<void> task) {
        // Counted before the coroutine starts, because its guard, which takes the count back down,
        // exists only once it runs. A stop in between therefore still waits for it.
        ++tasks;
        asio::co_spawn(strand, std::move(task), asio::detached);
    }

    // The first result wins and later ones are dropped. try_send does not wait, and the channel's
    // single place holds the result until next_result asks for it.
    void deliver(CallbackResult result) {
        if (slot_taken)
            return;
        slot_taken = true;
        results.try_send(boost::system::error_code{}, std::move(result));
    }

    void begin_stop() {
        if (stopping)
            return;
        // Set before anything is closed, so that loops woken by the closing see it and end. A
        // second call does nothing.
        stopping = true;
        boost::system::error_code ignored;
        // Closing a listener ends its pending accept with an error. The entries stay in the
        // vector, since accept loops hold references to them.
        for (tcp::acceptor& listener : listeners)
            listener.close(ignored);
        for (const auto& connection : open) {
            // A connection still waiting for a request has no answer to lose. The others are not
            // closed here but get a new deadline of limits.grace.
            if (connection->reading)
                connection->stream.socket().close(ignored);
            else
                connection->stream.expires_after(limits.grace);
        }
    }

    asio::awaitable<void> stop() {
        begin_stop();
        // Cancelling idle only ends the wait; the task count decides. With no task left, the loop
        // is skipped and stop returns without waiting.
        while (tasks > 0) {
            idle.expires_at(asio::steady_timer::time_point::max());
            co_await idle.async_wait(use_tuple);
        }
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& listener) {
        const TaskGuard guard{shared_from_this()};
        while (!stopping) {
            auto [ec, socket] = co_await listener.async_accept(use_tuple);
            // Checked before ec, because the stop itself makes the accept fail. A socket accepted
            // at that very moment is closed by its destructor.
            if (stopping)
                break;
            if (ec) {
                if (!listener.is_open())
                    break;
                // A persistent failure (out of descriptors) would otherwise be retried at once,
                // over and over, until the login's limit.
                static const ct::base::TimerSleeper kTimer;
                const ct::base::Sleeper& sleeper = accept_sleeper ? *accept_sleeper : kTimer;
                co_await sleeper.sleep(kCallbackAcceptRetry);
                continue;
            }
            // Over the limit, the new connection is closed without a response and the loop goes on
            // accepting. A place becomes free when a serve call ends.
            if (connections >= kCallbackConnections) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            ++connections;  // counted at once: the connection's task starts later
            spawn(serve(std::make_shared<Connection>(std::move(socket))));
        }
        boost::system::error_code ignored;
        listener.close(ignored);
    }

    // Answers requests on one connection until it fails, is not to be kept open, or the server
    // stops. The guard is declared first and so destroyed after the other locals, which means the
    // task counts as running until the cleanup is done.
    asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
        const TaskGuard guard{shared_from_this()};
        const auto entry = open.insert(open.end(), connection);
        // Lives outside the loop because a read may take in bytes of the following request, which
        // the next round then parses. The parser, in contrast, serves a single message and is made
        // anew each time.
        beast::flat_buffer buffer(kCallbackHeadBytes);
        while (!stopping) {
            http::request_parser<http::empty_body> parser;
            parser.header_limit(kCallbackHeadBytes);
            connection->reading = true;
            // The deadline is not renewed before the response is written, so it covers reading the
            // head and writing the answer together, unless begin_stop changes it.
            connection->stream.expires_after(limits.head_timeout);
            auto [read_error, read] = co_await http::async_read_header(connection->stream, buffer, parser, use_tuple);
            connection->reading = false;
            // A timeout, a closed peer and an over-long or malformed head all end the connection
            // here without a response.
            if (read_error || stopping)
                break;
            const auto& request = parser.get();
            Response response = handle(request.method(), request.target());
            // The body is never read, so a request that has one ends the connection.
            response.keep_alive(request.keep_alive() && parser.is_done());
            auto [write_error, written] = co_await http::async_write(connection->stream, response, use_tuple);
            if (write_error || !response.keep_alive())
                break;
        }
        // No co_await follows, so on the strand the removal from the list and the lower count
        // appear to other tasks as one step.
        boost::system::error_code ignored;
        connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        connection->stream.socket().close(ignored);
        open.erase(entry);
        --connections;
    }

    // Decides the response and, for a finished login, delivers the result. The checks run in
    // order: method, path, repeated parameters, state, then code or error. Nothing is delivered
    // before the state matches, so a stray request can't use up the single result.
    Response handle(http::verb method, std::string_view target) {
        if (method != http::verb::get)
            return empty_response(http::status::method_not_allowed);
        const auto mark = target.find('?');
        // For "/cb?code=1" the mark is 3 and the path "/cb". Without a question mark, substr up to
        // npos takes the whole target.
        std::string_view request_path = target.substr(0, mark);
        if (request_path.empty())
            request_path = "/";
        if (request_path != path)
            return empty_response(http::status::not_found);

        std::map<std::string, std::string> query;
        if (mark != std::string_view::npos) {
            for (const ct::net::FormPair& pair : ct::net::parse_form(target.substr(mark + 1))) {
                const bool checked = pair.name == "code" || pair.name == "state" || pair.name == "error" ||
                                     pair.name == "error_description";
                // added is false when the name was there already. For the four checked names that
                // is refused, as it would be unclear which value counts; for other names the last
                // value stays.
                const auto [at, added] = query.insert_or_assign(pair.name, std::string(pair.value.view()));
                if (checked && !added)
                    return empty_response(http::status::bad_request);
            }
        }
        // Null means the parameter is absent. One that is present but empty gives a pointer to an
        // empty string, which the checks below treat differently.
        const auto find = [&query](const char* name) -> const std::string* {
            const auto it = query.find(name);
            return it == query.end() ? nullptr : &it->second;
        };
        const std::string* got_state = find("state");
        if (!got_state || !same_bytes(*got_state, state))
            return result_page(http::status::bad_request, pick_text("授权失败", "Authorization failed"),
                               pick_text("state 不匹配，请回到 AI 会话重新发起授权。",
                                         "State mismatch. Please return to the AI session and start the "
                                         "authorization again."));
        const std::string* code = find("code");
        const std::string* error = find("error");
        // A contradictory request gets a 400 without a delivery, so the login goes on waiting for
        // a proper one.
        if (code && error)
            return empty_response(http::status::bad_request);
        if (error) {
            const std::string* description = find("error_description");
            // With error=access_denied and error_description=No, the English message ends in
            // "access_denied (No)". This is plain text for the session; the page gets the same
            // values through escape_html, because they come from the request.
            std::string message =
                pick_text("授权被拒绝或失败：", "Authorization denied or failed: ") + *error;
            if (description)
                message += " (" + *description + ")";
            deliver(CallbackResult{std::nullopt, std::move(message)});
            return result_page(http::status::bad_request, pick_text("授权未完成", "Authorization not completed"),
                               escape_html(*error + " " + (description ? *description : std::string())));
        }
        // An empty code is refused like a missing one, and leaves the result slot free.
        if (!code || code->empty())
            return empty_response(http::status::bad_request);
        // Reloading the page brings the same request here again; deliver then ignores it and the
        // browser sees the same page.
        deliver(CallbackResult{ct::base::SecretString(*code), {}});
        return result_page(http::status::ok, pick_text("授权成功 ✅", "Authorization successful ✅"),
                           pick_text("可以关闭此页面并回到 AI 会话完成凭证保存。",
                                     "You can close this page and return to the AI session to finish saving the "
                                     "credential."));
    }
};

CallbackServer::CallbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CallbackServer::~CallbackServer() {
    // A destructor can't wait, so it only posts the stop to the strand. The captured pointer keeps
    // the Impl alive until that has run, and the tasks hold their own. Callers that need the tasks
    // to have ended await shutdown() first.
    if (impl_)
        asio::post(impl_->strand, [impl = impl_] { impl->begin_stop(); });
}

ct::base::Result<std::unique_ptr<CallbackServer>> CallbackServer::start(const asio::any_io_executor& executor,
                                                                        const CallbackSetup& setup) {
    // The listeners are opened on the strand, and accepted sockets take over their executor, which
    // is what brings the connections' I/O onto it too.
    auto impl = std::make_shared<Impl>(executor, setup);
    std::uint16_t port = setup.port;
    for (const auto& [candidate, address] : bind_candidates(setup.host)) {
        auto bound = address ? listen_on(impl->strand, *address, port)
                             : ct::base::Result<tcp::acceptor>(ct::base::Error::invalid("could not resolve to any address"));
        // The first candidate must succeed; its failure ends the start even when a second one
        // exists. Only later candidates may fail quietly.
        if (!bound.ok()) {
            // A missing or refused ::1 after a good 127.0.0.1 still leaves a working login.
            if (!impl->listeners.empty())
                continue;
            const std::string where = candidate + ":" + std::to_string(port);
            return ct::base::Error::invalid(pick_text("无法监听 " + where + "：" + bound.error().message,
                                                      "Cannot listen on " + where + ": " + bound.error().message));
        }
        // With a requested port of 0 the system picks one for the first listener, say 50123, and
        // the next candidate is then bound to 50123 as well. Both addresses of "localhost" thus
        // share the port that is reported.
        port = bound->local_endpoint().port();
        impl->listeners.push_back(std::move(*bound));
    }
    impl->port = port;
    // Started once the vector is complete: the loops hold references to its elements, which a
    // later push_back could invalidate.
    for (tcp::acceptor& listener : impl->listeners)
        impl->spawn(impl->accept_loop(listener));
    return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

std::uint16_t CallbackServer::port() const noexcept { return impl_->port; }

// Counts the listeners that were bound at the start; closing them does not lower it.
std::size_t CallbackServer::listener_count() const noexcept { return impl_->listeners.size(); }

// Waits for the delivered result, and gives nullopt when the channel is closed instead.
asio::awaitable<std::optional<CallbackResult>> CallbackServer::next_result() {
    auto [ec, result] = co_await impl_->results.async_receive(use_tuple);
    if (ec)
        co_return std::nullopt;
    co_return std::move(result);
}

void CallbackServer::close_results() { impl_->results.close(); }

asio::awaitable<void> CallbackServer::shutdown() {
    // stop() touches state that belongs to the strand, so it is run there while the caller waits
    // on its own executor. The channel is closed afterwards, when no connection is left that could
    // deliver.
    auto stopped = asio::co_spawn(impl_->strand, impl_->stop(), asio::use_awaitable);
    co_await std::move(stopped);
    impl_->results.close();
}

// Replaces the five characters that have a meaning in HTML text and quoted attributes, so "<b>"
// becomes "&#60;b&#62;". Each input character is looked at once, so the ampersands it adds are not
// escaped again. Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '"': out += "&#34;"; break;
            case '&': out += "&#38;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&#60;"; break;
            case '>': out += "&#62;"; break;
            default: out += c;
        }
    }
    return out;
}

// Inserts title and body as they are, the title twice. Text from a request must go through
// escape_html before it gets here.
std::string render_result_page(std::string_view title, std::string_view body) {
    std::string page = "<!doctype html><meta charset=\"utf-8\"><title>";
    page.append(title);
    page += "</title><body style=\"font-family:-apple-system,sans-serif;max-width:32em;margin:15vh auto;"
            "text-align:center\"><h2>";
    page.append(title);
    page += "</h2><p>";
    page.append(body);
    page += "</p></body>";
    return page;
}

}  // namespace ct::mcp
