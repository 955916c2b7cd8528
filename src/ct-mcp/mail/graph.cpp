#include "ct-mcp/mail/graph.hpp"

#include <array>
#include <variant>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"
#include "ct-mcp/mail/redaction.hpp"
#include "ct-mcp/mail/services.hpp"
#include "ct-net/form_urlencoded.hpp"

namespace ct::mcp {

namespace {

namespace asio = boost::asio;
using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::find_member;
using ct::base::json::Json;
using ct::base::json::OrderedJson;
using ct::base::json::text;
using ct::base::json::text_member;
using ct::i18n::pick_text;

constexpr std::chrono::seconds kGraphTimeLimit{20};
constexpr std::size_t kGraphBodyLimit = 2 * 1024 * 1024;
constexpr std::uint32_t kDefaultTop = 5;
constexpr std::uint32_t kMostTop = 20;
constexpr std::size_t kSubjectChars = 120;
constexpr std::size_t kErrorChars = 300;

std::string text_or_empty(const Json& object, std::string_view name) {
    return std::string(text_member(object, name).value_or(std::string_view()));
}

OrderedJson summary_value(const MessageSummary& message) {
    OrderedJson value = OrderedJson::object();
    value["received"] = text(message.received);
    value["from"] = text(message.from);
    value["subject"] = text(message.subject);
    return value;
}

}  // namespace

OrderedJson graph_result_value(const GraphResult& result) {
    OrderedJson value = OrderedJson::object();
    value["ok"] = result.ok;
    if (result.folder)
        value["folder"] = text(*result.folder);
    if (result.total)
        value["total"] = *result.total;
    if (result.unread)
        value["unread"] = *result.unread;
    if (result.recent) {
        OrderedJson recent = OrderedJson::array();
        for (const MessageSummary& message : *result.recent)
            recent.push_back(summary_value(message));
        value["recent"] = std::move(recent);
    }
    if (result.http_status)
        value["http_status"] = *result.http_status;
    if (result.error)
        value["error"] = text(*result.error);
    return value;
}

std::string graph_result_pretty(const GraphResult& result) {
    const auto written = graph_result_value(result).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
    return std::string(written.data(), written.size());
}

ct::net::HttpsClientSettings graph_client_settings() {
    ct::net::HttpsClientSettings settings;
    settings.time_limit = kGraphTimeLimit;
    settings.body_limit = kGraphBodyLimit;
    return settings;
}

MessageSummary message_summary(const Json& message) {
    MessageSummary summary;
    summary.received = text_or_empty(message, "receivedDateTime");
    if (const Json* from = find_member(message, "from"))
        if (const Json* address = find_member(*from, "emailAddress"))
            summary.from = text_or_empty(*address, "address");
    summary.subject = ct::base::truncate_chars(text_or_empty(message, "subject"), kSubjectChars);
    return summary;
}

GraphResult graph_error_result(std::uint16_t status, const Json& body, std::string_view access_token) {
    const Json* error = find_member(body, "error");
    std::string code = "HTTP " + std::to_string(status);
    std::optional<std::string_view> message;
    if (error != nullptr) {
        if (const auto given = text_member(*error, "code"))
            code = std::string(*given);
        message = text_member(*error, "message");
    }
    const std::string shown = message ? code + ": " + std::string(*message) : code;
    GraphResult result;
    result.ok = false;
    result.http_status = status;
    result.error = ct::base::truncate_chars(redact_echoed_secrets(shown, {access_token}), kErrorChars);
    return result;
}

asio::awaitable<Result<std::pair<std::uint16_t, Json>>> graph_get(const ct::net::HttpsClient& client, std::string url,
                                                                  SecretString access_token, std::string host) {
    SecretString authorization("Bearer ");
    authorization.append(access_token.view());
    const std::array<ct::net::HeaderField, 3> headers = {
        ct::net::HeaderField{"Authorization", authorization.view()},
        ct::net::HeaderField{"Accept", "application/json"},
        ct::net::HeaderField{"Accept-Encoding", "identity"},
    };
    ct::net::HttpsRequest request;
    request.url = url;
    request.headers = headers;
    auto fetched = co_await client.fetch(request);
    if (const auto* failed = std::get_if<ct::net::FetchError>(&fetched)) {
        switch (failed->kind) {
            case ct::net::FetchFailure::too_large:
                co_return Error::other(pick_text(host + " 的响应过大", "Response from " + host + " is too large"));
            case ct::net::FetchFailure::read_failed:
                co_return Error::other(failed->description);
            case ct::net::FetchFailure::timed_out:
            case ct::net::FetchFailure::no_response:
            case ct::net::FetchFailure::cancelled:
                break;
        }
        co_return Error::other(
            pick_text("请求 " + host + " 失败：" + failed->description, "Request to " + host + " failed: " + failed->description));
    }
    const auto& response = std::get<ct::net::BufferedResponse>(fetched);
    auto parsed = ct::base::json::parse(response.body.view());
    co_return std::make_pair(response.status, parsed ? parsed->release() : Json::object());
}

asio::awaitable<Result<GraphResult>> fetch_graph_mail(SecretString access_token, std::optional<std::string> folder,
                                                      std::optional<std::uint32_t> top,
                                                      ct::net::HttpsClientSettings settings) {
    std::uint32_t count = top.value_or(kDefaultTop);
    if (count == 0)
        count = 1;
    if (count > kMostTop)
        count = kMostTop;
    const std::string encoded = ct::net::form_urlencode(folder.value_or("inbox"));
    const std::string folder_url = std::string(GRAPH_BASE_URL) + "/me/mailFolders/" + encoded;
    const std::string host(GRAPH_HOST);
    const ct::net::HttpsClient client(std::move(settings));

    auto about = co_await graph_get(client, folder_url + "?$select=displayName,totalItemCount,unreadItemCount",
                                    access_token, host);
    if (!about)
        co_return std::move(about).error();
    if (about->first != 200)
        co_return graph_error_result(about->first, about->second, access_token.view());
    auto listed = co_await graph_get(client,
                                     folder_url + "/messages?$top=" + std::to_string(count) +
                                         "&$select=subject,receivedDateTime,from&$orderby=receivedDateTime%20desc",
                                     access_token, host);
    if (!listed)
        co_return std::move(listed).error();
    if (listed->first != 200)
        co_return graph_error_result(listed->first, listed->second, access_token.view());

    const Json& data = about->second;
    GraphResult result;
    result.ok = true;
    if (const auto name = text_member(data, "displayName"))
        result.folder = std::string(*name);
    else
        result.folder = folder.value_or("inbox");
    if (const Json* total = find_member(data, "totalItemCount"))
        result.total = ct::base::json::read_signed(*total);
    if (const Json* unread = find_member(data, "unreadItemCount"))
        result.unread = ct::base::json::read_signed(*unread);
    result.recent.emplace();
    const Json* value = find_member(listed->second, "value");
    if (value != nullptr && value->is_array())
        for (const Json& message : *value)
            result.recent->push_back(message_summary(message));
    co_return result;
}

}  // namespace ct::mcp
