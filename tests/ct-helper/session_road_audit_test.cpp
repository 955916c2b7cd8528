// What a ready session's request road replies and leaves in audit.log: refusals before any
// dispatch, quiet operations, long and secret-bearing failure texts. A real vault in a
// temporary folder, replies written to a real socket pair, no agent connected.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ct-core/core_fixture.hpp"
#include "ct-core/settings.hpp"
#include "ct-helper/local_session.hpp"
#include "ct-helper/session_requests.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
using core::testing::compact;
using core::testing::json;
using core::testing::repeat;
using ct::base::json::Json;

// Here answer does everything for one line: it parses, runs the coroutine to its end and reads the
// reply back. No lock, remote caller or protocol environment is set in the inputs, and the grants
// last for the whole test.
class SessionRoad : public core::testing::VaultTest {
  protected:
    void SetUp() override {
        VaultTest::SetUp();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // From here on the asio socket owns the first descriptor; the second is closed in
        // TearDown.
        socket_.assign(asio::local::stream_protocol(), fds[0]);
        client_fd_ = fds[1];
        // Applies the vault's configured mode to the fresh grants before any request uses them.
        core::clamp_session_grant_mode(grants_, core::load_settings(vault.dir));
    }
    void TearDown() override { ::close(client_fd_); }

    // The reply line the client received for one request line, without its line feed.
    std::string answer(const std::string& line) {
        auto request = ipc::deserialize_request(line);
        EXPECT_TRUE(request) << request.error().message;
        // The function returns a string, and the ASSERT macros work only in functions returning
        // void. Hence the EXPECT above with a return of its own.
        if (!request)
            return "";
        // Capturing locals by reference works because the context is run below, before they go out
        // of scope. A request that stayed suspended past that run would be left with dangling
        // references.
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                SessionRequestInputs in{vault, client_, grants_, writer_};
                (void)co_await answer_session_request(*request, in);
            },
            asio::detached);
        // Needed from the second request on, since the previous run left the context stopped.
        io_.restart();
        io_.run();
        std::string out;
        char buffer[4096];
        pollfd p{client_fd_, POLLIN, 0};
        // Takes only what is already there: the reply was written during the run, and recv would
        // block if it were called with nothing waiting.
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    static std::string line(int id, std::string_view op, std::string_view params) {
        // Builds the request by plain joining, so params must be valid JSON and op must need no
        // escaping.
        return R"({"id":)" + std::to_string(id) + R"(,"op":")" + std::string(op) + R"(","params":)" +
               std::string(params) + "}";
    }

    // Context, socket and writer each depend on the one before, so they must keep this order.
    asio::io_context io_;
    LocalSocket socket_{io_};
    SessionWriter writer_{socket_};
    int client_fd_ = -1;
    ipc::ClientContext client_{.client = "probe", .session = "s-1"};
    core::SessionGrants grants_ = core::new_session_grants(std::nullopt);
};

