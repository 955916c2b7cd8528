/*
 * Carries one request to a relay and brings back its answer on a connection that ends with the
 * call. http_exchange() checks the URL, dials, adds TLS for https and hands either kind of stream
 * to converse(), which writes the message and reads head and body separately, so that the status
 * can decide whether the body is wanted. The connect and exchange deadlines both count from one
 * starting moment. Failures come back as error codes, sorted by read_failure() once reading has
 * begun.
 */
#include "ct-relay-client/transport/http_exchange.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "ct-async/use_tuple.hpp"
#include "ct-net/tls_client.hpp"
#include "ct-net/url.hpp"
#include "ct-relay-client/transport/relay_dial.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using ct::async::use_tuple;

namespace {

// A stream that failed or ended early is unreachable; an answer Beast cannot read as HTTP, or
// whose body passes the limit, is a protocol error.
RelayClientError read_failure(const boost::system::error_code& ec) {
    const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
    if (ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message)
        return RelayClientErrorCode::relay_protocol_error;
    return RelayClientErrorCode::relay_unreachable;
}

// The request written and the answer read on a connected stream, within the exchange's deadline.
template <class Stream>
asio::awaitable<RelayResult<HttpExchangeAnswer>> converse(Stream& stream, HttpExchangeRequest& request,
                                                          const ct::net::Url& url) {
    // Whatever is neither GET nor DELETE goes out as POST.
    const http::verb verb = request.method == "GET"      ? http::verb::get
                            : request.method == "DELETE" ? http::verb::delete_
                                                         : http::verb::post;
    http::request<http::string_body> message{verb, request_target(url), 11};
    message.set(http::field::host, url.port ? url.host + ":" + std::to_string(*url.port) : url.host);
    message.set(http::field::accept, "application/json");
    if (request.authorization)
        message.set(http::field::authorization, request.authorization->view());
    // set() replaces a field of the same name, so an entry here overrides the Host, Accept or
    // Authorization set above, while the Content-Type of a JSON body, set later, overrides an
    // entry.
    for (const auto& [name, value] : request.headers)
        message.set(name, value);
    if (request.json_body) {
        message.set(http::field::content_type, "application/json");
        message.body() = std::move(*request.json_body);
    }
    // Has to follow the body, since it derives Content-Length from it; a POST without a body gets
    // a length of 0.
    message.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, message, use_tuple);
    (void)written;
    if (write_error)
        co_return RelayClientErrorCode::relay_unreachable;

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    // Set before the head is read, because a declared length is checked against it there.
    parser.body_limit(request.answer_limit);
    // What is left of the body in the parser (a refused one among it) goes wiped.
    struct WipeBody {
        std::string& body;
        // Runs before the parser is destroyed, being declared after it. Capacity rather than size,
        // so that bytes beyond the current end of the string are covered too.
        ~WipeBody() { ct::base::secure_wipe(body.data(), body.capacity()); }
    } wipe_body{parser.get().body()};
    auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    (void)head_read;
    HttpExchangeAnswer answer;
    // The parser refuses a declared length above the limit while it reads the head.
    if (head_error == http::error::body_limit && request.read_every_body) {
        answer.status = static_cast<std::uint16_t>(parser.get().result_int());
        answer.over_limit = true;
        co_return answer;
    }
    if (head_error)
        co_return read_failure(head_error);
    const auto& head = parser.get();
    answer.status = static_cast<std::uint16_t>(head.result_int());
    // Taken before the status check, so that a refusal such as 429 or 503 still carries it.
    if (const auto it = head.find(http::field::retry_after); it != head.end())
        answer.retry_after = std::string(it->value());
    // The body can stay unread because the connection is not used again.
    if (!request.read_every_body && (answer.status < 200 || answer.status > 299))
        co_return answer;
    if (const auto length = parser.content_length(); length && *length > request.answer_limit) {
        if (!request.read_every_body)
            co_return RelayClientErrorCode::relay_protocol_error;
        answer.over_limit = true;
        co_return answer;
    }
    auto [body_error, body_read] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)body_read;
    // Reached by a body that declares no length, such as a chunked one, and outgrows the limit on
    // the way. What was read is dropped, while status and retry_after are kept.
    if (body_error == http::error::body_limit && request.read_every_body) {
        answer.over_limit = true;
        co_return answer;
    }
    if (body_error)
        co_return read_failure(body_error);
    answer.body = std::move(parser.get().body());
    co_return answer;
}

}  // namespace

asio::awaitable<RelayResult<HttpExchangeAnswer>> http_exchange(HttpExchangeRequest request, RelayHttpSettings limits) {
    const auto url = ct::net::parse_url(request.url);
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->has_host)
        co_return RelayClientErrorCode::relay_unreachable;
    const bool tls = url->scheme == "https";
    const auto started = std::chrono::steady_clock::now();
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (!co_await dial_relay(stream, *url, limits, started + limits.connect))
        co_return RelayClientErrorCode::relay_unreachable;
    // Replaces the connect deadline that dial_relay() left on the stream. Time spent dialling
    // counts: with an exchange limit of 30 s, a dial of 4 s leaves 26 s for the handshake, request
    // and answer together.
    stream.expires_at(started + limits.exchange);
    if (!tls)
        co_return co_await converse(stream, request, *url);

    auto context = ct::net::tls_client_context(relay_trust_anchors(limits));
    if (!context)
        co_return RelayClientErrorCode::relay_unreachable;
    // The deadline moves along with the stream, so it bounds the handshake and the conversation as
    // well.
    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), **context);
    // The name must be in place before the handshake that uses it, and without the brackets of an
    // IPv6 literal.
    if (!ct::net::set_tls_peer_name(secure.native_handle(), bare_host(url->host)))
        co_return RelayClientErrorCode::relay_unreachable;
    auto [handshake_error] = co_await secure.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (handshake_error)
        co_return RelayClientErrorCode::relay_unreachable;
    co_return co_await converse(secure, request, *url);
}

}  // namespace ct::relay_client
