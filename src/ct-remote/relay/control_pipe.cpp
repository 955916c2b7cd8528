/*
 * Turns one pipe request into one queue operation: after the caller check, the op picks a handler,
 * which reads its typed params, runs the queue call and wraps the outcome as a RemoteAnswer. Poll
 * awaits the queue directly, while sign and complete go through the blocking lane and so unwrap
 * two results, the lane's and then the queue's. The handlers keep no state of their own between
 * requests; what lasts is in the queue.
 */
#include "ct-remote/relay/control_pipe.hpp"

#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-records/relay.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::json::Json;
using ct::records::RemoteOp;

namespace {

RemoteAnswer relay_pipe_failure(std::string_view code) {
    return RemoteAnswer::failure(std::string(code), std::string(code));
}

RemoteAnswer answer_or_failure(const ct::base::Error& error) {
    // An error without a code of its own is reported as "state_unavailable", so the client gets a
    // code in either case.
    return relay_pipe_failure(error.code.value_or("state_unavailable"));
}

asio::awaitable<RemoteAnswer> answer_poll(RelayControlQueue& queue, const Json& params) {
    auto read = ct::records::from_value<ct::records::RelayControlPollParams>(params);
    if (!read)
        co_return relay_pipe_failure("invalid_json");
    // The client's wait is capped, not refused: anything above kRelayPollLimit becomes that limit,
    // and 0 stays 0.
    const auto wait = std::min<std::uint64_t>(read->max_wait_ms, kRelayPollLimit.count());
    auto job = co_await queue.poll(std::chrono::milliseconds(wait));
    if (!job)
        co_return answer_or_failure(job.error());
    Json result = Json::object();
    // No job is still a success, with a null request, so the client can tell it from a failed
    // poll.
    result["request"] = *job ? ct::records::to_value(**job) : Json(nullptr);
    co_return RemoteAnswer::success(std::move(result));
}

asio::awaitable<RemoteAnswer> answer_sign(RelayControlQueue& queue, const Json& params) {
    auto read = ct::records::from_value<ct::records::RelayControlSignParams>(params);
    if (!read)
        co_return relay_pipe_failure("invalid_json");
    // The signer may be a TPM, and it runs under the queue lock: off the I/O thread.
    auto signed_challenge =
        co_await ct::async::run_blocking([&] { return queue.answer_identity_challenge(read->id, read->payload_b64); });
    // The outer result is the lane's and fails when the call gave no queue result. The queue's own
    // error sits inside it and keeps its code.
    if (!signed_challenge)
        co_return relay_pipe_failure("state_unavailable");
    if (!*signed_challenge)
        co_return answer_or_failure(signed_challenge->error());
    Json result = Json::object();
    result["sig_b64"] = ct::base::json::text(**signed_challenge);
    co_return RemoteAnswer::success(std::move(result));
}

asio::awaitable<RemoteAnswer> answer_complete(RelayControlQueue& queue, const Json& params) {
    auto read = ct::records::from_value<ct::records::RelayControlCompleteParams>(params);
    if (!read)
        co_return relay_pipe_failure("invalid_json");
    // The job's result is moved out of `read` into the queue, so it cannot be used here
    // afterwards.
    auto completed =
        co_await ct::async::run_blocking([&] { return queue.complete(read->id, std::move(read->result)); });
    if (!completed)
        co_return relay_pipe_failure("state_unavailable");
    if (!*completed)
        co_return answer_or_failure(completed->error());
    Json result = Json::object();
    result["ok"] = true;
    co_return RemoteAnswer::success(std::move(result));
}

}  // namespace

asio::awaitable<RemoteAnswer> serve_relay_control(RelayControlQueue& queue, RemoteOp op, Json params,
                                                  RemoteCaller caller) {
    if (caller != RemoteCaller::relay)
        co_return relay_pipe_failure("forbidden");
    switch (op) {
        case RemoteOp::relay_control_poll: co_return co_await answer_poll(queue, params);
        case RemoteOp::relay_control_sign: co_return co_await answer_sign(queue, params);
        case RemoteOp::relay_control_complete: co_return co_await answer_complete(queue, params);
        // Other ops get the same code as a wrong caller.
        default: co_return relay_pipe_failure("forbidden");
    }
}

asio::awaitable<RemoteAnswer> serve_relay_control(RemoteOp op, Json params, RemoteCaller caller) {
    co_return co_await serve_relay_control(relay_control_queue(), op, std::move(params), caller);
}

}  // namespace ct::remote
