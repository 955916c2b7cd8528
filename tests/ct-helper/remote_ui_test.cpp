// The remote dialog sender over a real socket pair, as the RemoteUi of the production object
// behind a runtime, and the mapping of the agent's failure codes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-helper/remote/remote_ui.hpp"
#include "ct-remote/runtime/helper_production.hpp"
#include "ct-remote/relay/owner_dialogs.hpp"
#include "ct-remote/runtime/remote_install.hpp"
#include "ct-remote/state/remote_runtime.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_end.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/hello_parts.hpp"
#include "support/in_memory_remote.hpp"
#include "support/staged_root.hpp"

namespace ct::helper {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::base::json::Json;
using ct::base::json::JsonBox;
namespace test_agent = ct::platform::test_agent;
using ct::platform::test_agent::AgentEnd;
using ct::platform::test_agent::Runtime;

// Drives the dialog sender from the helper's side of a socket pair while the test itself plays the
// agent on the other end. Both the registered connection and the sender are keyed by the owner id
// below, which is how a request finds its socket. A test spawns a call on the runtime, reads the
// request at the agent end, writes a reply that repeats the request's id, and only then waits for
// the future. Later tests reach the same sender through a production object and a started runtime.
// The last one needs no socket and checks the table of error codes alone.
constexpr const char* kOwnerRemoteUi = "S-1-22-1-65534";

class RemoteUi : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        // The Hello state lives in the scratch folder, so a test can put the confirmation into a
        // locked state by writing a file there.
        agents_->set_hello_parts(
            std::make_shared<platform::HelloParts>(scratch_.path() / "hello", scratch_.path() / "vault.enc"));
    }
    // Runs after each test, so a sender that one test installed is not left for the next.
    void TearDown() override { install_remote_ui(nullptr); }
    // Builds the link both ways: the first descriptor passes into the asio socket and with it to
    // the registry, the second to the returned AgentEnd. A test that does not call this has no
    // agent at all.
    std::unique_ptr<AgentEnd> connect() {
        int fds[2];
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // returns one.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        platform::AgentSocket socket(runtime_.context());
        socket.assign(asio::local::stream_protocol(), fds[0]);
        platform::register_agent_connection(*agents_, kOwnerRemoteUi, std::move(socket), "signed");
        return std::make_unique<AgentEnd>(fds[1]);
    }
    // Only starts the call and hands back its future, which leaves the test free to act as the
    // agent before it collects the outcome.
    std::future<ct::base::Result<JsonBox>> send(const std::string& op, const char* parameter) {
        return runtime_.spawn(sender_.send(op, JsonBox(Json::parse(parameter))));
    }
    // The members must begin with a comma, since the id is written first: for id 1, `,"ok":true`
    // gives `{"id":1,"ok":true}` and a newline. The id is copied from the request so that the
    // reply matches it.
    static std::string reply_to(const Json& request, const std::string& members) {
        return "{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + members + "}\n";
    }
    // Folds the outcome into one string, so a single comparison covers success, an error with a
    // code and an error without one. It blocks until the call ends.
    static std::string code_of(std::future<ct::base::Result<JsonBox>>& f) {
        auto r = test_agent::outcome(f);
        return r ? "(success)" : r.error().code.value_or("(none)");
    }

    ct::test::TempDir scratch_{"ct-remote-ui"};
    Runtime runtime_;
    // Must stay above the sender, whose initializer reads it: members are initialized in the order
    // they are declared.
    std::shared_ptr<platform::AgentRegistry> agents_ = std::make_shared<platform::AgentRegistry>();
    RemoteDialogSender sender_{agents_, kOwnerRemoteUi};
};

