// The agent's presence updates as the helper's remote roads answer them, without and with
// an installed runtime over a real approvals database: who may send, the form of the params,
// the device id and the clock window, staleness, and where an accepted update is kept; and
// the agent's own steps sent over a socket to the helper's real local session.
#include "ct-remote/relay/presence_update.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/time.hpp"
#include "ct-remote/approvals/claim.hpp"
#include "ct-helper/local_session.hpp"
#include "ct-helper/remote/remote_request.hpp"
#include "ct-remote/ops/request_entry.hpp"
#include "ct-platform/presence_report.hpp"
#include "ct-vault/vault_handle.hpp"
#include "support/in_memory_remote.hpp"
#include "support/real_remote_runtime.hpp"
#include "support/staged_root.hpp"

namespace ct::helper {
namespace {

using ct::base::json::Json;

constexpr std::int64_t kT = 1'800'000'000;

remote::RemoteCallerInfo presence_update_caller_of(remote::RemoteCaller kind) {
    remote::RemoteCallerInfo caller;
    caller.kind = kind;
    caller.agent_pid = 77;
    return caller;
}

// The installed runtime's kept presence, null without one.
Json kept_presence() { return ct::test::run_task(remote::read_local_presence(remote::remote_runtime_handle())); }

std::string update_line(const std::string& device_id, std::int64_t sent_at, const char* state = "present",
                        std::int64_t since = kT - 30) {
    return R"({"op":"remote.presence.update","id":5,"params":{"device_id":")" + device_id + R"(","since":)" +
           std::to_string(since) + R"(,"sent_at":)" + std::to_string(sent_at) + R"(,"state":")" + state + R"("}})";
}

// The answer's error code, or "ok": the reader's code for a line that is no request, as a
// remote session answers it; then the request entry on the installed runtime (a caller
// without kind is a local session's, through its own form).
std::string answer(const std::string& line,
                   const std::optional<remote::RemoteCallerInfo>& caller = presence_update_caller_of(remote::RemoteCaller::agent)) {
    auto parsed = parse_remote_request(line);
    if (!parsed)
        return parsed.error().code.value_or("?");
    if (!caller) {
        const Json reply = ct::test::run_task(remote::run_local_remote_request(std::move(*parsed), 5, std::nullopt));
        EXPECT_EQ(reply.value("id", Json()), Json(5u)) << line;
        return ct::base::json::to_std(reply["error"]["code"].get<ct::base::json::String>());
    }
    const remote::RemoteAnswer answered = ct::test::run_task(
        remote::enter_remote_request(std::move(*parsed), remote::remote_runtime_handle(), *caller, remote::dispatch_remote_op));
    return answered.ok ? "ok" : answered.code;
}

class PresenceUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        remote::reset_remote_for_tests();
        remote::store_helper_device_id("dev1");
    }
    void TearDown() override {
        remote::reset_remote_for_tests();
        remote::forget_helper_device_id_for_tests();
    }
};

TEST_F(PresenceUpdate, WithoutARuntimeNothingIsTaken) {
    const std::int64_t now = ct::base::unix_now_secs();
    const std::vector<std::pair<std::string, const char*>> answered = {
        {update_line("dev1", now), "remote_unavailable"},
        {update_line("dev1", now + 1000), "remote_unavailable"},
        {update_line("dev1", now, "asleep"), "remote_unavailable"},
        {R"({"op":"remote.presence.update","params":null})", "remote_unavailable"},
        {R"({"op":"remote.presence.update"})", "invalid_remote_op"},
        {R"({"op":"remote.approval.get","params":{}})", "invalid_remote_op"},
        {"not json", "invalid_json"},
    };
    for (const auto& [line, code] : answered)
        EXPECT_EQ(answer(line), code) << line;
    for (const remote::RemoteCaller kind : {remote::RemoteCaller::mcp, remote::RemoteCaller::cli,
                                            remote::RemoteCaller::relay, remote::RemoteCaller::hook})
        EXPECT_EQ(answer(update_line("dev1", now), presence_update_caller_of(kind)), "forbidden");
    EXPECT_EQ(answer(update_line("dev1", now), std::nullopt), "forbidden");
    EXPECT_TRUE(kept_presence().is_null());
}

