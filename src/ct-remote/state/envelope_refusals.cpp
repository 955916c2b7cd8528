#include "ct-remote/state/envelope_refusals.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-remote/state/remote_runtime.hpp"

namespace ct::remote {

namespace asio = boost::asio;
using ct::base::Status;
using ct::base::json::Json;

namespace {

// The key member of an envelope refusal: its summary keeps the first and the last one.
constexpr std::string_view kEnvelopeKey = "approval_id";

// What the gate wrote while the refusal's own call ran: that entry is appended by the call,
// which answers its failure. Anything written later is a summary.
struct WrittenNow {
    std::atomic<bool> in_call{true};
    std::optional<Json> entry;
};

asio::awaitable<Status> append_entry(RemoteRuntime& runtime, const std::string& op, const Json& entry) {
    co_return co_await with_remote_state(
        runtime, [&](StateGuard& state) -> Status { return runtime.append_remote_audit(state, op, entry); });
}

asio::awaitable<void> append_summary(std::weak_ptr<RemoteRuntime> held, std::string op, Json entry) {
    const auto runtime = held.lock();
    if (!runtime)
        co_return;
    // Nobody waits for a summary: a chain that cannot take it records that in the local log.
    (void)co_await append_entry(*runtime, op, entry);
}

}  // namespace

std::shared_ptr<ct::platform::RefusalAudit> EnvelopeRefusals::gate(std::string_view op, std::string_view code) {
    std::string key(op);
    key.push_back(' ');
    key.append(code);
    std::lock_guard lock(mutex_);
    auto& gate = gates_[key];
    if (!gate)
        gate = ct::platform::RefusalAudit::create(std::string(kEnvelopeKey));
    return gate;
}

std::string summary_reason(std::string_view code, std::uint64_t count) {
    return std::string(code) + " \xc3\x97" + std::to_string(count);
}

asio::awaitable<Status> audit_envelope_refusal(const std::shared_ptr<RemoteRuntime>& runtime, const std::string& op,
                                               const std::string& code, const std::string& envelope_id) {
    Json entry = Json::object();
    entry["ok"] = false;
    entry["reason"] = ct::base::json::text(code);
    entry[ct::base::json::text(kEnvelopeKey)] = ct::base::json::text(envelope_id);
    const auto executor = co_await asio::this_coro::executor;
    auto now = std::make_shared<WrittenNow>();
    std::weak_ptr<RemoteRuntime> held = runtime;
    runtime->envelope_refusals().gate(op, code)->refused(
        executor, std::move(entry), [now, held, op, code, executor](Json written) {
            if (now->in_call.load()) {
                now->entry = std::move(written);
                return;
            }
            const Json* count = ct::base::json::find_member(written, "count");
            if (count != nullptr && count->is_number_unsigned())
                written["reason"] = ct::base::json::text(summary_reason(code, count->get<std::uint64_t>()));
            asio::co_spawn(executor, append_summary(held, op, std::move(written)), asio::detached);
        });
    now->in_call.store(false);
    if (now->entry) {
        const Json written = std::move(*now->entry);
        if (auto appended = co_await append_entry(*runtime, op, written); !appended)
            co_return appended;
    }
    co_return ct::base::coded_error(code);
}

}  // namespace ct::remote