TEST_F(RemoteUi, TheSenderCarriesTheParameterAndReturnsTheReplyUnchanged) {
    auto agent = connect();
    // A parameter that is not an object is turned down before anything is written, so the agent
    // end stays silent.
    auto array = send("remote_wake", "[1]");
    EXPECT_EQ(code_of(array), "invalid_json");
    EXPECT_FALSE(agent->readable(100ms));

    // The parameter brings an `op` of its own, remote_wake, to show that the name given to the
    // sender wins.
    auto approval = send("remote_approval", R"({"context":{"now":5,"unattended":false},"op":"remote_wake","request":{}})");
    Json request = agent->read_request();
    EXPECT_EQ(request["op"], "remote_approval");  // the parameter's own op is replaced
    EXPECT_EQ(request["context"]["now"], 5);
    EXPECT_FALSE(request.contains("hello"));
    agent->write(reply_to(request, ",\"deferred\":true,\"ok\":true"));
    auto deferred = test_agent::outcome(approval);
    ASSERT_TRUE(deferred);
    // The whole reply is compared, id included. It is 1 although the refused array was sent
    // earlier.
    EXPECT_EQ(**deferred, Json::parse(R"({"deferred":true,"id":1,"ok":true})"));

    // An `ok` of false is still a successful result for the sender: the agent's error stays inside
    // the reply for the caller to read and map.
    auto cancelled = send("remote_pair", R"({"peer":"phone","sas":"123456"})");
    request = agent->read_request();
    agent->write(reply_to(request, ",\"error\":\"remote_action_cancelled\",\"ok\":false"));
    auto failure = test_agent::outcome(cancelled);
    ASSERT_TRUE(failure);
    EXPECT_EQ((**failure)["error"], "remote_action_cancelled");

    auto with_payload = send("remote_wake", "{}");
    request = agent->read_request();
    // Written by hand because the two bytes announced by `len` must follow the newline. A dialog
    // reply that carries such a payload is an error, even though its `ok` is true.
    agent->write("{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + ",\"len\":2,\"ok\":true}\nxy");
    EXPECT_EQ(code_of(with_payload), "invalid_remote_response");

    // The engine's confirmation carries the owner's Hello part request and loses the report.
    auto confirmed = runtime_.spawn(sender_.confirm("Allow every device?"));
    request = agent->read_request();
    EXPECT_EQ(request["ok_label"], "Confirm");
    // Present here but not in the approval request above: plain sends do not ask for the Hello
    // part.
    EXPECT_EQ(request["hello"]["tries"], 3);
    agent->write(reply_to(request, ",\"confirmed\":true,\"hello\":{\"enrolled\":false,\"verified\":true,\"wrong\":0}"));
    auto yes = test_agent::outcome(confirmed);
    ASSERT_TRUE(yes);
    EXPECT_FALSE((*yes)->contains("hello"));

    // A locked PIN: the confirmation is not sent.
    ct::test::write_text(scratch_.path() / "hello" / "failures", "5", 0600);
    // The failure count is read from disk when the confirmation starts, so writing the file is
    // enough and no wrong PIN has to be played through.
    auto locked = runtime_.spawn(sender_.confirm("x"));
    EXPECT_EQ(code_of(locked), "remote_ui_unavailable");
    EXPECT_FALSE(agent->readable(100ms));
}

// No connect() here, so the sender waits for an agent that does not come.
TEST_F(RemoteUi, NoAgentMeansUnavailableAfterFiveSeconds) {
    const auto started = std::chrono::steady_clock::now();
    auto wake = send("remote_wake", "{}");
    EXPECT_EQ(code_of(wake), "remote_ui_unavailable");
    // The bound lies half a second under the nominal wait to leave room for timer differences.
    // Only giving up too early fails the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
}

TEST_F(RemoteUi, TheRuntimesDialogsGoThroughTheSenderInstalledInItsProduction) {
    // Kept by the test as well as by the runtime, so that a sender installed later is seen by a
    // runtime that already exists.
    auto production = std::make_shared<remote::HelperProduction>(nullptr);
    remote::RuntimeParts parts;
    parts.store = std::make_unique<ct::test::InMemoryStore>();
    parts.clock = std::make_shared<ct::test::TestClock>(100);
    parts.production = production;
    auto runtime = std::make_shared<remote::RemoteRuntime>(std::move(parts));
    auto agent = connect();
    // Captures nothing and takes the runtime as a parameter, so the coroutine does not depend on
    // the lifetime of the lambda object. It reduces the decision to its params, which gives
    // code_of and outcome the result type they expect.
    const auto decide = [](remote::RemoteRuntime& rt) -> asio::awaitable<ct::base::Result<JsonBox>> {
        JsonBox request(Json::parse(R"({"approval_id":"a1"})"));
        JsonBox context(Json::parse(R"({"now":100,"unattended":true})"));
        auto decision = co_await remote::open_approval_dialog(rt, std::move(request), std::move(context));
        if (!decision)
            co_return std::move(decision).error();
        co_return std::move(decision->params);
    };
    // The agent is already connected at this point. The connection alone is not enough: without an
    // installed sender the dialog fails and nothing reaches the socket.
    auto none = runtime_.spawn(decide(*runtime));
    EXPECT_EQ(code_of(none), "remote_ui_unavailable");
    EXPECT_FALSE(agent->readable(100ms));

    ASSERT_TRUE(production->install_remote_ui(std::make_shared<RemoteDialogSender>(agents_, kOwnerRemoteUi)));
    EXPECT_TRUE(production->agent_connected());
    auto decided = runtime_.spawn(decide(*runtime));
    Json request = agent->read_request();
    EXPECT_EQ(request["op"], "remote_approval");
    EXPECT_EQ(request["request"]["approval_id"], "a1");
    EXPECT_EQ(request["context"]["unattended"], true);
    agent->write(reply_to(request, R"(,"ok":true,"params":{"approval_id":"a1","decision":"allow"})"));
    auto params = test_agent::outcome(decided);
    ASSERT_TRUE(params);
    EXPECT_EQ((**params)["decision"], "allow");
}

