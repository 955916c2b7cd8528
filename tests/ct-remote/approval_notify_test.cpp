// The source of approval notifications on a real runtime over a real approvals database: which
// approvals of the connection's agent process are reported and with which status, once per
// connection and oldest first, the wait for the next change, and its failures.
#include "ct-remote/ops/approval_notify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "engine_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

RemotePeer mcp_peer(std::uint32_t uid = kAgentUid, std::uint32_t pid = kAgentPid) {
    RemotePeer peer;
    peer.kind = RemoteCaller::mcp;
    peer.uid = uid;
    peer.agent_pid = pid;
    return peer;
}

// "id status" of a notification, or the code.
std::string line_of(const ct::base::Result<Json>& got) {
    if (!got)
        return got.error().code.value_or("?");
    EXPECT_EQ(got->value("op", Json()), "remote.approval.resolved");
    EXPECT_EQ(got->size(), 2u);
    const Json& params = got->at("params");
    EXPECT_EQ(params.size(), 2u);
    return std::string(ct::base::json::text_member(params, "approval_id").value_or("?")) + " " +
           std::string(ct::base::json::text_member(params, "status").value_or("?"));
}

boost::asio::awaitable<void> notify_into(std::shared_ptr<RemoteRuntime> runtime, RemotePeer peer,
                                         NotifiedApprovals* notified,
                                         std::shared_ptr<std::promise<std::string>> promise) {
    promise->set_value(line_of(co_await next_approval_notification(std::move(runtime), peer, *notified)));
}

class ApprovalNotify : public EngineTest {
  protected:
    ApprovalNotify() : work(io.get_executor()), thread([this] { io.run(); }) { pair("dev-phone"); }
    ~ApprovalNotify() override {
        work.reset();
        io.stop();
        thread.join();
    }

    // A stored approval of an agent (this test's unless said), then put in `state`.
    std::string approval(std::string_view state, std::uint32_t uid = kAgentUid, std::uint32_t pid = kAgentPid) {
        Json canonical = use_canonical();
        canonical["agent"]["uid"] = uid;
        canonical["agent"]["pid"] = pid;
        const auto request = created(use_input("s-" + std::to_string(++made), canonical));
        clock->now += 1;  // each one a second younger than the one before
        exec("UPDATE pending_approvals SET state=?1 WHERE id=?2",
             {SqlValue(std::string(state)), SqlValue(request.approval_id)});
        return request.approval_id;
    }

    // Starts the source; the future holds its answer once it has one.
    std::future<std::string> start(NotifiedApprovals& notified, RemotePeer peer = mcp_peer()) {
        auto promise = std::make_shared<std::promise<std::string>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(io, notify_into(runtime, peer, &notified, promise), boost::asio::detached);
        return future;
    }
    std::string next(NotifiedApprovals& notified, RemotePeer peer = mcp_peer()) {
        auto future = start(notified, peer);
        if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
            return "(no answer)";
        return future.get();
    }

    int made = 0;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

TEST_F(ApprovalNotify, OnlyResolvedUnclaimedApprovalsOfThisAgentProcessAreReportedOnceOldestFirst) {
    // None of these is reported: each comes before the reported ones, which are found first
    // only because nothing older passes.
    approval("denied");
    approval("expired");
    approval("cancelled");
    approval("waiting");
    const std::string claimed = approval("approved");
    exec("UPDATE pending_approvals SET claimed_at=1 WHERE id=?1", {SqlValue(claimed)});
    approval("approved", kAgentUid + 1);
    approval("approved", kAgentUid, kAgentPid + 1);
    approval("executed");  // its result already taken
    const std::string approved = approval("approved");
    const std::string retry = approval("approved_unused");

    NotifiedApprovals notified;
    EXPECT_EQ(next(notified), approved + " ok");
    EXPECT_EQ(next(notified), retry + " approved_retry_required");
    EXPECT_EQ(notified, (NotifiedApprovals{approved, retry}));

    // Nothing new: the source waits, and a change that resolves one more ends the wait.
    auto waiting = start(notified);
    const std::string executed = approval("executed");
    {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        state->maps().results.emplace(executed, JsonBox(Json::object()));
    }
    runtime->wake_waiters();
    ASSERT_EQ(waiting.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), executed + " ok");

    // Another connection of the same agent process is told of each one again.
    NotifiedApprovals other;
    EXPECT_EQ(next(other), approved + " ok");

    // Once the result is taken the executed one is no longer reported; one whose execution runs is.
    {
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        state->maps().results.clear();
        state->maps().executions.insert(executed);
    }
    EXPECT_EQ(next(other), retry + " approved_retry_required");
    EXPECT_EQ(next(other), executed + " ok");
}

TEST_F(ApprovalNotify, IdsNoLongerListedLeaveTheSet) {
    const std::string approved = approval("approved");
    NotifiedApprovals notified{"gone-long-ago"};
    EXPECT_EQ(next(notified), approved + " ok");
    EXPECT_EQ(notified, NotifiedApprovals{approved});
    // Once it expires it is dropped at the next look.
    clock->now += 3600;
    exec("UPDATE pending_approvals SET exp=?1 WHERE id=?2", {SqlValue(clock->now - 1), SqlValue(approved)});
    const std::string later = approval("approved");
    EXPECT_EQ(next(notified), later + " ok");
    EXPECT_EQ(notified, NotifiedApprovals{later});
}

TEST_F(ApprovalNotify, FailuresEndTheSourceAndAreRecordedUnlessTheLockFailed) {
    NotifiedApprovals notified;
    RemotePeer cli = mcp_peer();
    cli.kind = RemoteCaller::cli;
    EXPECT_EQ(next(notified, cli), "forbidden");
    auto entry = last_entry("approval_notification_rejected");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value("reason", Json()), "forbidden");
    EXPECT_EQ(entry->value("approval_id", Json()), "");

    // A row that cannot be read: the loader's code, recorded.
    const std::string broken = approval("approved");
    exec("UPDATE pending_approvals SET state='sideways' WHERE id=?1", {SqlValue(broken)});
    EXPECT_EQ(next(notified), "invalid_pending_state");
    EXPECT_EQ(last_entry("approval_notification_rejected")->value("reason", Json()), "invalid_pending_state");
    exec("DELETE FROM pending_approvals WHERE id=?1", {SqlValue(broken)});

    // The runtime replaced: the lock's code, nothing recorded.
    const std::size_t before = chain_ops().size();
    ASSERT_TRUE(runtime->mark_identity_changed().ok());
    EXPECT_EQ(next(notified), "remote_identity_changed");
    EXPECT_EQ(chain_ops().size(), before);
}

}  // namespace
}  // namespace ct::remote::store::testing
