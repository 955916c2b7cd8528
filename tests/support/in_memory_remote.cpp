/*
 * Stands in for the approval store, the production side effects and the installed runtime, so that
 * remote approval code can be tested without a database or an agent. Store calls work directly on
 * public maps that the test fills and inspects, and flags make chosen calls fail with an error
 * code. A state transaction is a snapshot taken at its start: writes land in the store at once,
 * and destroying the transaction uncommitted undoes them. The scripted production records each
 * request, runs the test's hook and only then reads the scripted answer, so a hook can still
 * change it. make_test_runtime wires these parts into one runtime.
 */
#include "support/in_memory_remote.hpp"

#include <charconv>
#include <cmath>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ct-platform/identity.hpp"
#include "ct-platform/sid.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

using ct::base::Error;
using ct::base::Result;
using ct::base::Status;
using ct::base::json::String;
using remote::PendingState;

namespace {

Error code(const char* text) { return Error::with_code(text, text); }

String text(std::string_view s) { return String(s.data(), s.size()); }

// Settings and audit as they were when the transaction began, put back unless it commits.
class InMemoryTransaction final : public remote::StateTransaction {
  public:
    // Settings are copied whole because they can be overwritten in place; for the audit its length
    // is enough, since entries are only appended.
    explicit InMemoryTransaction(InMemoryStore& store)
        : store_(store), settings_(store.settings), audit_size_(store.audit.size()) {}
    ~InMemoryTransaction() override {
        if (!committed) {
            store_.settings = settings_;
            // Cuts off what was appended since the start: with 3 entries then and 5 now, the last
            // 2 go.
            store_.audit.resize(audit_size_);
        }
    }
    bool committed = false;

  private:
    InMemoryStore& store_;
    std::map<std::string, Json> settings_;
    std::size_t audit_size_;
};

std::string hours_text(double hours) {
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back as the same value, so
    // 8.0 becomes "8" and 1.5 becomes "1.5".
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, hours);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

}  // namespace

Result<remote::PendingApproval> InMemoryStore::load_pending_approval(std::string_view id) {
    if (fail_statements)
        return code("state_unavailable");
    const auto it = rows.find(std::string(id));
    if (it == rows.end())
        return code("not_waiting");
    return it->second;
}

// A missing row, or one in another state, is left alone and still reported as success, like an
// UPDATE whose condition matches no row. A caller that needs to know whether the move happened has
// to load the row again.
Status InMemoryStore::move_state(std::string_view id, PendingState from, PendingState to) {
    if (fail_statements)
        return code("state_unavailable");
    const auto it = rows.find(std::string(id));
    if (it != rows.end() && it->second.state == from)
        it->second.state = to;
    return {};
}

Status InMemoryStore::mark_approved_unused(std::string_view id) {
    return move_state(id, PendingState::approved, PendingState::approved_unused);
}

Status InMemoryStore::mark_executed(std::string_view id) {
    return move_state(id, PendingState::approved, PendingState::executed);
}

Status InMemoryStore::mark_claimed(std::string_view id, std::int64_t now) {
    if (fail_statements)
        return code("state_unavailable");
    const auto it = rows.find(std::string(id));
    // The first claim wins: a row claimed at 100 and claimed again at 200 keeps 100, and the
    // second call succeeds too.
    if (it != rows.end() && !it->second.claimed_at)
        it->second.claimed_at = now;
    return {};
}

Status InMemoryStore::consume_approval_tx(std::string_view id, PendingState final_state) {
    // Only the two endings without execution are accepted here; another state is refused before
    // the row is looked up.
    if (final_state != PendingState::expired && final_state != PendingState::cancelled)
        return code("state_unavailable");
    return move_state(id, PendingState::approved, final_state);
}

Result<JsonBox> InMemoryStore::load_device(std::string_view device_id) {
    const auto it = devices.find(std::string(device_id));
    if (it == devices.end())
        return code("unpaired_device");
    // Revocation is checked before trust, so a device that is both revoked and untrusted reports
    // "revoked_device".
    if (it->second.revoked)
        return code("revoked_device");
    if (!it->second.trusted)
        return code("untrusted_device");
    return JsonBox(it->second.record);
}

Result<std::vector<JsonBox>> InMemoryStore::list_trusted_devices() {
    if (fail_statements)
        return code("state_unavailable");
    std::vector<JsonBox> out;
    for (const auto& [id, row] : devices)  // ordered by id
        if (row.trusted && !row.revoked)
            out.emplace_back(row.record);
    return out;
}