// Ends every background task at its first wait.
class FirstWaitEnds final : public ct::base::Sleeper {
  public:
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds) const override { co_return false; }
};

TEST_F(RemoteUi, AStartedRuntimeAnnouncesItsIdentityToTheConnectedAgentOnce) {
    ct::test::StagedRoot root;
    root.use_as_corsanth_root();
    // The announced identity is process-wide state, so it is cleared before the test and again at
    // its end.
    remote::reset_remote_for_tests();
    auto production = std::make_shared<remote::HelperProduction>(nullptr);
    ASSERT_TRUE(production->install_remote_ui(std::make_shared<RemoteDialogSender>(agents_, kOwnerRemoteUi)));
    auto test = ct::test::make_test_runtime(100, Json::parse(R"({"device_id":"dev-announced"})"));
    auto agent = connect();
    remote::RemoteTasks tasks;
    // The background tasks run on the fixture's runtime, the same one that serves the agent
    // socket.
    tasks.executor = runtime_.context().get_executor();
    tasks.sleeper = std::make_shared<FirstWaitEnds>();
    ASSERT_TRUE(remote::start_remote_runtime(test.runtime, production, nullptr, tasks).ok());
    EXPECT_EQ(remote::helper_device_id(), std::optional<std::string>("dev-announced"));
    const Json request = agent->read_request();
    EXPECT_EQ(request["op"], "remote_identity");
    EXPECT_EQ(request["device_id"], "dev-announced");
    Json fields = request;
    // The id belongs to the transport, so it is removed before counting. What remains is `op` and
    // `device_id`, hence 2.
    fields.erase("id");
    EXPECT_EQ(fields.size(), 2u) << "the device id is the only field";
    // The announcement is answered first, so the silence checked next is not just a sender still
    // waiting for its reply.
    agent->write(reply_to(request, R"(,"ok":true)"));
    EXPECT_FALSE(agent->readable(200ms)) << "one announcement only";
    remote::reset_remote_for_tests();
}

TEST(RemoteUiErrorCode, KeptMappedAndUnknownCodes) {
    // The first row is the one code that is renamed, and the seven after it pass through. The rest
    // falls back to remote_ui_unavailable, because the match is exact: another case or a trailing
    // space is unknown, and so is user_cancelled, which is a result of the mapping and not an
    // accepted input.
    const std::pair<std::optional<std::string_view>, const char*> cases[] = {
        {"remote_action_cancelled", "user_cancelled"},
        {"approval_key_unavailable", "approval_key_unavailable"},
        {"invalid_remote_scope", "invalid_remote_scope"},
        {"remote_request_expired", "remote_request_expired"},
        {"invalid_remote_request", "invalid_remote_request"},
        {"invalid_remote_response", "invalid_remote_response"},
        {"remote_helper_unavailable", "remote_helper_unavailable"},
        {"remote_setting_unavailable", "remote_setting_unavailable"},
        {"x", "remote_ui_unavailable"},
        {std::nullopt, "remote_ui_unavailable"},
        {"", "remote_ui_unavailable"},
        {"remote_ui_unavailable", "remote_ui_unavailable"},
        {"user_cancelled", "remote_ui_unavailable"},
        {"Remote_action_cancelled", "remote_ui_unavailable"},
        {"INVALID_REMOTE_SCOPE", "remote_ui_unavailable"},
        {"remote_request_expired ", "remote_ui_unavailable"},
    };
    for (const auto& [error, code] : cases)
        EXPECT_EQ(remote_ui_error_code(error), code) << error.value_or("(none)");
    // Its callers hand it the reply's `error` when that is a string, and nothing otherwise.
    for (const char* reply : {R"({"ok":false,"error":7})", R"({"ok":false})", R"([{"error":"invalid_remote_scope"}])"})
        EXPECT_EQ(remote_ui_error_code(ct::base::json::text_member(Json::parse(reply), "error")),
                  "remote_ui_unavailable")
            << reply;
}

}  // namespace
}  // namespace ct::helper
