// The unlock gate over the owner's real agent link, as sessions use it: two sessions at
// once, and a session that gives up while the owner is being asked. A socket pair stands in
// for the agent's end.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "ct-core/auth_gate.hpp"
#include "ct-core/owner_agent.hpp"
#include "ct-helper/owner_link.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_dialogs.hpp"
#include "ct-platform/agent_end.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/hello_parts.hpp"
#include "support/staged_root.hpp"

namespace ct::helper {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ct::base::json::Json;
namespace test_agent = platform::test_agent;
using platform::test_agent::AgentEnd;
using platform::test_agent::Runtime;

// The connection is registered under this key and both sessions look for it by the same one, so
// the two have to agree.
constexpr const char* kUser = "S-1-22-1-65534";
// Members without braces, ready to be placed in an answer by reply().
constexpr const char* kVerified = R"("hello":{"enrolled":false,"verified":true,"wrong":0})";

// Both sessions share one registry, and so one link to the agent, and one directory, where the
// gate and the record of failures are files. What one session leaves behind is therefore seen by
// the other.
class AuthGateOverTheLink : public ::testing::Test {
  protected:
    void SetUp() override {
        // The tests compare whole messages, so the language has to be fixed.
        i18n::set_language("en");
        agents_->set_hello_parts(
            std::make_shared<platform::HelloParts>(scratch_.path() / "hello", scratch_.path() / "vault.enc"));
    }

    // One end of the pair becomes the owner's registered agent connection, the other is returned
    // for the test to play the agent. A test that does not call this has no agent at all.
    std::unique_ptr<AgentEnd> connect() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        platform::AgentSocket socket(runtime_.context());
        socket.assign(asio::local::stream_protocol(), fds[0]);
        platform::register_agent_connection(*agents_, kUser, std::move(socket), "signed");
        return std::make_unique<AgentEnd>(fds[1]);
    }
    // One session's unlock through the gate: "approved" or the failure text.
    std::future<std::string> unlock(OwnerLink& session, const std::string& reason) {
        // The lambda captures nothing and takes its values as parameters. The lambda object is
        // gone before the coroutine ends, while parameters live in the coroutine's own frame. The
        // session is a reference and has to outlive the unlock, which the fixture's members do.
        return runtime_.spawn([](fs::path dir, OwnerLink& session, std::string reason) -> asio::awaitable<std::string> {
            const auto answer = co_await core::agent_authenticate_unlock(dir, session, reason);
            co_return answer.ok() ? std::string("approved") : answer.error().message;
        }(dir(), session, reason));
    }
    // The answer has to carry the id of the request it belongs to. For id 3 and the member
    // "confirmed":true this gives {"id":3,"confirmed":true} and a line feed.
    static std::string reply(const Json& request, const std::string& members) {
        return "{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + "," + members + "}\n";
    }

    fs::path dir() const { return scratch_.path(); }
    // The gate is held exactly as long as its lock file exists.
    bool gate_held() const { return fs::exists(dir() / core::kAuthLockName); }

    ct::test::TempDir scratch_{"ct-gate-link"};
    // Declared before the registry, whose sockets are made on its context, so it is destroyed
    // after it.
    Runtime runtime_;
    std::shared_ptr<platform::AgentRegistry> agents_ = std::make_shared<platform::AgentRegistry>();
    OwnerLink first_session_{agents_, kUser};
    OwnerLink second_session_{agents_, kUser};
};

TEST_F(AuthGateOverTheLink, TwoSessionsAtOnceOnlyTheFirstReachesTheAgent) {
    auto agent = connect();
    auto first = unlock(first_session_, "first");
    // Reading the request proves that the first session has the gate and is waiting for the agent.
    // Without this the second session might get there first.
    const Json asked = agent->read_request();
    EXPECT_EQ(asked["reason"], "first");
    EXPECT_TRUE(gate_held());

    // The second session finds the gate taken and is refused at once, recording nothing.
    auto second = unlock(second_session_, "second");
    // The agent has not answered yet, so the second session can end only by being refused, not by
    // getting its turn.
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), "Another unlock request is already waiting for authentication; please try again later");
    EXPECT_FALSE(fs::exists(dir() / core::kAuthFailureName));
    EXPECT_FALSE(agent->readable(100ms)) << "the refused unlock sent nothing";

    agent->write(reply(asked, std::string(kVerified) + ",\"outcome\":\"approved\""));
    EXPECT_EQ(test_agent::outcome(first), "approved");
    EXPECT_FALSE(gate_held());
    EXPECT_FALSE(fs::exists(dir() / core::kAuthFailureName));
}

