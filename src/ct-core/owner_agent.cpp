/*
 * Runs the owner's authentication as a fixed sequence: take the gate, honour the wait left by
 * earlier failures, ask the agent, record the outcome.
 */
#include "ct-core/owner_agent.hpp"

#include "ct-core/auth_gate.hpp"

namespace ct::core {

boost::asio::awaitable<ct::base::Status> agent_authenticate_unlock(std::filesystem::path data_dir, OwnerAgent& agent,
                                                                   std::string reason) {
    // Lives in the coroutine frame, so the gate stays taken while the agent waits for the owner.
    std::optional<AuthLock> lock = acquire_auth_lock(data_dir);
    if (!lock)
        co_return ct::base::Error::denied(auth_busy_text());
    if (const auto wait = compute_auth_retry_wait(data_dir); wait > std::chrono::nanoseconds::zero())
        co_return ct::base::Error::denied(auth_retry_text(wait));
    ct::base::Status answer = co_await agent.authenticate(std::move(reason));
    if (answer.ok())
        clear_auth_failure(data_dir);
    else
        record_auth_failure(data_dir);
    co_return answer;
}

}  // namespace ct::core
