// Two helpers of one account in one process, each a real remote runtime over its own
// temporary folder (approvals database, vault, software identity key), paired through their
// device directories, and each linked to one in-process test relay by the relay client's own
// transport (outbound pump, relay sessions, presence socket, inbound delivery, spool). The
// relay client reaches its helper as it reaches the relay socket, through remote sessions of
// the relay caller; only the socket's admission is skipped: each connection is a socket pair
// whose other end a remote session serves. Device "dev-a" asks; "dev-b" holds both approval
// keys and an agent whose owner answers every approval dialog at once as the test scripts it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/own_runtime.hpp"
#include "ct-async/shutdown_signal.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/json.hpp"
#include "ct-helper/remote/remote_session.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/approval_request.hpp"
#include "ct-records/record.hpp"
#include "ct-relay-client/errors.hpp"
#include "ct-relay-client/events.hpp"
#include "ct-relay-client/helper/helper_client.hpp"
#include "ct-relay-client/link/link_context.hpp"
#include "ct-relay-client/link/relay_api.hpp"
#include "ct-relay-client/link/transport_entry.hpp"
#include "ct-relay-client/queue/spool_queue.hpp"
#include "ct-remote/approvals/create.hpp"
#include "ct-remote/approvals/wait.hpp"
#include "ct-remote/relay/presence_update.hpp"
#include "ct-remote/identity/software_identity_key.hpp"
#include "ct-remote/store/device_rows.hpp"
#include "ct-remote/store/sqlite_approval_store.hpp"
#include "ct-remote/store/state_store.hpp"
#include "ct-vault/authenticated_metadata.hpp"
#include "ct-vault/temp_dir.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/accepting_directory.hpp"
#include "support/key_signer.hpp"
#include "support/lane_context.hpp"
#include "support/test_relay.hpp"

namespace ct::test {

using ct::base::json::Json;
using ct::base::json::JsonBox;

inline constexpr std::uint32_t kRoadAgentUid = 1000;
inline constexpr std::uint32_t kRoadAgentPid = 4242;

// Drops the relay client's event lines.
class DroppedRelayEvents final : public relay_client::EventReporter {
  public:
    void report(std::uint32_t, std::string_view) noexcept override {}
};

// Keeps the relay client's event lines, "<id> <text>", in the order they came.
class RecordedRelayEvents final : public relay_client::EventReporter {
  public:
    void report(std::uint32_t id, std::string_view text) noexcept override {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::to_string(id) + " " + std::string(text));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A software identity key of a fresh random scalar, as `setup-remote --software` makes one.
inline std::shared_ptr<ct::platform::DeviceKey> fresh_software_identity() {
    auto secret = ct::base::crypto::generate_p256_secret_key().value();
    Json metadata = Json::object();
    metadata["version"] = 1;
    metadata["role"] = "identity";
    metadata["mode"] = "software";
    metadata["scalar"] = ct::base::json::text(ct::base::base64url_encode(secret.scalar()));
    return remote::software_key_from_metadata(ct::platform::DeviceKeyRole::identity, metadata).value();
}

// How B's owner answers each approval dialog.
enum class OwnerChoice { allow, deny };

class RoadClock final : public remote::RemoteClock {
  public:
    std::int64_t now_unix_secs() const override { return static_cast<std::int64_t>(std::time(nullptr)); }
};

// A helper's side effects: with `decides`, an agent whose owner answers each approval dialog at
// once with the scripted choice, at the first scope the request offers; without, no agent. An
// approved request runs by returning a fixed result.
class RoadProduction final : public remote::ApprovalProduction {
  public:
    explicit RoadProduction(bool decides) : decides_(decides) {}

    void set_choice(OwnerChoice choice) { choice_.store(choice); }
    int dialogs() const { return dialogs_.load(); }
    int executions() const { return executions_.load(); }