TEST_F(AuthGateOverTheLink, ASessionThatGivesUpMidRequestLeavesNeitherGateNorLinkHeld) {
    auto agent = connect();
    // Cancelled through its slot on its strand, as a session cancels its tasks when it ends.
    const auto strand = asio::make_strand(runtime_.context());
    asio::cancellation_signal give_up;
    // Shared by the coroutine and its completion handler, either of which may set it.
    auto outcome = std::make_shared<std::promise<std::string>>();
    asio::co_spawn(
        strand,
        [](fs::path dir, OwnerLink& session, std::shared_ptr<std::promise<std::string>> outcome) -> asio::awaitable<void> {
            const auto answer = co_await core::agent_authenticate_unlock(dir, session, "r");
            outcome->set_value(answer.ok() ? std::string("approved") : answer.error().message);
        }(dir(), first_session_, outcome),
        asio::bind_cancellation_slot(give_up.slot(), [outcome](std::exception_ptr thrown) {
            // Without an exception the coroutine has set the promise already, and a second
            // set_value() would throw.
            if (thrown)
                outcome->set_value("(ended by an exception)");
        }));
    // The cancellation has to hit an unlock that is waiting for the agent's answer, so the request
    // is awaited first.
    const Json asked = agent->read_request();
    ASSERT_TRUE(gate_held());
    // Terminal is the kind of cancellation a spawned coroutine reacts to by default.
    asio::post(strand, [&give_up] { give_up.emit(asio::cancellation_type::terminal); });
    auto ended = outcome->get_future();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the abandoned unlock did not end";
    EXPECT_NE(ended.get(), "approved");
    // Not approved: it counts as a failed attempt, as every such end does.
    EXPECT_TRUE(fs::exists(dir() / core::kAuthFailureName));
    EXPECT_FALSE(gate_held());

    // The owner's late approval goes nowhere, and the owner's agent takes the next request.
    agent->write(reply(asked, std::string(kVerified) + ",\"outcome\":\"approved\""));
    auto confirmed = runtime_.spawn(platform::agent_confirm(*agents_, kUser, "Delete it?", "Delete"));
    const Json next = agent->read_request();
    EXPECT_EQ(next["op"], "confirm");
    agent->write(reply(next, std::string(kVerified) + ",\"confirmed\":true"));
    ASSERT_EQ(confirmed.wait_for(5s), std::future_status::ready);
    const ct::base::Result<bool> answer = confirmed.get();
    // Checks both that the call succeeded and that the answer was yes.
    EXPECT_TRUE(answer.ok() && *answer);
}

TEST_F(AuthGateOverTheLink, NoAgentFailsAfterItsWaitAndTheNextAttemptIsRefused) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(test_agent::outcome(unlock(first_session_, "r")),
              "The per-user agent is not running; UI and hardware authentication are unavailable");
    // The session waits the full time for an agent to connect before it fails.
    EXPECT_GE(std::chrono::steady_clock::now() - started, platform::kAgentWait);
    EXPECT_FALSE(gate_held());
    EXPECT_FALSE(fs::exists(scratch_.path() / "hello" / "failures")) << "nobody was asked: no tries reserved";
    const std::string refused = test_agent::outcome(unlock(second_session_, "r"));
    // The second session is refused because of the failure that the first one left in the shared
    // directory. The message ends with the time remaining, so only its beginning is compared.
    EXPECT_TRUE(refused.starts_with("The last authentication failed; please try again in ")) << refused;
    EXPECT_FALSE(gate_held());
}

}  // namespace
}  // namespace ct::helper