TEST_F(PresenceUpdate, WithTheRuntime) {
    // Without a fresh hint the service's own presence source knows nothing: not present.
    auto test = ct::test::make_real_test_runtime(kT, Json{{"device_id", "dev1"}});
    ct::test::RemoteInstalled installed(remote::InstalledRemote{test->runtime, nullptr, nullptr, nullptr});
    const std::vector<std::pair<std::string, const char*>> refused = {
        {update_line("dev1", kT, "asleep"), "invalid_json"},
        {R"({"op":"remote.presence.update","params":{"device_id":"dev1","since":1.5,"sent_at":1,"state":"away"}})",
         "invalid_json"},
        {R"({"op":"remote.presence.update","params":{"device_id":"dev1","since":1,"state":"away"}})", "invalid_json"},
        {R"({"op":"remote.presence.update","params":{"device_id":7,"since":1,"sent_at":1,"state":"away"}})",
         "invalid_json"},
        {R"({"op":"remote.presence.update","params":null})", "invalid_json"},
        {R"({"op":"remote.presence.update","params":{"device_id":"dev1","since":1,"sent_at":)"
         R"(9007199254740992,"state":"away"}})",
         "invalid_json"},
    };
    for (const auto& [line, code] : refused)
        EXPECT_EQ(answer(line), code) << line;
    EXPECT_TRUE(kept_presence().is_null());
    const auto present_at = [&](std::int64_t now) {
        auto state = test->runtime->lock_remote_state();
        EXPECT_TRUE(state.ok());
        return ct::remote::current_presence(*test->runtime, state->maps(), now) == ct::records::Presence::present;
    };
    EXPECT_FALSE(present_at(kT));

    EXPECT_EQ(answer(update_line("dev1", kT + 61)), "invalid_presence_hint");
    EXPECT_EQ(answer(update_line("dev1", kT - 121)), "invalid_presence_hint");
    EXPECT_EQ(answer(update_line("dev2", kT)), "invalid_presence_hint");
    EXPECT_EQ(answer(update_line("dev1", kT - 120)), "ok");
    EXPECT_EQ(answer(update_line("dev1", kT - 120)), "stale_presence_hint");
    EXPECT_EQ(answer(update_line("dev1", kT)), "ok");
    EXPECT_EQ(answer(update_line("dev1", kT)), "stale_presence_hint");
    EXPECT_TRUE(present_at(kT + 120));
    EXPECT_FALSE(present_at(kT + 121));
    EXPECT_EQ(kept_presence()["received_at"], kT);

    test->clock->now = kT + 10;
    EXPECT_EQ(answer(update_line("dev1", kT + 70, "away")), "ok");
    EXPECT_FALSE(present_at(kT + 10));
    EXPECT_EQ(kept_presence()["state"], "away");
    EXPECT_EQ(answer(update_line("dev1", kT + 71), presence_update_caller_of(remote::RemoteCaller::mcp)), "forbidden");
    EXPECT_EQ(answer(R"({"op":"remote.status","params":{}})"), "forbidden");
    // Each accepted update is audited with its state; every refusal is, with its code.
    std::vector<std::string> states;
    for (const Json& entry : ct::test::real_audit_entries(*test->runtime, "presence_updated"))
        states.push_back(std::string(ct::base::json::text_member(entry, "state").value_or("?")));
    EXPECT_EQ(states, (std::vector<std::string>{"present", "present", "away"}));
    std::vector<std::string> reasons;
    for (const Json& entry : ct::test::real_audit_entries(*test->runtime, "ipc_rejected"))
        reasons.push_back(std::string(ct::base::json::text_member(entry, "reason").value_or("?")));
    std::vector<std::string> expected(refused.size(), "invalid_json");
    expected.insert(expected.end(), {"invalid_presence_hint", "invalid_presence_hint", "invalid_presence_hint",
                                     "stale_presence_hint", "stale_presence_hint", "forbidden", "forbidden"});
    EXPECT_EQ(reasons, expected);
}