    bool agent_connected() override { return decides_; }
    boost::asio::awaitable<ct::base::Result<JsonBox>> open_remote_ui(std::string kind, JsonBox payload) override {
        if (!decides_ || kind != "remote_approval")
            co_return ct::base::coded_error("remote_ui_unavailable");
        const Json& request = payload->at("request");
        ct::records::DecideIntent intent;
        intent.approval_id = request.at("approval_id").get<std::string>();
        intent.decision =
            choice_.load() == OwnerChoice::allow ? ct::records::Decision::allow : ct::records::Decision::deny;
        auto scope = ct::records::from_value<ct::records::DecisionScope>(
            Json::parse(R"({"mode":"per_use","level":"credential","until":0})"));
        if (!scope)
            co_return scope.error();
        intent.scope = std::move(*scope);
        intent.scope_option = request.at("scope_options").at(0).get<std::string>();
        Json reply = Json::object();
        reply["ok"] = true;
        reply["params"] = ct::records::to_value(intent);
        ++dialogs_;
        co_return JsonBox(std::move(reply));
    }
    boost::asio::awaitable<ct::base::Result<JsonBox>> execute_approved_operation(JsonBox, remote::ExecutionBinding,
                                                                                std::string) override {
        ++executions_;
        co_return JsonBox(Json::parse(R"({"value":"v"})"));
    }
    using remote::ApprovalProduction::session_alive;
    bool session_alive(std::uint32_t, std::uint32_t, std::string_view) override { return true; }
    ct::base::Status clear_sessions() override { return {}; }
    boost::asio::awaitable<ct::base::Result<ct::core::ApprovalLevel>> confirm_locally(std::string, JsonBox) override {
        co_return ct::base::coded_error("user_cancelled");
    }

  private:
    bool decides_;
    std::atomic<OwnerChoice> choice_{OwnerChoice::allow};
    std::atomic<int> dialogs_{0};
    std::atomic<int> executions_{0};
};

struct RoadDevice {
    std::string id;
    std::shared_ptr<ct::platform::DeviceKey> identity = fresh_software_identity();
    std::shared_ptr<KeySigner> quick;   // set on the deciding device only
    std::shared_ptr<KeySigner> strong;  // set on the deciding device only
    ct::records::DeviceRecord record;
    ct::vault::testing::TempDir state_dir;
    ct::vault::testing::TempDir vault_dir;
    ct::vault::testing::TempDir spool;
    std::shared_ptr<RoadProduction> production;
    std::shared_ptr<remote::RemoteRuntime> runtime_handle;
    std::shared_ptr<relay_client::LinkContext> link;
    std::shared_ptr<RecordedRelayEvents> link_events = std::make_shared<RecordedRelayEvents>();
    ct::async::ShutdownFlag shutdown;
    std::future<std::string> transport;

    remote::RemoteRuntime& runtime() { return *runtime_handle; }
    bool relay_connected() {
        auto state = runtime_handle->lock_remote_state();
        return state && state->maps().relay_connected;
    }
};

class InProcessRoad {
  public:
    // `presence` is how the relay's presence sockets act from the first connection on.
    explicit InProcessRoad(TestRelay::PresenceScript presence = {}) {
        relay_.script_presence(std::move(presence));
        make_device(a_, "dev-a", "Desk A", false);
        make_device(b_, "dev-b", "Laptop B", true);
        for (RoadDevice* holder : {&a_, &b_})
            for (RoadDevice* other : {&a_, &b_})
                add_row(*holder, other->record);
        lanes_.start(4);
        for (RoadDevice* device : {&a_, &b_}) {
            const std::string dk_pub = ct::base::json::to_std(
                ct::base::json::write_compact(ct::platform::public_jwk_value(device->identity->public_jwk().value())));
            if (!relay_.register_device(device->id, "acct-1", dk_pub))
                throw std::runtime_error("the relay refused the device");
            start_link(*device);
        }
    }
    InProcessRoad(const InProcessRoad&) = delete;
    InProcessRoad& operator=(const InProcessRoad&) = delete;
    ~InProcessRoad() {
        for (RoadDevice* device : {&a_, &b_}) {
            device->shutdown.set();
            if (device->transport.valid())
                device->transport.wait();
        }
        lanes_.stop();
    }

    RoadDevice& a() { return a_; }
    RoadDevice& b() { return b_; }
    TestRelay& relay() { return relay_; }
    void set_choice(OwnerChoice choice) { b_.production->set_choice(choice); }
    int dialogs_answered() const { return b_.production->dialogs(); }

