// The remote approval store and runtime parts kept in memory, with the same row conditions
// as the approvals database, for tests of the code that uses them.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <functional>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-remote/state/agent_binding.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "support/process.hpp"

namespace ct::test {

using ct::base::json::Json;
using ct::base::json::JsonBox;
namespace remote = ct::remote;

struct AuditEntry {
    std::string op;
    Json fields;
};

struct DeviceRow {
    Json record;
    bool trusted = true;
    bool revoked = false;
};

class InMemoryStore final : public remote::ApprovalStore {
  public:
    std::map<std::string, remote::PendingApproval> rows;
    std::map<std::string, DeviceRow> devices;
    std::map<std::string, Json> settings;  // "local_settings" (a Settings value), "mode", "epoch", "unlock_ttl"
    // Who wrote a setting through put_local_settings or put_mode_setting, and when.
    std::map<std::string, std::pair<std::string, std::int64_t>> setters;
    std::vector<AuditEntry> audit;
    bool presence_tracking = false;
    bool fail_statements = false;  // every row statement fails
    bool fail_audit = false;       // every audit append fails
    std::string audit_failure = "audit_unavailable";  // the code of a failing append
    int timer_ticks = 0;
    std::function<void()> on_timer_tick;  // runs inside each timer pass
    bool fail_timers = false;             // the timer pass fails with "state_unavailable"
    // Runs once inside the next settings read (a concurrent writer).
    std::function<void(InMemoryStore&)> on_settings_read;

    ct::base::Result<remote::PendingApproval> load_pending_approval(std::string_view id) override;
    ct::base::Status mark_approved_unused(std::string_view id) override;
    ct::base::Status mark_executed(std::string_view id) override;
    ct::base::Status mark_claimed(std::string_view id, std::int64_t now) override;
    ct::base::Status consume_approval_tx(std::string_view id, remote::PendingState final_state) override;
    ct::base::Result<JsonBox> load_device(std::string_view device_id) override;
    ct::base::Result<std::vector<JsonBox>> list_trusted_devices() override;
    ct::base::Result<std::optional<ct::ipc::Settings>> get_local_settings() override;
    ct::base::Result<std::optional<std::string>> get_setting_string(std::string_view key) override;
    ct::base::Result<std::optional<std::uint64_t>> get_setting_u64(std::string_view key) override;
    ct::base::Status put_local_settings(const ct::ipc::Settings& settings, std::string_view set_by,
                                        std::int64_t set_at) override;
    ct::base::Status put_mode_setting(std::string_view mode, std::string_view set_by, std::int64_t set_at) override;
    ct::base::Result<std::unique_ptr<remote::StateTransaction>> begin_state_transaction() override;
    ct::base::Status commit_state_transaction(std::unique_ptr<remote::StateTransaction> tx) override;
    ct::base::Status set_local_grant_mode(remote::StateTransaction& tx, const ct::ipc::Settings& settings,
                                          std::string_view setter) override;
    ct::base::Status append_remote_audit(std::string_view op, const Json& fields) override;
    ct::base::Status run_remote_timers(std::int64_t now) override;
    bool presence_tracking_on() override { return presence_tracking; }

  private:
    ct::base::Status move_state(std::string_view id, remote::PendingState from, remote::PendingState to);
};

class TestClock final : public remote::RemoteClock {
  public:
    explicit TestClock(std::int64_t now) : now(now) {}
    std::int64_t now_unix_secs() const override { return now.load(); }
    std::atomic<std::int64_t> now;
};

// Production side effects scripted by the test.
class ScriptedProduction final : public remote::ApprovalProduction {
  public:
    // The answer of the next confirmations: the level reached, or an error code.
    std::variant<ct::core::ApprovalLevel, std::string> confirmation = ct::core::ApprovalLevel::strong;
    std::vector<std::pair<std::string, Json>> confirmations;  // (operation, request) asked
    std::function<void()> during_confirmation;
    // The confirmation never answers by itself: it ends only when its caller gives it up.
    bool confirmation_held = false;
    bool alive = true;
    ct::base::Result<JsonBox> execution = JsonBox(Json::object());
    int executions = 0;
    // Each executed request's binding, as label, one space and the bytes.
    std::vector<std::string> executed_bindings;
    std::vector<Json> executed_canonicals;  // each executed request's canonical request
    std::function<void()> during_execution;
    // The agent's dialogs: whether a RemoteUi is installed, what was asked, the reply.
    bool connected = false;
    std::vector<std::pair<std::string, Json>> dialogs;  // (kind, payload) asked
    ct::base::Result<JsonBox> dialog_reply = JsonBox(Json::object());
    std::function<void()> during_dialog;  // runs while a dialog is open, before its reply
    int clears = 0;

