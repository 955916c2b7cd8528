#include "ct-relay-client/transport/http_exchange.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "ct-net/url.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string request_target(const ct::net::Url& url) {
    return url.query ? url.path + "?" + *url.query : url.path;
}

// The host as a resolver takes it: an IPv6 literal without its brackets.
std::string bare_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// A stream that failed or ended early is unreachable; an answer Beast cannot read as HTTP, or
// whose body passes the limit, is a protocol error.
RelayClientError read_failure(const boost::system::error_code& ec) {
    const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
    if (ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message)
        return RelayClientErrorCode::relay_protocol_error;
    return RelayClientErrorCode::relay_unreachable;
}

}  // namespace

asio::awaitable<RelayResult<HttpExchangeAnswer>> http_exchange(HttpExchangeRequest request, RelayHttpLimits limits) {
    const auto url = ct::net::parse_url(request.url);
    if (!url || url->scheme != "http" || !url->has_host)
        co_return RelayClientErrorCode::relay_unreachable;
    const auto started = std::chrono::steady_clock::now();
    const auto executor = co_await asio::this_coro::executor;

    tcp::resolver resolver(executor);
    auto [resolve_error, found] = co_await resolver.async_resolve(
        bare_host(url->host), std::to_string(url->port.value_or(80)), tcp::resolver::numeric_host, as_tuple_awaitable);
    if (resolve_error)
        co_return RelayClientErrorCode::relay_unreachable;

    beast::tcp_stream stream(executor);
    stream.expires_after(limits.connect);
    auto [connect_error, endpoint] = co_await stream.async_connect(found, as_tuple_awaitable);
    (void)endpoint;
    if (connect_error)
        co_return RelayClientErrorCode::relay_unreachable;
    stream.expires_at(started + limits.exchange);

    http::request<http::string_body> message{request.method == "GET" ? http::verb::get : http::verb::post,
                                             request_target(*url), 11};
    message.set(http::field::host, url->port ? url->host + ":" + std::to_string(*url->port) : url->host);
    message.set(http::field::accept, "application/json");
    if (request.authorization)
        message.set(http::field::authorization, request.authorization->view());
    if (request.json_body) {
        message.set(http::field::content_type, "application/json");
        message.body() = std::move(*request.json_body);
    }
    message.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, message, as_tuple_awaitable);
    (void)written;
    if (request.authorization) {
        // The header's copy of the token goes as soon as it is sent.
        message.erase(http::field::authorization);
    }
    if (write_error)
        co_return RelayClientErrorCode::relay_unreachable;

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(request.answer_limit);
    auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, parser, as_tuple_awaitable);
    (void)head_read;
    if (head_error)
        co_return read_failure(head_error);
    HttpExchangeAnswer answer;
    const auto& head = parser.get();
    answer.status = static_cast<std::uint16_t>(head.result_int());
    if (const auto it = head.find(http::field::retry_after); it != head.end())
        answer.retry_after = std::string(it->value());
    if (answer.status < 200 || answer.status > 299)
        co_return answer;
    if (const auto length = parser.content_length(); length && *length > request.answer_limit)
        co_return RelayClientErrorCode::relay_protocol_error;
    auto [body_error, body_read] = co_await http::async_read(stream, buffer, parser, as_tuple_awaitable);
    (void)body_read;
    if (body_error)
        co_return read_failure(body_error);
    answer.body = std::move(parser.get().body());
    co_return answer;
}

}  // namespace ct::relay_client