    // Until both runtimes were told by their relay client that the relay is connected (false
    // when that did not come within `limit`).
    bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return settle([this] { return a_.relay_connected() && b_.relay_connected(); }, limit);
    }

    // A credential use of A's agent, each in a session of its own so that none merges with
    // another: the approval created on A and sealed into its outbox for B.
    ct::base::Result<ct::records::ApprovalRequest> request(const std::string& session) {
        remote::OperationRequest input;
        input.canonical = JsonBox(Json::parse(
            R"({"v":1,"kind":"use","requester":"dev-a","action":{"kind":"get"},)"
            R"("query_keys":[],"agent":{"runtime":"codex","repo_or_cwd":"/home/o/p","uid":1000,"pid":4242,)"
            R"("exe_sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},)"
            R"("purpose":"read the token"})"));
        Json context = Json::object();
        context["session_id"] = ct::base::json::text(session);
        input.context = JsonBox(std::move(context));
        input.binding = remote::ExecutionBinding{"get", ct::base::SecretBuffer(std::string_view("github/main"))};
        return remote::create_pending_approval(a_.runtime(), std::move(input));
    }

    // A's agent waiting for its approval on A's helper, as its wait call does: the outcome
    // once B's decision was applied, or `still_pending` after `max_wait_ms`.
    ct::base::Result<ct::records::ToolResult> wait(const std::string& approval_id, std::uint64_t max_wait_ms = 30'000) {
        std::promise<ct::base::Result<ct::records::ToolResult>> done;
        auto answer = done.get_future();
        boost::asio::co_spawn(
            lanes_.io(),
            [](std::shared_ptr<remote::RemoteRuntime> runtime, std::string id, std::uint64_t wait_ms,
               std::promise<ct::base::Result<ct::records::ToolResult>>& out) -> boost::asio::awaitable<void> {
                out.set_value(co_await remote::wait_for_decision(std::move(runtime), std::move(id), wait_ms,
                                                                 remote::kCallerRuntimeBudgetSeconds, kRoadAgentUid,
                                                                 kRoadAgentPid));
            }(a_.runtime_handle, approval_id, max_wait_ms, done),
            boost::asio::detached);
        return answer.get();
    }

    // The owner's presence on `device` as its agent reports it: kept there and sealed to the
    // other device. The report's answer code ("ok" when taken).
    std::string report_presence(RoadDevice& device, const std::string& state) {
        Json hint = Json::object();
        hint["device_id"] = ct::base::json::text(device.id);
        hint["state"] = ct::base::json::text(state);
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        hint["since"] = now;
        hint["sent_at"] = now;
        std::promise<std::string> done;
        auto answer = done.get_future();
        boost::asio::co_spawn(
            lanes_.io(),
            [](std::shared_ptr<remote::RemoteRuntime> runtime, Json params,
               std::promise<std::string>& out) -> boost::asio::awaitable<void> {
                const remote::RemoteAnswer answered = co_await remote::presence_update(std::move(runtime), params);
                out.set_value(answered.ok ? "ok" : answered.code);
            }(device.runtime_handle, std::move(hint), done),
            boost::asio::detached);
        return answer.get();
    }

  private:
    template <class Condition>
    static bool settle(Condition condition, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    static void make_device(RoadDevice& device, std::string id, std::string label, bool decides) {
        device.id = id;
        Json value = Json::object();
        value["device_id"] = ct::base::json::text(id);
        value["label"] = ct::base::json::text(label);
        value["os"] = "linux";
        value["key_kind"] = "software";
        value["dk_pub"] = ct::platform::public_jwk_value(device.identity->public_jwk().value());
        value["ak_q"] = nullptr;
        value["ak_s"] = nullptr;
        value["caps"] = Json::array();
        value["attestation"] = nullptr;
        if (decides) {
            device.quick = std::make_shared<KeySigner>();
            device.strong = std::make_shared<KeySigner>();
            value["ak_q"] = device.quick->approval_key();
            value["ak_s"] = device.strong->approval_key();
            value["caps"] = Json::array({"approve_quick", "approve_strong"});
        } else {
            value["caps"] = Json::array({"execute"});
        }
        device.record = ct::records::from_value<ct::records::DeviceRecord>(value).value();
        device.production = std::make_shared<RoadProduction>(decides);
        auto vault = std::make_shared<ct::vault::Vault>(ct::vault::testing::make_unlocked_vault(device.vault_dir.path()));
        std::shared_ptr<ct::vault::AuthenticatedMetadataStore> metadata = ct::vault::make_vault_metadata_store(vault);
        auto opened = remote::store::open_state_store(device.state_dir.path() / "approvals.sqlite3");
        if (!opened || !metadata->reconcile_audit_checkpoint(ct::vault::AuditHead::genesis()))
            throw std::runtime_error("cannot open the approvals database");
        auto clock = std::make_shared<RoadClock>();
        remote::RuntimeParts parts;
        parts.store = std::make_unique<remote::store::SqliteApprovalStore>(remote::store::SqliteStoreParts{
            std::move(*opened), metadata, std::make_shared<AcceptingDirectory>(),
            remote::OutboundContext{device.id, "acct-1", clock, device.identity}});
        parts.clock = clock;
        parts.production = device.production;
        parts.own_device = JsonBox(ct::records::to_value(device.record));
        parts.account_id = "acct-1";
        parts.local_audit = metadata;
        parts.quick_signer = device.quick;
        parts.strong_signer = device.strong;
        device.runtime_handle = std::make_shared<remote::RemoteRuntime>(std::move(parts));
    }

    static void add_row(RoadDevice& holder, const ct::records::DeviceRecord& record) {
        auto state = holder.runtime_handle->lock_remote_state();
        if (!state)
            throw std::runtime_error("the state lock failed");
        auto sqlite = remote::store::sqlite_store_of(state->store());
        if (!sqlite || !remote::store::insert_device((*sqlite)->db(), record, "acct-1", 1))
            throw std::runtime_error("cannot pair");
    }

    // The relay client's link of `device`, its helper reached through remote sessions of the
    // relay caller on the shared lanes.
    void start_link(RoadDevice& device) {
        auto runtime = device.runtime_handle;
        boost::asio::io_context& io = lanes_.io();
        ct::platform::PipeConnector connector =
            [&io, runtime]() -> boost::asio::awaitable<ct::base::Result<ct::platform::PipeConnection>> {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                co_return ct::base::coded_error("socketpair");
            ct::helper::LocalSocket served(io, boost::asio::local::stream_protocol(), fds[0]);
            boost::asio::co_spawn(io,
                                  ct::helper::serve_remote_session(std::move(served), runtime,
                                                                   remote::RemotePeer{remote::kCallerRuntimeBudgetSeconds,
                                                                                      0, 0, remote::RemoteCaller::relay}),
                                  boost::asio::detached);
            ct::platform::PipeConnection client(co_await boost::asio::this_coro::executor);
            client.assign(boost::asio::local::stream_protocol(), fds[1]);
            co_return std::move(client);
        };
        relay_client::HelperClient helper(device.spool.path() / "relay.sock", std::move(connector), events_);
        auto api = relay_client::relay_api_open(relay_client::RelayConfig{relay_.url(), device.id, "acct-1"});
        if (!api)
            throw std::runtime_error("the relay binding was refused");
        auto queue = relay_client::queue_open_now(device.spool.path() / "spool", *events_);
        if (!queue)
            throw std::runtime_error("the spool cannot be opened");
        relay_client::LinkSettings settings;
        device.link = std::make_shared<relay_client::LinkContext>(relay_client::LinkContext{
            std::move(helper), std::make_shared<const relay_client::RelayApi>(std::move(*api)), std::move(*queue),
            settings, std::make_shared<relay_client::LinkStatus>(std::make_shared<ct::base::SystemClock>())});
        device.link->events = device.link_events;
        device.transport = std::async(std::launch::async, [context = device.link, observer = device.shutdown.observer()] {
            const auto ended = ct::async::detail::run_on_own_runtime(
                relay_client::run_transport(context, observer, relay_client::relay_link_tasks()));
            return ended.ok() ? std::string("ok") : relay_client::code_text(ended.error());
        });
    }

    TestRelay relay_;
    std::shared_ptr<DroppedRelayEvents> events_ = std::make_shared<DroppedRelayEvents>();
    RoadDevice a_;
    RoadDevice b_;
    LaneContext lanes_;
};

}  // namespace ct::test
