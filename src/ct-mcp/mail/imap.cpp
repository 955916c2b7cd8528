#include "ct-mcp/mail/imap.hpp"

#include <openssl/ssl.h>

#include <charconv>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "ct-base/base64.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/entry.hpp"
#include "ct-mcp/mail/redaction.hpp"
#include "ct-mcp/tools/protocols/xoauth2.hpp"
#include "ct-net/tls_client.hpp"

namespace ct::mcp {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::Status;
using ct::base::json::OrderedJson;
using ct::i18n::pick_text;
using Stream = asio::ssl::stream<tcp::socket>;

constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kPendingLimit = 1000000;
constexpr std::size_t kGreetingChars = 200;
constexpr std::size_t kServerErrorChars = 500;

Error connection_failed(const std::string& host, const std::string& reason) {
    return Error::other(pick_text("连接 " + host + " 失败：" + reason, "Connection to " + host + " failed: " + reason));
}

Error closed_unexpectedly(const std::string& host) {
    return Error::other(pick_text("连接 " + host + " 意外关闭", "Connection to " + host + " closed unexpectedly"));
}

// The system's own text for an operating-system error; the library's text for the others
// (name lookup, TLS).
std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return os_error(ec.value()).message;
    return ec.message();
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Labels of letters, digits and hyphens, 63 bytes at most each, 253 in all.
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    std::size_t label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!ascii_alnum(c) && c != '-')
            return false;
        if (++label > 63)
            return false;
    }
    return label > 0;
}

// The count of an EXISTS line: ASCII digits that fit 64 bits, else none.
std::optional<std::uint64_t> parse_count(std::string_view digits) {
    std::uint64_t count = 0;
    for (const char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return count;
}

// The continuation text as the server meant it: decoded when it is canonical base64 of
// non-empty UTF-8, else as it came.
std::string continuation_detail(std::string_view line) {
    const std::string_view trimmed = ct::base::trim_white_space(line.substr(1));
    if (const auto decoded = ct::base::base64_decode(trimmed)) {
        const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
        if (!text.empty() && ct::base::is_valid_utf8(text))
            return std::string(text);
    }
    return std::string(trimmed);
}

asio::awaitable<Status> write_all(Stream& stream, std::string_view bytes) {
    auto [ec, written] =
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return Error::other(error_text(ec));
    if (written < bytes.size())
        co_return Error::other("failed to write whole buffer");
    co_return ct::base::ok_status();
}

// The addresses to try for host:port, in the resolver's order.
asio::awaitable<Result<std::vector<tcp::endpoint>>> endpoints_for(const std::string& host, std::uint16_t port,
                                                                  const ImapSettings& settings) {
#ifdef CT_TEST_HOOKS
    for (const ct::net::ConnectTo& entry : settings.connect_to)
        if (entry.host == host && entry.port == port)
            co_return std::vector<tcp::endpoint>{tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), entry.target_port)};
#else
    (void)settings;
#endif
    boost::system::error_code parse_error;
    const asio::ip::address address = asio::ip::make_address(host, parse_error);
    if (!parse_error)
        co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, found] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return connection_failed(host, error_text(ec));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : found)
        endpoints.push_back(entry.endpoint());
    if (endpoints.empty())
        co_return connection_failed(host, "could not resolve to any address");
    co_return endpoints;
}

// A client context for one check: the built-in web roots, or a test's.
Result<std::unique_ptr<asio::ssl::context>> client_context(const ImapSettings& settings) {
#ifdef CT_TEST_HOOKS
    if (settings.trust_anchors_pem)
        return ct::net::tls_client_context(*settings.trust_anchors_pem);
#else
    (void)settings;
#endif
    return ct::net::tls_client_context();
}

enum class Phase { greeting, authenticate, examine };