    bool agent_connected() override { return connected; }
    boost::asio::awaitable<ct::base::Result<JsonBox>> open_remote_ui(std::string kind, JsonBox payload) override;
    boost::asio::awaitable<ct::base::Result<JsonBox>> execute_approved_operation(JsonBox canonical,
                                                                                remote::ExecutionBinding staged,
                                                                                std::string approval_id) override;
    using remote::ApprovalProduction::session_alive;
    bool session_alive(std::uint32_t, std::uint32_t, std::string_view) override { return alive; }
    ct::base::Status clear_sessions() override {
        ++clears;
        return {};
    }
    boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>> confirm_locally(std::string operation,
                                                                                     JsonBox request) override;
};

// Readings of an owner at a local desktop, every indicator known and consistent.
inline ct::platform::PresenceSnapshot conclusive_readings() {
    ct::platform::PresenceSnapshot r;
    r.idle_seconds = 0;
    r.user_match = true;
    r.session_active = true;
    r.locked = false;
    r.screen_saver = false;
    r.display_attached = true;
    r.display_on = true;
    r.remote_session = false;
    r.hello_supported = true;
    return r;
}

// The owner's presence as the test sets it (present unless said otherwise), over readings that
// are conclusive unless the test changes them.
class ScriptedPresence final : public remote::PresenceSource {
  public:
    std::atomic<bool> known{true};
    std::atomic<bool> present{true};
    ct::platform::PresenceSnapshot readings = conclusive_readings();
    remote::PresenceSnapshot presence_snapshot() override {
        remote::PresenceSnapshot snapshot;
        snapshot.readings = readings;
        if (known)
            snapshot.owner_present = present.load();
        return snapshot;
    }
};

// A store, a clock at `now` and scripted production side effects, put together.
struct TestRuntime {
    InMemoryStore* store = nullptr;  // owned by the runtime
    std::shared_ptr<TestClock> clock;
    std::shared_ptr<ScriptedProduction> production;
    std::shared_ptr<ScriptedPresence> presence;
    std::shared_ptr<remote::RemoteRuntime> runtime;
};

// Remote approval installed for the life of this object, with nothing installed before or after.
struct RemoteInstalled {
    explicit RemoteInstalled(remote::InstalledRemote installed);
    ~RemoteInstalled();
    RemoteInstalled(const RemoteInstalled&) = delete;
    RemoteInstalled& operator=(const RemoteInstalled&) = delete;
};

// Writes an owner.sid naming this process's own user into `dir`, as start-up would find it.
std::filesystem::path write_own_owner_sid(const std::filesystem::path& dir);

// Waits until the child runs sleep (after fork it still runs the test program).
void wait_for_exec(const ChildProcess& child);

// Runs one task on a context of its own to its end.
template <typename T>
T run_task(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    std::optional<T> out;
    boost::asio::co_spawn(
        context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        boost::asio::detached);
    context.run();
    return std::move(*out);
}

TestRuntime make_test_runtime(std::int64_t now, Json own_device = Json::object(),
                              std::shared_ptr<remote::RemoteSigner> strong_signer = nullptr,
                              std::uint64_t default_unlock_ttl_s = 900);

}  // namespace ct::test
