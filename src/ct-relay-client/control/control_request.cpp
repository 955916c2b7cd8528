#include "ct-relay-client/control/control_request.hpp"

#include <algorithm>
#include <iterator>

#include "ct-relay-client/link/relay_http.hpp"
#include "ct-relay-client/transport/http_exchange.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using ct::base::coded_error;
using ct::records::RelayControlError;

namespace {

// A header value may hold tab and visible bytes, nothing below 0x20 and no DEL.
bool header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool token_spent(const ControlRequest& request, std::uint16_t status) {
    if (!request.token)
        return false;
    if (status == 401)
        return true;
    return status >= 200 && status <= 299 && (request.path == "v1/pair/complete" || request.path == "v1/pair/finish");
}

}  // namespace

ct::base::Status check_job_target(const RelayClientEntry& entry, const ct::records::RelayControlJob& job) {
    if (job.relay_url != entry.text)
        return coded_error(kInvalidRelayUrlText);
    return ct::base::ok_status();
}

asio::awaitable<ct::base::Result<std::optional<ct::base::SecretString>>> select_session(
    RelayClientEntry& entry, const ct::records::RelayControlJob& job, bool required, std::int64_t now) {
    if (!job.device_id) {
        if (required)
            co_return relay_control_failure(RelayControlError::unauthorized);
        co_return std::optional<ct::base::SecretString>{};
    }
    co_await entry.tokens.lock.lock();
    ct::async::AsyncLockGuard held(entry.tokens.lock);
    const auto found = entry.tokens.by_device.find(*job.device_id);
    if (found == entry.tokens.by_device.end() || !(found->second.exp > now))
        co_return relay_control_failure(RelayControlError::unauthorized);
    co_return std::optional<ct::base::SecretString>(found->second.token);
}

asio::awaitable<void> evict_token(RelayClientEntry& entry, const ct::base::SecretString& token) {
    co_await entry.tokens.lock.lock();
    ct::async::AsyncLockGuard held(entry.tokens.lock);
    std::erase_if(entry.tokens.by_device, [&](const auto& kept) { return kept.second.token.view() == token.view(); });
}

asio::awaitable<ct::base::Result<ControlAnswer>> control_request(RelayClientEntry& entry, ControlRequest request) {
    auto url = relay_path_url(entry.text, request.path);
    if (!url)
        co_return coded_error(kInvalidRelayUrlText);
    HttpExchangeRequest exchange;
    exchange.method = request.method;
    exchange.url = std::move(*url);
    if (request.token) {
        auto authorization = device_authorization(request.token->view());
        if (!authorization)
            co_return relay_control_failure(RelayControlError::invalid_remote_response);
        exchange.authorization = std::move(*authorization);
    }
    for (auto& [name, value] : request.headers) {
        if (!header_value(value))
            co_return relay_control_failure(RelayControlError::relay_unreachable);
        exchange.headers.emplace_back(std::move(name), std::move(value));
    }
    exchange.json_body = std::move(request.body);
    exchange.answer_limit = kControlBodyLimit;
    exchange.read_every_body = true;
    auto answered = co_await http_exchange(std::move(exchange), entry.http);
    if (!answered)
        co_return relay_control_failure(RelayControlError::relay_unreachable);
    ControlAnswer answer{answered->status, ct::base::SecretString(answered->body)};
    ct::base::secure_wipe(answered->body.data(), answered->body.capacity());
    // The status line decides the token's fate, whatever the body turns out to be.
    if (token_spent(request, answer.status))
        co_await evict_token(entry, *request.token);
    if (answered->over_limit)
        co_return ct::base::protocol_error(ct::base::RemoteProtocolError::payload_too_large);
    co_return answer;
}

}  // namespace ct::relay_client
