#include "ct-relay-client/control/control_job.hpp"

#include <utility>

#include "ct-base/clock.hpp"
#include "ct-relay-client/control/control_commands.hpp"
#include "ct-relay-client/control/control_request.hpp"
#include "ct-relay-client/control/session_tokens.hpp"
#include "ct-relay-client/records/control_codes.hpp"

namespace ct::relay_client {

namespace asio = boost::asio;
using ct::records::RelayControlError;
using ct::records::RelayControlOp;
using ct::records::RelayControlResult;

namespace {

RelayControlResult failed(RelayControlError code) { return RelayControlResult{code}; }

}  // namespace

asio::awaitable<ct::base::Result<std::shared_ptr<RelayClientEntry>>> relay_client_of(RelayClientTable& table,
                                                                                    std::string_view url_text) {
    co_await table.lock.lock();
    ct::async::AsyncLockGuard held(table.lock);
    const std::string key(url_text);
    if (const auto found = table.by_url.find(key); found != table.by_url.end())
        co_return found->second;
    if (table.by_url.size() >= kRelayClientLimit)
        co_return relay_control_failure(RelayControlError::relay_unreachable);
    auto entry = relay_client_for_url(url_text);
    if (!entry)
        co_return std::move(entry).error();
    table.by_url.emplace(key, *entry);
    co_return std::move(*entry);
}

asio::awaitable<ct::base::Result<RelayControlResult>> execute_control_command(RelayClientEntry& entry,
                                                                              const ct::records::RelayControlJob& job,
                                                                              const ControlContext& context) {
    if (auto target = check_job_target(entry, job); !target)
        co_return std::move(target).error();
    const std::int64_t now = ct::base::unix_now_secs(*context.clock);
    const RelayControlOp op = job.command.op();
    const bool needs_token = op == RelayControlOp::pending || op == RelayControlOp::delete_device;
    auto token = co_await select_session(entry, job, needs_token, now);
    if (!token)
        co_return std::move(token).error();
    if (op == RelayControlOp::authenticate) {
        const auto& device = std::get<ct::records::DeviceRecord>(job.command.params);
        auto signed_in = co_await authenticate(entry, job.id, device, context.helper, now);
        if (!signed_in)
            co_return std::move(signed_in).error();
        co_return RelayControlResult{std::move(*signed_in)};
    }
    if (op == RelayControlOp::pending) {
        auto envelopes = co_await pending_envelopes(entry, **token, context.pending_read_wait);
        if (!envelopes)
            co_return std::move(envelopes).error();
        co_return RelayControlResult{std::move(*envelopes)};
    }
    co_return co_await run_relay_command(entry, job.command, *token);
}

asio::awaitable<RelayControlResult> control_job_result(const ControlContext& context,
                                                       const ct::records::RelayControlJob& job) {
    auto entry = co_await relay_client_of(*context.relays, job.relay_url);
    if (!entry)
        co_return failed(RelayControlError::relay_unreachable);
    auto outcome = co_await execute_control_command(**entry, job, context);
    if (!outcome)
        co_return failed(relay_control_error_from_text(outcome.error().code.value_or("")));
    if (const auto* ok = std::get_if<ct::records::OkResponse>(&outcome->value); ok && !check_ok_answer(*ok))
        co_return failed(RelayControlError::invalid_remote_response);
    if (!check_answered_ids(*outcome))
        co_return failed(RelayControlError::invalid_remote_response);
    if (const auto* accepted = std::get_if<ct::records::AcceptedResponse>(&outcome->value);
        accepted && job.command.op() == RelayControlOp::messages) {
        const auto sent = std::get<ct::records::SendMessagesRequest>(job.command.params).envelopes.size();
        if (!check_accepted_answer(*accepted, sent))
            co_return failed(RelayControlError::invalid_remote_response);
    }
    co_return std::move(*outcome);
}

asio::awaitable<void> run_control_job(ControlContext context, ct::records::RelayControlJob job) {
    RelayControlResult result = co_await control_job_result(context, job);
    const ct::records::RelayControlCompleteParams done{std::move(job.id), std::move(result)};
    (void)co_await context.helper.control_complete(done);
}

}  // namespace ct::relay_client
