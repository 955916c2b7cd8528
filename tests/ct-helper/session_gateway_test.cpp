// A session's gateway hooks: approval notices written whole on a real socket pair and the
// audit records that carry the session's client.
#include "ct-helper/session_gateway.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-async/blocking_lane.hpp"
#include "ct-helper/local_session.hpp"
#include "ct-vault/audit_log.hpp"
#include "support/scripted_gateway_approvals.hpp"
#include "support/staged_root.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::json::Json;

// Everything the peer end has received so far, without waiting.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    // With MSG_DONTWAIT an empty queue gives -1 and a closed peer gives 0, and either one ends the
    // loop.
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(SessionGateway, ApprovalNoticesGoOutWholeUntilTheGateCloses) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // No thread runs this context. The test turns it by hand, and so decides how far a notice gets
    // before the next step.
    asio::io_context context;
    LocalSocket socket(context);
    socket.assign(asio::local::stream_protocol(), fds[0]);
    auto writer = std::make_shared<SessionWriter>(socket);
    auto gate = std::make_shared<GatewayNoticeGate>(writer, context.get_executor());

    auto vault = std::make_shared<vault::Vault>(vault::build_data_dir_paths("/nonexistent-data"));
    const auto notify = approval_pending_notifier(gate);
    ASSERT_TRUE(notify);

    // Quotes and non-ASCII text in one label: the quotes must arrive escaped, the Chinese
    // characters as plain UTF-8, and the whole notice as one line.
    notify("POST api.example.com/v1/chat \"quoted\" 密钥");
    context.run_for(2s);
    // A context that ran out of work is stopped, and without a restart the poll below would run
    // nothing.
    context.restart();
    EXPECT_EQ(drain(fds[1]),
              "{\"op\":\"gateway.approval_pending\",\"params\":{\"label\":\"POST api.example.com/v1/chat "
              "\\\"quoted\\\" 密钥\"}}\n");

    // A notice that waits for the writer while the gate closes is cancelled and never
    // written; after closing, notices are refused.
    ASSERT_TRUE(writer->lock().try_lock());
    notify("waiting");
    // Brings the notice as far as the writer's lock, which the test holds, so that it is already
    // waiting when the gate closes.
    context.poll();
    bool closed = false;
    asio::co_spawn(context, [&]() -> asio::awaitable<void> {
        // The lock is released only after this has completed, so closing must not wait for the
        // writer.
        co_await gate->close();
        closed = true;
    }, asio::detached);
    context.run_for(2s);
    EXPECT_TRUE(closed);
    // With the lock free, a notice that had survived the close could now be written. The empty
    // drain at the end therefore speaks for both `waiting` and `late`.
    writer->lock().unlock();
    notify("late");
    context.restart();
    context.run_for(200ms);
    EXPECT_EQ(drain(fds[1]), "");
    ::close(fds[1]);
}

class GatewayAudit : public ::testing::Test {
  protected:
    // Reads the log back in order and drops the time and the process id, which differ from run to
    // run. Everything else is compared exactly, so an unexpected extra member fails a test.
    std::vector<nlohmann::json> lines() const {
        auto records = vault::read_all_audit_records(*vault_);
        EXPECT_TRUE(records.ok());
        std::vector<nlohmann::json> out;
        for (const auto& r : *records) {
            auto line = nlohmann::json::parse(base::json::to_std(base::json::write_compact(r)));
            line.erase("ts");
            line.erase("pid");
            out.push_back(std::move(line));
        }
        return out;
    }
    // The bare record as a gateway would hand it over. Any `session` or `client` seen in the log
    // was added by the hook.
    static Json request_record() {
        Json record = Json::object();
        record["op"] = "gatewayRequest";
        record["ok"] = true;
        return record;
    }

    // Declared before the vault, whose initializer needs the path.
    test::TempDir tmp_{"ct-gw-audit"};
    std::shared_ptr<vault::Vault> vault_ = std::make_shared<vault::Vault>(vault::build_data_dir_paths(tmp_.path()));
    std::shared_ptr<ClientContextCell> cell_ = std::make_shared<ClientContextCell>();
};