Result<std::optional<ct::ipc::Settings>> InMemoryStore::get_local_settings() {
    // The hook is taken out before it is called, so it can read the settings itself without
    // running again. It runs ahead of the lookup, so this read already sees what the hook wrote.
    if (on_settings_read)
        std::exchange(on_settings_read, nullptr)(*this);
    const auto it = settings.find("local_settings");
    if (it == settings.end())
        return std::optional<ct::ipc::Settings>();
    auto value = ct::ipc::deserialize_settings_value(it->second);
    if (!value)
        return code("invalid_settings");
    return std::optional<ct::ipc::Settings>(*value);
}

Result<std::optional<std::string>> InMemoryStore::get_setting_string(std::string_view key) {
    const auto it = settings.find(std::string(key));
    // A missing key is a success with no value; a value of the wrong type is an error, so callers
    // can tell the two apart.
    if (it == settings.end())
        return std::optional<std::string>();
    if (!it->second.is_string())
        return code("invalid_settings");
    return std::optional<std::string>(ct::base::json::to_std(it->second.get_ref<const String&>()));
}

Result<std::optional<std::uint64_t>> InMemoryStore::get_setting_u64(std::string_view key) {
    const auto it = settings.find(std::string(key));
    if (it == settings.end())
        return std::optional<std::uint64_t>();
    // The JSON type must be the unsigned one: a setting assigned from the int 900 is stored as
    // signed and refused, while 900u, or 900 parsed from text, is accepted.
    if (!it->second.is_number_unsigned())
        return code("invalid_settings");
    return std::optional<std::uint64_t>(it->second.get<std::uint64_t>());
}

Status InMemoryStore::put_local_settings(const ct::ipc::Settings& value, std::string_view set_by, std::int64_t set_at) {
    if (fail_statements)
        return code("state_unavailable");
    settings["local_settings"] = ct::ipc::serialize_settings(value);
    setters["local_settings"] = {std::string(set_by), set_at};
    return {};
}

Status InMemoryStore::put_mode_setting(std::string_view mode, std::string_view set_by, std::int64_t set_at) {
    if (fail_statements)
        return code("state_unavailable");
    settings["mode"] = text(mode);
    setters["mode"] = {std::string(set_by), set_at};
    return {};
}

Result<std::unique_ptr<remote::StateTransaction>> InMemoryStore::begin_state_transaction() {
    if (fail_statements)
        return code("state_unavailable");
    return std::unique_ptr<remote::StateTransaction>(std::make_unique<InMemoryTransaction>(*this));
}

Status InMemoryStore::commit_state_transaction(std::unique_ptr<remote::StateTransaction> tx) {
    // The cast gives null both for an empty pointer and for a transaction of another class, and
    // either is refused.
    auto* own = dynamic_cast<InMemoryTransaction*>(tx.get());
    if (!own)
        return code("state_unavailable");
    // The flag has to be set before tx is destroyed on return, since its destructor would
    // otherwise put the old settings back.
    own->committed = true;
    return {};
}

Status InMemoryStore::set_local_grant_mode(remote::StateTransaction&, const ct::ipc::Settings& value,
                                           std::string_view setter) {
    // Checked before anything is written, so a refused value changes nothing. Hours must lie in 0
    // to 8760, both ends included; NaN and infinity are refused, also for a remember_until that is
    // set.
    if (!std::isfinite(value.remember_hours) || value.remember_hours < 0 || value.remember_hours > 8760 ||
        (value.remember_until && !std::isfinite(*value.remember_until)))
        return code("invalid_settings");
    settings["local_settings"] = ct::ipc::serialize_settings(value);
    // Remembering for 8 hours is stored as "remember:8h"; other modes are stored under their plain
    // name.
    const std::string mode = value.grant_mode == ct::ipc::GrantMode::remember
                                 ? "remember:" + hours_text(value.remember_hours) + "h"
                                 : std::string(ct::ipc::grant_mode_name(value.grant_mode));
    settings["mode"] = text(mode);
    Json fields = Json::object();
    fields["key"] = "mode";
    fields["by"] = text(setter);
    // The audit entry comes last, so when it fails both settings are already changed. They go back
    // only when the caller drops the transaction without committing it.
    return append_remote_audit("setting_changed", fields);
}

Status InMemoryStore::append_remote_audit(std::string_view op, const Json& fields) {
    if (fail_audit)
        return code(audit_failure.c_str());
    audit.push_back(AuditEntry{std::string(op), fields});
    return {};
}