namespace asio = boost::asio;

// The helper's side of its socket: every connection gets the real local session, with the
// caller kind admission would have given the peer; the connector hands the agent's step the
// other end of a fresh socket pair each time.
class HelperSessions {
  public:
    explicit HelperSessions(remote::RemoteCaller kind) : work_(io_.get_executor()) {
        inputs_.vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths(dir_.path()));
        inputs_.agent_trust = "none";
        inputs_.caller = presence_update_caller_of(kind);
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] { io_.run(); });
    }
    HelperSessions(const HelperSessions&) = delete;
    HelperSessions& operator=(const HelperSessions&) = delete;
    ~HelperSessions() {
        work_.reset();
        for (auto& thread : threads_)
            thread.join();  // each session ends when the agent's end of its pair is closed
    }

    platform::PipeConnector connector() {
        return [this]() -> asio::awaitable<ct::base::Result<platform::PipeConnection>> {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
                co_return ct::base::Error::from_errno("socketpair");
            ++connections;
            LocalSocket server(io_);
            server.assign(asio::local::stream_protocol(), fds[1]);
            asio::co_spawn(io_, run_local_session(std::move(server), inputs_), asio::detached);
            platform::PipeConnection client(co_await asio::this_coro::executor);
            client.assign(asio::local::stream_protocol(), fds[0]);
            co_return std::move(client);
        };
    }

    std::atomic<int> connections{0};

  private:
    ct::test::TempDir dir_{"ct-presence-session"};
    LocalSessionInputs inputs_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// A reporter's steps as the agent runs them, over a tracker that reads nothing (away).
struct AgentReporter {
    explicit AgentReporter(std::string device_id) { state.device_id = std::move(device_id); }
    platform::PresenceTracker tracker{[] { return platform::PresenceSnapshot{}; }, ct::base::unix_now_secs()};
    platform::PresenceReportState state;
    void step(const platform::PipeConnector& connect) { state = platform::presence_step(tracker, state, connect); }
};

TEST_F(PresenceUpdate, TheAgentsStepsReachARealHelperSession) {
    // Remote approval runs, on the clock the agent's reports are stamped with.
    auto test = ct::test::make_real_test_runtime(ct::base::unix_now_secs(), Json{{"device_id", "dev1"}});
    test->clock->now = ct::base::unix_now_secs();
    ct::test::RemoteInstalled installed(remote::InstalledRemote{test->runtime, nullptr, nullptr, nullptr});
    HelperSessions helper(remote::RemoteCaller::agent);
    const platform::PipeConnector connect = helper.connector();

    AgentReporter first("dev1");
    first.step(connect);
    ASSERT_TRUE(first.state.sent);
    const Json kept = kept_presence();
    ASSERT_TRUE(kept.is_object());
    EXPECT_EQ(kept["state"], "away");
    EXPECT_EQ(kept["sent_at"], first.state.last_sent_at);
    EXPECT_EQ(kept["since"], first.state.last_since);
    first.step(connect);  // unchanged and just accepted: no connection
    EXPECT_EQ(helper.connections, 1);

    // Another device id is refused on every step, and every step tries again.
    AgentReporter other("dev2");
    other.step(connect);
    other.step(connect);
    EXPECT_FALSE(other.state.sent);
    EXPECT_EQ(helper.connections, 3);
    EXPECT_EQ(kept_presence()["sent_at"], kept["sent_at"]);

    // Only the installed agent may send.
    HelperSessions mcp(remote::RemoteCaller::mcp);
    AgentReporter intruder("dev1");
    intruder.step(mcp.connector());
    EXPECT_FALSE(intruder.state.sent);
    EXPECT_EQ(mcp.connections, 1);
    EXPECT_EQ(kept_presence()["sent_at"], kept["sent_at"]);
}

}  // namespace
}  // namespace ct::helper
