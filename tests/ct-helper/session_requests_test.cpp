// One request of a ready session against a real vault in a temporary folder, its reply
// written to a real socket pair.
#include "ct-helper/session_requests.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ct-core/core_fixture.hpp"
#include "ct-core/settings.hpp"
#include "ct-helper/credential_redaction.hpp"
#include "ct-helper/local_session.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
using core::testing::json;
using ct::base::json::Json;

class SessionRequest : public core::testing::VaultTest {
  protected:
    void SetUp() override {
        VaultTest::SetUp();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        socket_.assign(asio::local::stream_protocol(), fds[0]);
        client_fd_ = fds[1];
        core::clamp_session_grant_mode(grants, core::load_settings(vault.dir));
    }
    void TearDown() override { ::close(client_fd_); }

    // Starts the request; `run` drives it as far as it goes.
    void start(const std::string& line) {
        auto request = ipc::deserialize_request(line);
        ASSERT_TRUE(request) << request.error().message;
        pending_ = std::move(*request);
        asio::co_spawn(
            io_,
            [this]() -> asio::awaitable<void> {
                SessionRequestInputs in{vault, client, grants, writer_};
                in.session_lock = &session_lock;
                in.caller_kind = caller_kind;
                response_ = co_await answer_session_request(*pending_, in);
            },
            asio::detached);
    }
    void run() {
        io_.restart();
        io_.run();
    }
    // The reply line the client received.
    std::string answer(const std::string& line) {
        start(line);
        run();
        return written();
    }
    std::string written() {
        std::string out;
        char buffer[4096];
        pollfd p{client_fd_, POLLIN, 0};
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    asio::io_context io_;
    LocalSocket socket_{io_};
    SessionWriter writer_{socket_};
    int client_fd_ = -1;
    std::optional<ipc::Request> pending_;
    std::optional<ipc::Response> response_;

    ipc::ClientContext client{.client = "probe", .session = "s-1"};
    core::SessionGrants grants = core::new_session_grants(std::nullopt);
    platform::AsyncLock session_lock;
    std::optional<RemoteCaller> caller_kind;
};

TEST_F(SessionRequest, SessionProxyOperationsAnswerOnlyTheCommandLine) {
    const std::optional<RemoteCaller> kinds[] = {std::nullopt, RemoteCaller::relay, RemoteCaller::hook,
                                                 RemoteCaller::mcp, RemoteCaller::agent, RemoteCaller::cli};
    for (const char* op : {"proxyCertificate", "proxySignLeaf", "proxyWait"}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(op) + " " + std::to_string(kind ? static_cast<int>(*kind) : -1));
            caller_kind = kind;
            const std::string expected = kind == RemoteCaller::cli ? "remote_unavailable" : "forbidden";
            EXPECT_EQ(answer(std::string(R"({"id":7,"op":")") + op + R"(","params":{"approval_id":"a"}})"),
                      "{\"error\":\"" + expected + "\",\"id\":7,\"ok\":false}\n");
        }
    }
    EXPECT_TRUE(audit_lines().empty());
}

TEST_F(SessionRequest, TheSessionMutexHoldsTheRequestBackUntilReleased) {
    ASSERT_TRUE(session_lock.try_lock());
    start(R"({"id":1,"op":"listTypes"})");
    io_.run_for(std::chrono::milliseconds(100));  // the waiter's timer never expires on its own
    EXPECT_FALSE(response_);
    EXPECT_EQ(written(), "");
    session_lock.unlock();
    run();
    ASSERT_TRUE(response_);
    EXPECT_EQ(written(), "{\"id\":1,\"ok\":true,\"result\":[]}\n");
    EXPECT_TRUE(session_lock.try_lock());  // released before the reply
}

TEST_F(SessionRequest, GrantsFollowCreationAndAStricterConfiguredMode) {
    // A credential the session creates is granted to it, unless the mode is per_use.
    EXPECT_NE(answer(R"({"id":1,"op":"set","params":{"type":"work","name":"api-key","value":"sk-1","purpose":"store"}})")
                  .find("\"ok\":true"),
              std::string::npos);
    const std::string get = R"({"id":2,"op":"get","params":{"type":"work","name":"api-key","purpose":"read"}})";
    EXPECT_NE(answer(get).find("\"value\":\"sk-1\""), std::string::npos);

    // Another client makes the configured mode stricter: the next request already obeys it.
    const ipc::Settings current = core::load_settings(vault.dir);
    ipc::Settings stricter = current;
    stricter.grant_mode = ipc::GrantMode::per_use;
    ASSERT_TRUE(*core::update_settings(vault.dir, current, stricter));
    EXPECT_EQ(answer(get), "{\"error\":\"[GRANT_REQUIRED] work/api-key\",\"id\":2,\"ok\":false}\n");
    EXPECT_EQ(grants.effective, ipc::GrantMode::per_use);
    EXPECT_TRUE(grants.granted.empty());

    // The looser mode configured again leaves the session as strict as it became.
    ASSERT_TRUE(*core::update_settings(vault.dir, stricter, current));
    EXPECT_EQ(answer(get), "{\"error\":\"[GRANT_REQUIRED] work/api-key\",\"id\":2,\"ok\":false}\n");
    EXPECT_NE(answer(R"({"id":3,"op":"set","params":{"type":"work","name":"other","value":"sk-2","purpose":"store"}})")
                  .find("\"ok\":true"),
              std::string::npos);
    EXPECT_TRUE(grants.granted.empty());
}

TEST_F(SessionRequest, FailureTextsLoseTheNamedCredentialsSecrets) {
    store("work", "api-key", "sk-Secret-1234", std::map<std::string, base::SecretString>{{"token", "tok-ABCD-99"}});
    const Json named = json(R"({"type":"work","name":"api-key"})");
    struct Case {
        Json params;
        std::string message;
        std::string expected;
    } cases[] = {
        {named, "rejected SK-SECRET-1234 and tok-abcd-99.", "rejected [REDACTED] and [REDACTED]."},
        {named, "sk-Secret-1234sk-Secret-1234", "[REDACTED][REDACTED]"},
        {named, "nothing secret", "nothing secret"},
        {json(R"({"type":"work","name":"missing"})"), "sk-Secret-1234", "sk-Secret-1234"},
        {json(R"({"type":"work","name":7})"), "sk-Secret-1234", "sk-Secret-1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(redact_credential_error(vault, c.params, c.message), c.expected);
    }
}

}  // namespace
}  // namespace ct::helper