Status InMemoryStore::run_remote_timers(std::int64_t now) {
    // The tick is counted and the hook run even when the pass is set to fail, so a test can see
    // that it was attempted.
    ++timer_ticks;
    if (on_timer_tick)
        on_timer_tick();
    if (fail_timers)
        return code("state_unavailable");
    for (auto& [id, row] : rows)
        if (row.state == PendingState::waiting && remote::approval_exp(row) < now)
            row.state = PendingState::expired;
    return {};
}

boost::asio::awaitable<Result<ct::core::ApprovalLevel>> ScriptedProduction::confirm_locally(std::string operation,
                                                                                          JsonBox request) {
    // Recorded before the hook and the hold, so a test can see the question while the confirmation
    // is still open.
    confirmations.emplace_back(std::move(operation), *request);
    if (during_confirmation)
        during_confirmation();
    if (confirmation_held) {
        // In practice this wait ends only by cancellation. as_tuple hands the cancellation back as
        // a value instead of throwing, so the coroutine goes on to return "cancelled".
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::duration::max());
        (void)co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return code("cancelled");
    }
    // The variant holds either the level reached or the error code to fail with.
    if (const auto* level = std::get_if<ct::core::ApprovalLevel>(&confirmation))
        co_return *level;
    co_return code(std::get<std::string>(confirmation).c_str());
}

boost::asio::awaitable<Result<JsonBox>> ScriptedProduction::open_remote_ui(std::string kind, JsonBox payload) {
    dialogs.emplace_back(std::move(kind), *payload);
    if (during_dialog)
        during_dialog();
    co_return dialog_reply;
}

boost::asio::awaitable<Result<JsonBox>> ScriptedProduction::execute_approved_operation(JsonBox canonical,
                                                                                      remote::ExecutionBinding staged,
                                                                                      std::string) {
    ++executions;
    executed_canonicals.push_back(*canonical);
    // Label "get" with the bytes "github/main" is kept as "get github/main".
    executed_bindings.push_back(staged.label + " " + std::string(staged.bytes.view()));
    if (during_execution)
        during_execution();
    // Read after the hook, so during_execution can still set the result of this same run.
    co_return execution;
}

RemoteInstalled::RemoteInstalled(remote::InstalledRemote installed) {
    // Clears what an earlier test may have left installed before the new one goes in. A refused
    // install is recorded as a test failure but does not stop the test.
    remote::reset_remote_for_tests();
    EXPECT_TRUE(remote::install_remote_runtime(std::move(installed)));
}

RemoteInstalled::~RemoteInstalled() { remote::reset_remote_for_tests(); }

std::filesystem::path write_own_owner_sid(const std::filesystem::path& dir) {
    // Taken from the running process rather than fixed, so the file fits whichever user runs the
    // tests.
    const auto own = ct::platform::query_own_identity();
    EXPECT_TRUE(own);
    const auto text = ct::platform::convert_sid_to_string(own->sid);
    EXPECT_TRUE(text);
    const auto path = dir / "owner.sid";
    write_text(path, *text + "\n", 0600);
    return path;
}

void wait_for_exec(const ChildProcess& child) {
    // An identity that cannot be read yet counts as not ready and is tried again. When the wait
    // fails, ASSERT_TRUE returns from this helper only; the calling test goes on.
    ASSERT_TRUE(eventually([&] {
        const auto id = ct::platform::query_process_identity(static_cast<std::uint32_t>(child.pid()));
        return id && id->image_path == "/usr/bin/sleep";
    }));
}

TestRuntime make_test_runtime(std::int64_t now, Json own_device, std::shared_ptr<remote::RemoteSigner> strong_signer,
                              std::uint64_t default_unlock_ttl_s) {
    TestRuntime out;
    auto store = std::make_unique<InMemoryStore>();
    // The raw pointer is taken before ownership moves into the parts below; it is valid only as
    // long as the runtime lives.
    out.store = store.get();
    out.clock = std::make_shared<TestClock>(now);
    out.production = std::make_shared<ScriptedProduction>();
    out.presence = std::make_shared<ScriptedPresence>();
    remote::RuntimeParts parts;
    parts.store = std::move(store);
    // Clock, production and presence are shared with the runtime, so changes the test makes
    // through the returned struct take effect in the running code.
    parts.clock = out.clock;
    parts.production = out.production;
    parts.presence = out.presence;
    parts.strong_signer = std::move(strong_signer);
    parts.own_device = JsonBox(std::move(own_device));
    parts.default_unlock_ttl_s = default_unlock_ttl_s;
    out.runtime = std::make_shared<remote::RemoteRuntime>(std::move(parts));
    return out;
}

}  // namespace ct::test