// One check without its time limit.
asio::awaitable<Result<ImapTestResult>> converse(std::string host, std::string username, SecretString access_token,
                                                 std::uint16_t port, ImapSettings settings) {
    static const RE2 exists_line(R"(^\* (\p{Nd}+) EXISTS)");

    auto endpoints = co_await endpoints_for(host, port, settings);
    if (!endpoints)
        co_return std::move(endpoints).error();
    tcp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code last_error;
    bool connected = false;
    for (const tcp::endpoint& endpoint : *endpoints) {
        boost::system::error_code ignored;
        socket.close(ignored);
        auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            connected = true;
            break;
        }
        last_error = ec;
    }
    if (!connected)
        co_return connection_failed(host, error_text(last_error));

    if (!ct::net::is_ip_literal(host) && !is_dns_name(host))
        co_return Error::invalid(pick_text("host 格式不对", "Invalid host format"));
    auto context = client_context(settings);
    if (!context)
        co_return connection_failed(host, context.error().message);
    Stream stream(std::move(socket), **context);
    if (!ct::net::set_tls_peer_name(stream.native_handle(), host))
        co_return Error::invalid(pick_text("host 格式不对", "Invalid host format"));
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                             asio::as_tuple(asio::use_awaitable));
    if (handshake_error)
        co_return connection_failed(host, error_text(handshake_error));

    // The token lives only in wiped storage: the payload, for redaction, and the command line,
    // wiped as soon as it is written.
    const SecretString payload(xoauth2_initial_response_secret(username, access_token.view()));
    ImapTestResult result{false, host, username, std::nullopt, std::nullopt};
    Phase phase = Phase::greeting;
    std::optional<std::string> detail;
    std::string pending;
    std::size_t scan_from = 0;
    char chunk[kReadSize];
    for (;;) {
        auto [ec, read] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || (!ec && read == 0))
            co_return closed_unexpectedly(host);
        if (ec)
            co_return connection_failed(host, error_text(ec));
        pending.append(chunk, read);
        if (pending.size() > kPendingLimit)
            co_return Error::other(pick_text("IMAP 响应过大", "IMAP response too large"));
        std::size_t start = 0;
        for (std::size_t end = pending.find("\r\n", scan_from); end != std::string::npos;
             end = pending.find("\r\n", start)) {
            const std::string line = ct::base::utf8_lossy(std::string_view(pending).substr(start, end - start));
            start = end + 2;
            switch (phase) {
                case Phase::greeting: {
                    if (!line.starts_with("* OK")) {
                        result.server_error = pick_text("意外的问候：", "Unexpected greeting: ") +
                                              ct::base::truncate_chars(line, kGreetingChars);
                        co_return result;
                    }
                    SecretString command("A1 AUTHENTICATE XOAUTH2 ");
                    command.append(payload.view());
                    command.append("\r\n");
                    const Status written = co_await write_all(stream, command.view());
                    command.wipe();
                    if (!written)
                        co_return written.error();
                    phase = Phase::authenticate;
                    break;
                }
                case Phase::authenticate: {
                    if (line.empty())
                        break;
                    if (line.front() == '+') {
                        detail = continuation_detail(line);
                        CT_CO_TRY(co_await write_all(stream, "\r\n"));
                    } else if (line.starts_with("A1 OK")) {
                        CT_CO_TRY(co_await write_all(stream, "A2 EXAMINE INBOX\r\n"));
                        phase = Phase::examine;
                    } else if (line.starts_with("A1 ")) {
                        const std::initializer_list<std::string_view> secrets = {access_token.view(), payload.view()};
                        std::string answer = redact_echoed_secrets(std::string_view(line).substr(3), secrets);
                        if (detail)
                            answer += " | " + redact_echoed_secrets(*detail, secrets);
                        result.server_error = ct::base::truncate_chars(answer, kServerErrorChars);
                        co_return result;
                    }
                    break;
                }
                case Phase::examine: {
                    std::string digits;
                    if (RE2::PartialMatch(line, exists_line, &digits)) {
                        result.inbox_messages = parse_count(digits);
                    } else if (line.starts_with("A2 ")) {
                        // The answer to LOGOUT is not awaited, and a failed write changes nothing.
                        (void)co_await write_all(stream, "A3 LOGOUT\r\n");
                        result.authenticated = true;
                        co_return result;
                    }
                    break;
                }
            }
        }
        pending.erase(0, start);
        // A CR at the end may still meet its LF in the next read.
        scan_from = pending.empty() ? 0 : pending.size() - 1;
    }
}

}  // namespace

OrderedJson imap_test_result_value(const ImapTestResult& result) {
    OrderedJson value = OrderedJson::object();
    value["authenticated"] = result.authenticated;
    value["host"] = ct::base::json::text(result.host);
    value["username"] = ct::base::json::text(result.username);
    if (result.inbox_messages)
        value["inbox_messages"] = *result.inbox_messages;
    if (result.server_error)
        value["server_error"] = ct::base::json::text(*result.server_error);
    return value;
}

std::string imap_test_result_pretty(const ImapTestResult& result) {
    const auto written = imap_test_result_value(result).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
    return std::string(written.data(), written.size());
}

asio::awaitable<Result<ImapTestResult>> imap_check(std::chrono::steady_clock::duration limit, std::string host,
                                                   std::string username, SecretString access_token,
                                                   std::optional<std::uint16_t> port, ImapSettings settings) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    const std::string shown = host;
    auto raced = co_await (converse(std::move(host), std::move(username), std::move(access_token),
                                    port.value_or(kImapDefaultPort), std::move(settings)) ||
                           timer.async_wait(asio::use_awaitable));
    if (raced.index() == 1)
        co_return Error::other(pick_text("连接 " + shown + " 超时", "Connection to " + shown + " timed out"));
    co_return std::move(std::get<0>(raced));
}

}  // namespace ct::mcp
