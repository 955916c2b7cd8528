#include "ct-relay-client/control/control_commands.hpp"

#include <string>
#include <utility>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-records/relay_ids.hpp"
#include "ct-relay-client/control/control_request.hpp"
#include "ct-relay-client/link/relay_http.hpp"
#include "ct-relay-client/records/control_codes.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using ct::records::RelayControlCommand;
using ct::records::RelayControlResult;
using CommandResult = ct::base::Result<RelayControlResult>;

namespace {

template <class Record>
std::string json_text(const Record& record) {
    return ct::base::json::to_std(ct::records::to_json(record));
}

// One POST of `body` to `path`, its answer read as Answer and handed back as the result.
template <class Answer, class Body>
asio::awaitable<CommandResult> post_for(RelayClientEntry& entry, const char* path, const Body& body,
                                        const std::optional<ct::base::SecretString>& token) {
    // Named before the await: g++ 12 destroys a braced temporary inside one twice.
    ControlRequest request{"POST", path, json_text(body), token, {}};
    auto answer = co_await control_request(entry, std::move(request));
    if (!answer)
        co_return std::move(answer).error();
    auto record = read_control_answer<Answer>(*answer);
    if (!record)
        co_return std::move(record).error();
    co_return RelayControlResult{std::move(*record)};
}

// The devices of the account lose their tokens, the sockets kept under those tokens and their
// accounts; the three tables are taken in their one order.
asio::awaitable<void> forget_account(RelayClientEntry& entry, const std::string& account_id) {
    co_await entry.tokens.lock.lock();
    ct::async::AsyncLockGuard tokens(entry.tokens.lock);
    co_await entry.accounts.lock.lock();
    ct::async::AsyncLockGuard accounts(entry.accounts.lock);
    co_await entry.sockets.lock.lock();
    ct::async::AsyncLockGuard sockets(entry.sockets.lock);
    std::vector<std::string> devices;
    for (const auto& [device, account] : entry.accounts.by_device)
        if (account == account_id)
            devices.push_back(device);
    for (const auto& device : devices) {
        if (const auto token = entry.tokens.by_device.find(device); token != entry.tokens.by_device.end()) {
            // Dropping the socket closes its connection.
            entry.sockets.by_token.erase(token->second.token);
            entry.tokens.by_device.erase(token);
        }
        entry.accounts.by_device.erase(device);
    }
}

asio::awaitable<CommandResult> recover(RelayClientEntry& entry, const ct::records::RecoverAccountRequest& request) {
    // Never under a session: the recovery proves itself.
    auto answered = co_await post_for<ct::records::RecoverAccountResponse>(entry, "v1/recovery", request, std::nullopt);
    if (!answered)
        co_return answered;
    const auto& answer = std::get<ct::records::RecoverAccountResponse>(answered->value);
    if (auto matches = check_recovery_answer(request, answer); !matches)
        co_return std::move(matches).error();
    co_await forget_account(entry, request.account_id);
    co_return answered;
}

asio::awaitable<CommandResult> delete_device(RelayClientEntry& entry, const ct::records::DeleteDevice& params,
                                             const std::optional<ct::base::SecretString>& token) {
    // "." or ".." would turn the path into another resource's, whose 404 would count as done.
    if (!ct::records::is_device_id(params.device_id))
        co_return relay_control_failure(ct::records::RelayControlError::forbidden);
    ControlRequest request{"DELETE", "v1/devices/" + params.device_id, device_delete_body(), token,
                           {{"x-ct-challenge", params.challenge}, {"x-ct-strong-signature", params.sig}}};
    auto answer = co_await control_request(entry, std::move(request));
    if (!answer)
        co_return std::move(answer).error();
    std::optional<ct::records::OkResponse> ok;
    if (answer->status != 404) {
        auto record = read_control_answer<ct::records::OkResponse>(*answer);
        if (!record)
            co_return std::move(record).error();
        ok = std::move(*record);
    }
    auto result = delete_device_result(ok);
    if (!result)
        co_return std::move(result).error();
    co_return RelayControlResult{std::move(*result)};
}

}  // namespace

asio::awaitable<CommandResult> run_relay_command(RelayClientEntry& entry, const RelayControlCommand& command,
                                                 const std::optional<ct::base::SecretString>& token) {
    using namespace ct::records;
    const auto& params = command.params;
    switch (command.op()) {
        case RelayControlOp::register_device:
            co_return co_await post_for<RegisterDeviceResponse>(entry, "v1/devices", std::get<DeviceRegistration>(params),
                                                                token);
        case RelayControlOp::recover_account:
            co_return co_await recover(entry, std::get<RecoverAccountRequest>(params));
        case RelayControlOp::pair_start:
            co_return co_await post_for<PairStartResponse>(entry, "v1/pair/start", std::get<PairStartRequest>(params),
                                                           token);
        case RelayControlOp::pair_complete:
            co_return co_await post_for<PairCompleteResponse>(entry, "v1/pair/complete",
                                                              std::get<PairCompleteRequest>(params), token);
        case RelayControlOp::pair_finish:
            co_return co_await post_for<OkResponse>(entry, "v1/pair/finish", std::get<PairFinishRequest>(params), token);
        case RelayControlOp::messages:
            co_return co_await post_for<AcceptedResponse>(entry, "v1/messages", std::get<SendMessagesRequest>(params),
                                                          token);
        case RelayControlOp::ack:
            co_return co_await post_for<OkResponse>(entry, "v1/messages/ack", std::get<AckMessagesRequest>(params), token);
        case RelayControlOp::challenge:
            co_return co_await post_for<ChallengeResponse>(entry, "v1/auth/challenge", std::get<ChallengeRequest>(params),
                                                           token);
        case RelayControlOp::delete_device:
            co_return co_await delete_device(entry, std::get<DeleteDevice>(params), token);
        case RelayControlOp::authenticate:
        case RelayControlOp::pending:
            break;
    }
    co_return relay_control_failure(ct::records::RelayControlError::relay_unreachable);
}

}  // namespace ct::relay_client
