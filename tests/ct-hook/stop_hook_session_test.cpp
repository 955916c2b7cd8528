// The stop hook against the helper's own remote session, in process: a real runtime over a
// real approvals database holds one approval of the agent, and each hook run reaches it over
// a socket pair as the helper socket would hand it on.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ct-helper/remote/remote_session.hpp"
#include "ct-hook/stop_hook.hpp"
#include "ct-remote/engine_fixture.hpp"
#include "support/lane_context.hpp"

namespace ct::remote::store::testing {
namespace {

namespace asio = boost::asio;

// A helper link whose connection is the client end of a new socket pair; the other end is
// served by a remote session for the hook caller of the agent.
ct::platform::PipeConnector session_connector(asio::io_context& io, std::shared_ptr<RemoteRuntime> runtime) {
    return [&io, runtime]() -> asio::awaitable<ct::base::Result<ct::platform::PipeConnection>> {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            co_return ct::base::coded_error("socketpair");
        ct::helper::LocalSocket served(io, asio::local::stream_protocol(), fds[0]);
        asio::co_spawn(io,
                       ct::helper::serve_remote_session(std::move(served), runtime,
                                                        RemotePeer{kCallerRuntimeBudgetSeconds, kAgentUid, kAgentPid,
                                                                   RemoteCaller::hook}),
                       asio::detached);
        ct::platform::PipeConnection client(co_await asio::this_coro::executor);
        client.assign(asio::local::stream_protocol(), fds[1]);
        co_return std::move(client);
    };
}

class StopHookSession : public EngineTest {};

TEST_F(StopHookSession, AnOpenApprovalHoldsTheAgentThreeTimesThenLetsItEnd) {
    pair("dev-phone");
    const ct::records::ApprovalRequest request = created(use_input());
    ASSERT_FALSE(request.approval_id.empty());
    ct::test::LaneContext lanes;
    lanes.start();
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        ct::hook::HelperLinkSettings settings;
        settings.connect = session_connector(lanes.io(), runtime);
        ct::hook::HelperLink link(std::move(settings));
        const auto input = ct::hook::parse_event("{}", 128);
        ASSERT_TRUE(input);
        const ct::hook::HookAnswer answer = ct::hook::stop_hook_decide(
            "stop", input->root(), link, ct::base::Result<std::uint32_t>(kAgentPid), clock->now);
        EXPECT_EQ(answer.has_value(), run < 3);
    }
    lanes.stop();
    EXPECT_EQ(number("SELECT stop_hook_blocks FROM pending_approvals WHERE id=?1", {SqlValue(request.approval_id)}), 3);
}

}  // namespace
}  // namespace ct::remote::store::testing
