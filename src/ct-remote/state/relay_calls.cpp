/*
 * Turns the helper's relay requests into jobs on the link's control queue and their results into
 * accounts, reply values or error codes. validate_relay_url makes the link that the calls need.
 * relay_call submits an authentication and stores the learned account in the state that copies of
 * the link share, where relay_account_id finds it later. Requests by path go through the route
 * table and command_for, which check path and body before anything is queued, and their results
 * through relay_reply_value. The account cache is touched only under its async lock.
 */
#include "ct-remote/state/relay_calls.hpp"

#include <array>
#include <variant>

#include "ct-base/utf.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_ids.hpp"
#include "ct-records/relay_job.hpp"

namespace ct::remote {

using ct::base::coded_error;
using ct::base::Result;
using ct::base::json::Json;
using ct::records::RelayControlCommand;
using ct::records::RelayControlKind;
using ct::records::RelayControlOp;
using ct::records::RelayControlResult;

namespace {

constexpr std::string_view kInvalidRemoteResponse = "invalid_remote_response";

// The relay API the helper may name by path, and the command each path is sent as. Paths
// are compared byte for byte: the relay's routes are case-sensitive and have no trailing "/".
struct RelayRoute {
    std::string_view path;
    RelayControlOp op;
};
// A path that is not listed here is refused as "forbidden". A new row also needs its case in
// command_for, whose default gives the same code.
constexpr std::array<RelayRoute, 8> kRelayRoutes = {{
    {"v1/devices", RelayControlOp::register_device},
    {"v1/recovery", RelayControlOp::recover_account},
    {"v1/messages", RelayControlOp::messages},
    {"v1/messages/ack", RelayControlOp::ack},
    {"v1/pair/start", RelayControlOp::pair_start},
    {"v1/pair/complete", RelayControlOp::pair_complete},
    {"v1/pair/finish", RelayControlOp::pair_finish},
    {"v1/auth/challenge", RelayControlOp::challenge},
}};

// `I` is the position of the request record in the command's params variant, and that position
// alone tells which request the command carries. The body must read as that record, otherwise the
// answer is "invalid_json" and no command is made.
template <std::size_t I>
Result<RelayControlCommand> read_params_as(const Json& body) {
    using Params = std::variant_alternative_t<I, RelayControlCommand::Params>;
    auto read = ct::records::from_value<Params>(body);
    if (!read)
        return coded_error("invalid_json");
    RelayControlCommand command;
    command.params.template emplace<I>(std::move(*read));
    return command;
}

// The indexes follow the order of the params variant, so reordering its alternatives means
// changing them here too. Index 0 is the authentication, which relay_call fills itself and no path
// reaches. For example, "v1/pair/start" gives pair_start, whose body is read as alternative 3.
Result<RelayControlCommand> command_for(RelayControlOp op, const Json& body) {
    switch (op) {
        case RelayControlOp::register_device: return read_params_as<1>(body);
        case RelayControlOp::recover_account: return read_params_as<2>(body);
        case RelayControlOp::pair_start: return read_params_as<3>(body);
        case RelayControlOp::pair_complete: return read_params_as<4>(body);
        case RelayControlOp::pair_finish: return read_params_as<5>(body);
        case RelayControlOp::messages: return read_params_as<6>(body);
        case RelayControlOp::ack: return read_params_as<7>(body);
        case RelayControlOp::challenge: return read_params_as<8>(body);
        default: return coded_error("forbidden");
    }
}

bool usable_account_id(std::string_view id) { return ct::records::is_account_id(id); }

}  // namespace

Result<std::string> authenticated_account(const RelayControlResult& result) {
    // get_if gives null for any other kind of result, so the account id is looked at only when
    // there is one.
    const auto* authenticated = std::get_if<ct::records::Authenticated>(&result.value);
    if (!authenticated || !usable_account_id(authenticated->account_id))
        return coded_error(kInvalidRemoteResponse);
    return authenticated->account_id;
}

// An authentication or a pull has no reply record a caller could read; a failure never gets
// here, the queue made it an error.
Result<Json> relay_reply_value(const RelayControlResult& result) {
    return std::visit(
        [](const auto& value) -> Result<Json> {
            using V = std::decay_t<decltype(value)>;
            // Chosen at compile time for each alternative of the result. A kind added to the
            // variant lands in the else branch and so needs a value form, unless it is listed
            // here.
            if constexpr (std::is_same_v<V, ct::records::Authenticated> ||
                          std::is_same_v<V, std::vector<ct::records::Envelope>> ||
                          std::is_same_v<V, ct::records::RelayControlError>)
                return coded_error(kInvalidRemoteResponse);
            else
                return ct::records::to_value(value);
        },
        result.value);
}

Result<RelayLink> validate_relay_url(std::string_view text, RelayControlQueue& queue) {
    auto url = ct::net::parse_origin_url(text);
    if (!url)
        return coded_error("invalid_relay_url");
    auto shared = std::make_shared<RelayLink::Shared>();
    // The text is taken before the next line moves the parsed URL away.
    shared->text = ct::net::serialize_url(*url);
    shared->url = std::move(*url);
    shared->queue = &queue;
    return RelayLink(std::move(shared));
}

Result<RelayLink> validate_relay_url(std::string_view text) { return validate_relay_url(text, relay_control_queue()); }

boost::asio::awaitable<Result<std::string>> relay_call(RelayLink link, ct::records::DeviceRecord device,
                                                       std::shared_ptr<const ct::platform::DeviceKey> identity) {
    // Copied first, because the record is moved into the command below, while the id is still
    // needed as the cache key and as the answer.
    std::string device_id = device.device_id;
    RelayControlCommand command;
    command.params.emplace<0>(std::move(device));
    std::shared_ptr<const RelayIdentitySigner> signer;
    if (identity)
        signer = std::make_shared<DeviceKeyRelaySigner>(std::move(identity));
    // No device id goes with the job, since this call is what authenticates the device. Without an
    // identity key the signer stays null.
    auto result = co_await link.queue().submit(link.url_text(), std::nullopt, std::move(command), std::move(signer));
    if (!result)
        co_return result.error();
    auto account = authenticated_account(*result);
    if (!account)
        co_return account.error();
    // The coroutine holds its own copy of the link, which keeps this shared state alive across the
    // waits. The lock is taken only after the queue has answered, so a slow relay does not block
    // other users of the cache.
    auto& shared = *link.shared_;
    co_await shared.accounts_lock.lock();
    ct::async::AsyncLockGuard held(shared.accounts_lock);
    // A repeated authentication of the same device replaces its earlier account.
    shared.accounts.insert_or_assign(device_id, std::move(*account));
    co_return device_id;
}

boost::asio::awaitable<Result<std::string>> relay_account_id(RelayLink link, std::string device_id) {
    auto& shared = *link.shared_;
    co_await shared.accounts_lock.lock();
    ct::async::AsyncLockGuard held(shared.accounts_lock);
    const auto found = shared.accounts.find(device_id);
    if (found == shared.accounts.end())
        co_return coded_error(kInvalidRemoteResponse);
    // The account is copied out while the lock is still held, so a later replacement cannot change
    // the answer.
    co_return found->second;
}

boost::asio::awaitable<Result<Json>> relay_call_authenticated_value(RelayLink link,
                                                                    std::optional<std::string> device_id,
                                                                    std::string path, Json body) {
    const RelayRoute* route = nullptr;
    for (const RelayRoute& candidate : kRelayRoutes)
        if (candidate.path == path)
            route = &candidate;
    if (!route)
        co_return coded_error("forbidden");
    auto command = command_for(route->op, body);
    if (!command)
        co_return command.error();
    auto result = co_await link.queue().submit(link.url_text(), std::move(device_id), std::move(*command));
    if (!result)
        co_return result.error();
    co_return relay_reply_value(*result);
}

}  // namespace ct::remote
