#include "ct-relay-client/link/relay_http.hpp"

#include "ct-base/whole_number.hpp"
#include "ct-net/http_date.hpp"
#include "ct-net/percent_encoding.hpp"
#include "ct-net/url.hpp"
#include "ct-relay-client/link/link_status.hpp"
#include "ct-relay-client/transport/http_exchange.hpp"

namespace ct::relay_client {

namespace {

bool segment_byte_is_encoded(unsigned char c) {
    if (c < 0x20 || c >= 0x7F)
        return true;
    switch (c) {
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`':
        case '{': case '}': case '/': case '\\': case '%':
            return true;
        default:
            return false;
    }
}

bool header_byte_is_refused(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Seconds as written: one optional "+" and at least one digit, within 64 bits.
std::optional<std::uint64_t> delay_seconds(std::string_view value) {
    if (!value.empty() && value.front() == '+')
        value.remove_prefix(1);
    return ct::base::read_whole_number(value);
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t' || c == '\n' || c == '\r')
            continue;
        if (segment_byte_is_encoded(c))
            ct::net::percent::append_escaped(out, c);
        else
            out.push_back(ch);
    }
    return out;
}

RelayResult<std::string> relay_path_url(std::string_view base_url, std::string_view path) {
    const auto url = ct::net::parse_url(std::string(base_url) + std::string(path));
    if (!url)
        return RelayClientErrorCode::invalid_relay_configuration;
    return ct::net::serialize_url(*url);
}

RelayResult<std::string> approval_path_url(std::string_view base_url, std::string_view approval_id,
                                           std::string_view word) {
    // An id whose characters the encoding drops (a tab or line break) would name the path of
    // the id without them, another approval's; "." and ".." another resource altogether. Every
    // other id keeps a segment of its own.
    const bool dropped = approval_id.find_first_of("\t\n\r") != std::string_view::npos;
    if (approval_id.empty() || dropped || approval_id == "." || approval_id == "..")
        return RelayClientErrorCode::relay_protocol_error;
    return relay_path_url(base_url, "v1/approvals/" + encode_path_segment(approval_id) + "/" + encode_path_segment(word));
}

RelayResult<ct::base::SecretString> device_authorization(std::string_view token) {
    for (const char c : token)
        if (header_byte_is_refused(static_cast<unsigned char>(c)))
            return RelayClientErrorCode::relay_protocol_error;
    ct::base::SecretString value("Device ");
    value.append(token);
    return value;
}

std::optional<std::chrono::seconds> retry_after_delay(std::optional<std::string_view> value,
                                                      std::int64_t now_unix_seconds) {
    const auto limit = kRelayHttpWaitLimit.count();
    if (!value || value->empty())
        return std::nullopt;
    for (const char c : *value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 || b > 0x7E) && b != '\t')
            return std::nullopt;
    }
    if (const auto seconds = delay_seconds(*value))
        return std::chrono::seconds(*seconds >= static_cast<std::uint64_t>(limit) ? limit : static_cast<std::int64_t>(*seconds));
    const auto date = ct::net::http_date_seconds(*value);
    if (!date)
        return std::nullopt;
    if (*date <= now_unix_seconds)
        return std::chrono::seconds(0);
    const std::int64_t ahead = *date - now_unix_seconds;
    return std::chrono::seconds(ahead >= limit ? limit : ahead);
}

boost::asio::awaitable<RelayResult<std::string>> relay_json_request(const RelayApi& api, RelayJsonRequest request,
                                                                    const ct::base::Clock& clock) {
    HttpExchangeRequest exchange{std::move(request.method), std::move(request.url), std::nullopt,
                                 std::move(request.body), request.answer_limit};
    if (request.session_token) {
        auto authorization = device_authorization(request.session_token->view());
        if (!authorization)
            co_return std::move(authorization).error();
        exchange.authorization = std::move(*authorization);
    }
    auto answer = co_await http_exchange(std::move(exchange), api.limits);
    if (!answer)
        co_return std::move(answer).error();
    if (answer->status < 200 || answer->status > 299) {
        const auto wait = retry_after_delay(answer->retry_after, static_cast<std::int64_t>(unix_seconds(clock)));
        co_return RelayClientError::relay_http(answer->status, wait.value_or(std::chrono::seconds(0)));
    }
    co_return std::move(answer->body);
}

}  // namespace ct::relay_client