TEST_F(GatewayAudit, RecordsCarryTheClientWhenTheContextIsFree) {
    cell_->context.agent_trust = "none";
    const auto with_session = gateway_audit_with_session(cell_, vault_);
    const auto with_client = gateway_audit_with_client(cell_, vault_);

    // The hook reads the cell at the time of each call, not when it is made. That is why the same
    // hook writes a null session here and `s1` further down.
    with_session(request_record());  // before the handshake: no session yet
    cell_->context.session = "s1";
    cell_->context.client = "probe";
    cell_->context.ppid = 7;
    with_session(request_record());
    with_client(request_record());
    // The context is busy (the handshake holds it): the record goes out without it.
    ASSERT_TRUE(cell_->lock.try_lock());
    // The hook may only try the lock: the test thread holds it, so a hook that waited would never
    // return. Session and client are both left out, since both come from the locked context.
    with_session(request_record());
    cell_->lock.unlock();

    const nlohmann::json before = {{"agent_trust", "none"}};
    const nlohmann::json after = {{"agent_trust", "none"}, {"client", "probe"}, {"ppid", 7}, {"session", "s1"}};
    // The two hooks differ in one member. The session variant adds a top-level `session`, null
    // before the handshake, while the client variant leaves it out, although the client object
    // still names the session.
    const std::vector<nlohmann::json> expected = {
        {{"op", "gatewayRequest"}, {"ok", true}, {"session", nullptr}, {"client", before}},
        {{"op", "gatewayRequest"}, {"ok", true}, {"session", "s1"}, {"client", after}},
        {{"op", "gatewayRequest"}, {"ok", true}, {"client", after}},
        {{"op", "gatewayRequest"}, {"ok", true}},
    };
    EXPECT_EQ(lines(), expected);
}

// The data folder's parent does not exist, so the append cannot succeed. The hook must return
// normally all the same, and must not create the folder as a side effect.
TEST_F(GatewayAudit, AFailedAppendIsIgnored) {
    auto missing = std::make_shared<vault::Vault>(vault::build_data_dir_paths(tmp_.path() / "absent" / "data"));
    gateway_audit_with_session(cell_, missing)(request_record());
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "absent"));
}

TEST_F(GatewayAudit, AReplacedGatewayAuditsWithTheClientAndNotifiesOnlyTheCommandLine) {
    asio::io_context context;
    LocalSocket socket(context);
    auto gate = std::make_shared<GatewayNoticeGate>(std::make_shared<SessionWriter>(socket), context.get_executor());
    cell_->context.agent_trust = "none";
    cell_->context.session = "s1";
    const base::SidBytes sid = base::sid_for_uid(1000);
    using Caller = std::optional<remote::RemoteCaller>;
    // The empty caller is a case of its own: without a known caller the gateway gets no notifier,
    // just like the MCP one.
    for (const Caller caller : {Caller(remote::RemoteCaller::cli), Caller(remote::RemoteCaller::mcp), Caller()}) {
        auto first = proxy::new_gateway(vault_, gateway_audit_with_session(cell_, vault_), sid);
        auto service = std::make_shared<test::ScriptedGatewayApprovals>();
        // Replacing closes the old gateway and returns an open one with the same vault and owner.
        // The approval service and the budget of 9 seconds must come out of the new context
        // unchanged.
        auto next = replace_session_gateway(*first, {cell_, vault_, sid, caller, gate, service, std::chrono::seconds(9)});
        EXPECT_TRUE(first->closed());
        EXPECT_FALSE(next->closed());
        EXPECT_EQ(next->owner_sid(), sid);
        const auto context = next->approval_context();
        ASSERT_TRUE(context);
        EXPECT_EQ(context->approvals, service);
        EXPECT_EQ(context->in_call_budget, std::chrono::seconds(9));
        EXPECT_EQ(static_cast<bool>(context->notifier), caller == remote::RemoteCaller::cli);
        // Calls the new gateway's hook directly, once per caller. The three equal lines have no
        // top-level `session`, although the first gateway was built with the hook that writes it.
        next->audit(request_record());
    }
    const nlohmann::json line = {
        {"op", "gatewayRequest"}, {"ok", true}, {"client", {{"agent_trust", "none"}, {"session", "s1"}}}};
    EXPECT_EQ(lines(), std::vector<nlohmann::json>(3, line));
}

TEST(SessionGatewaySettings, TheGatewaysVaultStepsRunOnTheHelpersLane) {
    asio::io_context io;
    async::BlockingLane lane;
    // The lane is installed for the whole process, so it is taken out again below before the local
    // object is destroyed.
    async::install_blocking_lane(&lane);
    const proxy::GatewaySettings settings = gateway_settings(nullptr);
    ASSERT_TRUE(settings.blocking);
    // A default id stands for no thread. A value other than that shows that the job ran, and one
    // other than the test's own shows that it ran elsewhere.
    std::thread::id ran_on;
    // A named object that lives past io.run(), so the job is still there whenever the lane gets to
    // it.
    const std::function<void()> job = [&ran_on] { ran_on = std::this_thread::get_id(); };
    auto ran = asio::co_spawn(io, settings.blocking(job, async::LaneWork::read), asio::use_future);
    // Returns once the coroutine has finished, so the future is ready and the lane has no more of
    // this work when it is removed.
    io.run();
    async::install_blocking_lane(nullptr);
    EXPECT_TRUE(ran.get());
    EXPECT_NE(ran_on, std::thread::id());
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace ct::helper
