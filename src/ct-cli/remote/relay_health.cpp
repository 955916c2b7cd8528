#include "ct-cli/remote/relay_health.hpp"

#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "ct-async/own_runtime.hpp"
#include "ct-base/ascii_case.hpp"
#include "ct-base/json.hpp"
#include "ct-base/utf.hpp"
#include "ct-cli/os/loopback_http.hpp"

namespace ct::cli {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxVersionBytes = 128;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

CliError health_failed() {
    return new_remote_error("relay_unreachable", "relay 健康检查失败", "The relay health check failed");
}
CliError health_unreachable_through_front() {
    return new_remote_error("relay_unreachable", "relay 健康检查不可达；请检查 Cloudflare 与 nginx",
                            "The relay health check is unreachable; check Cloudflare and nginx");
}
CliError relay_not_connected() {
    return new_remote_error("relay_unreachable", "relay 不可达", "The relay is unreachable");
}

std::string_view first_line(std::string_view head) {
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The second field of the status line, fields split at runs of ASCII white space.
std::string_view status_field(std::string_view line) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    std::size_t at = 0;
    for (int field = 0; field < 2; ++field) {
        while (at < line.size() && is_space(line[at]))
            ++at;
        const std::size_t start = at;
        while (at < line.size() && !is_space(line[at]))
            ++at;
        if (field == 1)
            return line.substr(start, at - start);
    }
    return {};
}

// Only the exact field name directly before the colon counts: "Transfer-Encoding :" is some
// other header to this reader.
bool declares_chunked(std::string_view head) {
    constexpr std::string_view kName = "transfer-encoding";
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        const std::string_view line = head.substr(0, end);
        head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon != kName.size() || !base::equal_ignoring_ascii_case(line.substr(0, colon), kName))
            continue;
        if (base::equal_ignoring_ascii_case(base::trim_white_space(line.substr(colon + 1)), "chunked"))
            return true;
    }
    return false;
}

std::optional<std::uint64_t> chunk_size(std::string_view line) {
    const std::string_view digits = line.substr(0, line.find(';'));
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return std::nullopt;
    std::uint64_t size = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (failure != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return size;
}

std::optional<std::string> decode_chunked(std::string_view rest) {
    std::string body;
    for (;;) {
        const std::size_t end = rest.find(kLineEnd);
        if (end == std::string_view::npos || !base::is_valid_utf8(rest.substr(0, end)))
            return std::nullopt;
        const auto size = chunk_size(rest.substr(0, end));
        if (!size)
            return std::nullopt;
        rest.remove_prefix(end + kLineEnd.size());
        if (*size == 0)
            break;
        if (rest.size() < kLineEnd.size() || *size > rest.size() - kLineEnd.size() ||
            rest.substr(*size, kLineEnd.size()) != kLineEnd)
            return std::nullopt;
        body.append(rest.substr(0, *size));
        rest.remove_prefix(*size + kLineEnd.size());
    }
    // Trailer lines, each a field, then the empty line that ends the answer.
    for (;;) {
        const std::size_t end = rest.find(kLineEnd);
        if (end == std::string_view::npos)
            return std::nullopt;
        if (end == 0)
            return rest.size() == kLineEnd.size() ? std::optional<std::string>(std::move(body)) : std::nullopt;
        if (rest.substr(0, end).find(':') == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(end + kLineEnd.size());
    }
}

boost::asio::awaitable<net::FetchOutcome> fetch_health(net::HttpsClient client, std::string url) {
    net::HttpsRequest request;
    request.url = url;
    co_return co_await client.fetch(request);
}

RemoteOutcome<Health> health_over_https(const RelayUrl& url, const net::HttpsClientSettings& settings) {
    const auto outcome = async::detail::run_on_own_runtime(fetch_health(net::HttpsClient(settings), relay_health_url(url)));
    if (const auto* failed = std::get_if<net::FetchError>(&outcome))
        return failed->kind == net::FetchFailure::too_large ? health_failed() : health_unreachable_through_front();
    const auto& response = std::get<net::BufferedResponse>(outcome);
    if (response.status < 200 || response.status > 299)
        return health_unreachable_through_front();
    const auto health = read_health(
        std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
    if (!health)
        return health_failed();
    return *health;
}

RemoteOutcome<Health> health_over_loopback(const RelayUrl& url) {
    const std::string request = "GET " + relay_health_target(url) + " HTTP/1.1\r\nHost: " + url.authority +
                                "\r\nConnection: close\r\n\r\n";
    const auto exchanged = os::exchange_plain_http(url.host, url.port, request, kHealthAnswerLimit + 1, 5s);
    if (const auto* failed = std::get_if<os::ExchangeFailure>(&exchanged))
        return *failed == os::ExchangeFailure::connect ? relay_not_connected() : health_failed();
    const auto body = read_health_answer(std::get<std::string>(exchanged));
    const auto health = body ? read_health(*body) : std::nullopt;
    if (!health)
        return health_failed();
    return *health;
}

}  // namespace

std::string relay_health_url(const RelayUrl& url) {
    std::string out = url.scheme + "://" + url.authority;
    if (!url.path.empty())
        out += "/" + url.path;
    return out + "/v1/health";
}

std::string relay_health_target(const RelayUrl& url) {
    return url.path.empty() ? std::string("/v1/health") : "/" + url.path + "/v1/health";
}

net::HttpsClientSettings relay_health_https_settings() {
    net::HttpsClientSettings settings;
    settings.time_limit = 5s;
    settings.connect_limit = 3s;
    settings.body_limit = kHealthAnswerLimit;
    return settings;
}

std::optional<std::string> read_health_answer(std::string_view answer) {
    const std::size_t head_end = answer.find(kHeadEnd);
    if (head_end == std::string_view::npos)
        return std::nullopt;
    const std::string_view head = answer.substr(0, head_end);
    if (!base::is_valid_utf8(head) || status_field(first_line(head)) != "200")
        return std::nullopt;
    const std::string_view rest = answer.substr(head_end + kHeadEnd.size());
    if (declares_chunked(head))
        return decode_chunked(rest);
    return std::string(rest);
}

std::optional<Health> read_health(std::string_view body) {
    if (body.size() > kHealthAnswerLimit)
        return std::nullopt;
    auto parsed = base::json::Json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    const auto* ok = base::json::find_member(parsed, "ok");
    const auto version = base::json::text_member(parsed, "version");
    if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>() || !version)
        return std::nullopt;
    if (version->empty() || version->size() > kMaxVersionBytes || base::has_control_character(*version))
        return std::nullopt;
    return Health{true, std::string(*version)};
}

RemoteOutcome<Health> relay_health_check(const RelayUrl& url, const net::HttpsClientSettings& https) {
    if (url.scheme == "https")
        return health_over_https(url, https);
    return health_over_loopback(url);
}

}  // namespace ct::cli