TEST_F(SessionRoad, RefusalsBeforeTheDispatchAreRepliedAndAudited) {
    store("work", "api-key", "sk-test-Zq8Lm3Pv7Rt2");
    struct Case {
        std::string op;
        std::string params;
        std::string error;
    };
    // The first two miss a known operation by one capital or one trailing blank. The others name
    // real operations and fail on the purpose, one too short and one absent.
    const Case cases[] = {
        {"ListTypes", "{}", "Unknown operation ListTypes"},
        {"list ", "{}", "Unknown operation list "},
        {"get", R"({"type":"work","name":"api-key","purpose":" x "})", "A purpose is required for this operation"},
        {"delete", R"({"type":"work","name":"api-key"})", "A purpose is required for this operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(answer(line(5, c.op, c.params)), R"({"error":")" + c.error + R"(","id":5,"ok":false})");
        // The newest line belongs to the request just sent, since each refusal adds its line
        // before the reply is checked.
        const Json last = audit_lines().back();
        EXPECT_EQ(last["op"], c.op.c_str());
        EXPECT_EQ(last["ok"], false);
        EXPECT_EQ(last["error"], c.error.c_str());
        // A purpose that was turned down is not logged either, as the get case shows.
        EXPECT_TRUE(last["purpose"].is_null());
        EXPECT_EQ(last["session"], "s-1");
    }
    // Exactly one line per case, none from store.
    EXPECT_EQ(audit_lines().size(), 4u);
    // The delete stopped at its missing purpose, so the credential is still there.
    EXPECT_TRUE(stored("work", "api-key"));
}

TEST_F(SessionRoad, QuietOperationsLeaveALineOnlyWhenTheyFailOrChange) {
    store("work", "api-key", "sk-test-Zq8Lm3Pv7Rt2");
    // Reads, plus a settings request that alters nothing. An unknown type or a filter of the wrong
    // JSON type still gives a success.
    const std::string quiet_successes[] = {
        line(1, "exists", R"({"type":"work","name":"api-key"})"),
        line(2, "exists", R"({"type":"gone","name":"api-key"})"),
        line(3, "info", R"({"type":"work","name":"api-key"})"),
        line(4, "auditQuery", R"({"limit":"5","type":5})"),
        line(5, "settings", R"({"purpose":"look","grant_mode":null,"forget":false})"),
        line(6, "sessionInfo", "{}"),
    };
    for (const std::string& request : quiet_successes)
        EXPECT_NE(answer(request).find(R"("ok":true)"), std::string::npos) << request;
    // Checked before the failing requests, so that the three lines counted later can come only
    // from those that follow.
    EXPECT_TRUE(audit_lines().empty());

    // Written with JSON escapes, as it must appear inside the reply line.
    const std::string bad_name =
        R"(Invalid credential name \"Bad\": only lowercase letters, digits, _ . @ : - are allowed, )"
        "must start with a letter or digit, max 128 characters";
    EXPECT_EQ(answer(line(7, "exists", R"({"type":"work","name":"Bad"})")),
              R"({"error":")" + bad_name + R"(","id":7,"ok":false})");
    EXPECT_EQ(answer(line(8, "info", R"({"type":"work","name":"Bad"})")),
              R"({"error":")" + bad_name + R"(","id":8,"ok":false})");
    EXPECT_NE(answer(line(9, "settings", R"({"forget":true,"purpose":"tidy"})")).find(R"("ok":true)"),
              std::string::npos);
    const auto lines = audit_lines();
    // The two invalid names and the settings request with forget true, in sending order.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["op"], "exists");
    EXPECT_EQ(lines[1]["op"], "info");
    EXPECT_EQ(lines[2]["op"], "settings");
    EXPECT_EQ(lines[2]["ok"], true);
}

TEST_F(SessionRoad, ALongFailureReachesTheClientWholeAndTheLogCut) {
    // Long enough that the name alone exceeds the 200 characters the log keeps of a field, and
    // invalid because of its capitals.
    const std::string name = repeat("N", 230);
    const std::string reply = answer(line(1, "createType", R"({"name":")" + name + R"(","purpose":"sort"})"));
    const Json answered = json(reply);
    ASSERT_EQ(answered["ok"], false) << reply;
    const std::string whole = ct::base::json::to_std(answered["error"].get_ref<const ct::base::json::String&>());
    // Makes sure the text is really longer than the cut; otherwise the comparison with its first
    // 200 characters would prove nothing.
    EXPECT_GT(whole.size(), 250u);
    EXPECT_NE(whole.find(name), std::string::npos);
    const Json logged = audit_lines().back();
    EXPECT_EQ(logged["error"], whole.substr(0, 200).c_str());
    // The new type's name is logged as the type, with 200 of its 230 letters, and not under name.
    EXPECT_EQ(logged["type"], repeat("N", 200).c_str());
    EXPECT_TRUE(logged["name"].is_null());
    EXPECT_EQ(logged["purpose"], "sort");
}

TEST_F(SessionRoad, TheReplyAndTheAuditCarryTheRedactedFailure) {
    // A credential whose name is its own secret: the write's refusal quotes it.
    store("work", "tok-zq8lm3pv7rt2", "tok-zq8lm3pv7rt2");
    // The name is replaced because it equals the stored value; the type in front of it stays
    // readable.
    const std::string expected =
        R"(Credential \"work/[REDACTED]\" already exists; set overwrite=true to replace it)";
    EXPECT_EQ(answer(line(1, "set", R"({"type":"work","name":"tok-zq8lm3pv7rt2","value":"v","purpose":"again"})")),
              R"({"error":")" + expected + R"(","id":1,"ok":false})");
    const Json logged = audit_lines().back();
    // Serialising the logged error adds the outer quotes and escapes the inner ones, which gives
    // the form used in the expected text.
    EXPECT_EQ(compact(logged["error"]), "\"" + expected + "\"");
    // Without overwrite the stored value is untouched.
    EXPECT_EQ(record("work", "tok-zq8lm3pv7rt2").value.view(), "tok-zq8lm3pv7rt2");
}

TEST_F(SessionRoad, ADeleteWithNobodyToAskDeletesNothing) {
    store("work", "api-key", "sk-test-Zq8Lm3Pv7Rt2");
    EXPECT_EQ(answer(line(1, "delete", R"({"type":" work ","name":"api-key","purpose":"tidy up"})")),
              R"({"error":"The user denied the delete operation","id":1,"ok":false})");
    EXPECT_TRUE(stored("work", "api-key"));
    const Json logged = audit_lines().back();
    EXPECT_EQ(logged["op"], "delete");
    EXPECT_EQ(logged["ok"], false);
    EXPECT_EQ(logged["error"], "The user denied the delete operation");
    EXPECT_NE(answer(line(2, "list", R"({"type":"work"})")).find(R"("name":"api-key")"), std::string::npos);
}

}  // namespace
}  // namespace ct::helper
