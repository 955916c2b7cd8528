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
#include "ct-protocols/env.hpp"
#include "ct-protocols/records.hpp"
#include "ct-vault/protocol_credentials.hpp"
#include "support/https_stub.hpp"
#include "support/manual_clock.hpp"
#include "support/manual_sleeper.hpp"
#include "support/test_ca.hpp"

namespace ct::helper {
namespace {

namespace asio = boost::asio;
using core::testing::compact;
using core::testing::json;
using core::testing::repeat;
using ct::base::json::Json;

// Each request goes through the same steps: start parses the line and queues a coroutine, run lets
// it work until it finishes or waits with nothing left to do, and written drains the client's end
// of the socket pair. The grants, the lock and the vault are members, so a later request in the
// same test sees what an earlier one changed.
class SessionRequest : public core::testing::VaultTest {
  protected:
    void SetUp() override {
        VaultTest::SetUp();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        // The asio socket takes over the first descriptor and closes it when it is destroyed. The
        // second stays a plain descriptor that TearDown has to close.
        socket_.assign(asio::local::stream_protocol(), fds[0]);
        client_fd_ = fds[1];
        // The grants start without a configured mode, so they are brought in line with the vault's
        // settings before the first request.
        core::clamp_session_grant_mode(grants, core::load_settings(vault.dir));
    }
    void TearDown() override { ::close(client_fd_); }

    // Starts the request; `run` drives it as far as it goes.
    void start(const std::string& line) {
        // A line that does not parse ends start here with nothing queued, so answer then returns
        // an empty string.
        auto request = ipc::deserialize_request(line);
        ASSERT_TRUE(request) << request.error().message;
        pending_ = std::move(*request);
        // The coroutine does not run before the io_context does, by which time start has returned.
        // It therefore captures only `this`, and the request it works on lives in pending_ rather
        // than in a local.
        asio::co_spawn(
            io_,
            [this]() -> asio::awaitable<void> {
                // These inputs are filled in when the coroutine first runs, so a test must set
                // caller_kind and protocols_ before it calls run or answer.
                SessionRequestInputs in{vault, client, grants, writer_};
                in.session_lock = &session_lock;
                in.protocols = protocols_;
                if (caller_kind)
                    in.caller = remote::RemoteCallerInfo{remote::kCallerRuntimeBudgetSeconds, 0, 4242, *caller_kind};
                // Set only once the request has been answered. It is not cleared between requests,
                // so an empty value proves that a request is still waiting only for the first one
                // of a test.
                response_ = co_await answer_session_request(*pending_, in);
            },
            asio::detached);
    }
    void run() {
        // An io_context that ran out of work stays stopped. Without the restart, a second request
        // in the same test would never be driven.
        io_.restart();
        io_.run();
    }
    // The reply line the client received.
    std::string answer(const std::string& line) {
        start(line);
        run();
        return written();
    }
    // Same as answer, but without the closing line feed, so that expected texts can be written as
    // bare JSON.
    std::string reply(const std::string& line) {
        std::string out = answer(line);
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    std::string written() {
        std::string out;
        char buffer[4096];
        pollfd p{client_fd_, POLLIN, 0};
        // The zero timeout makes this take only what has already arrived. That is enough after
        // run, because the reply has been sent by then, and it keeps recv from blocking when there
        // is no reply or no more of it. The loop also gathers replies longer than one buffer.
        while (::poll(&p, 1, 0) == 1) {
            const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    // The order of these three matters: the socket is built on the context and the writer on the
    // socket, and destruction runs the other way round.
    asio::io_context io_;
    LocalSocket socket_{io_};
    SessionWriter writer_{socket_};
    int client_fd_ = -1;
    // Holds the request for as long as its coroutine may be suspended.
    std::optional<ipc::Request> pending_;
    std::optional<ipc::Response> response_;

    ipc::ClientContext client{.client = "probe", .session = "s-1"};
    // Shared by the requests of one test; tests also add grants here directly when the way a grant
    // is obtained is not their subject.
    core::SessionGrants grants = core::new_session_grants(std::nullopt);
    async::AsyncLock session_lock;
    std::optional<remote::RemoteCaller> caller_kind;
    const protocols::ProtocolEnv* protocols_ = nullptr;
};

// Eighteen combinations, three operations by six callers. Only the command line gets past the
// check of who is asking and then fails for another reason; a local client, which has no remote
// caller at all, is refused like the rest.
TEST_F(SessionRequest, SessionProxyOperationsAnswerOnlyTheCommandLine) {
    const std::optional<remote::RemoteCaller> kinds[] = {std::nullopt,
                                                         remote::RemoteCaller::relay,
                                                         remote::RemoteCaller::hook,
                                                         remote::RemoteCaller::mcp,
                                                         remote::RemoteCaller::agent,
                                                         remote::RemoteCaller::cli};
    for (const char* op : {"proxyCertificate", "proxySignLeaf", "proxyWait"}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(op) + " " + std::to_string(kind ? static_cast<int>(*kind) : -1));
            caller_kind = kind;
            // An empty optional compares unequal to any value, so the local client falls into the
            // "forbidden" branch.
            const std::string expected = kind == remote::RemoteCaller::cli ? "remote_unavailable" : "forbidden";
            EXPECT_EQ(answer(std::string(R"({"id":7,"op":")") + op + R"(","params":{"approval_id":"a"}})"),
                      "{\"error\":\"" + expected + "\",\"id\":7,\"ok\":false}\n");
        }
    }
    // None of these refusals is written to the audit log, unlike the refusals in the tests further
    // down.
    EXPECT_TRUE(audit_lines().empty());
}

TEST_F(SessionRequest, TheSessionMutexHoldsTheRequestBackUntilReleased) {
    // The test takes the lock itself, standing in for another request of the session that is still
    // at work.
    ASSERT_TRUE(session_lock.try_lock());
    start(R"({"id":1,"op":"listTypes"})");
    // A plain run would not return while the waiter's timer is pending, so the context is driven
    // for a limited time.
    io_.run_for(std::chrono::milliseconds(100));  // the waiter's timer never expires on its own
    // Both are checked, because a request could have written its reply without having finished, or
    // finished without writing.
    EXPECT_FALSE(response_);
    EXPECT_EQ(written(), "");
    // Unlocking only makes the waiter ready; it goes on when the context is driven again on the
    // next line.
    session_lock.unlock();
    run();
    ASSERT_TRUE(response_);
    EXPECT_EQ(written(), "{\"id\":1,\"ok\":true,\"result\":[]}\n");
    EXPECT_TRUE(session_lock.try_lock());  // released before the reply
}

// Follows one session through a change of mode and back. The test never clamps the grants itself
// after SetUp, so every change in them comes from the requests.
TEST_F(SessionRequest, GrantsFollowCreationAndAStricterConfiguredMode) {
    // A credential the session creates is granted to it, unless the mode is per_use.
    EXPECT_NE(answer(R"({"id":1,"op":"set","params":{"type":"work","name":"api-key","value":"sk-1","purpose":"store"}})")
                  .find("\"ok\":true"),
              std::string::npos);
    // No grant is added by hand here: the one that lets this through comes from the preceding set.
    const std::string get = R"({"id":2,"op":"get","params":{"type":"work","name":"api-key","purpose":"read"}})";
    EXPECT_NE(answer(get).find("\"value\":\"sk-1\""), std::string::npos);

    // Another client makes the configured mode stricter: the next request already obeys it.
    const ipc::Settings current = core::load_settings(vault.dir);
    ipc::Settings stricter = current;
    stricter.grant_mode = ipc::GrantMode::per_use;
    ASSERT_TRUE(*core::update_settings(vault.dir, current, stricter));
    // The same line that returned the value a moment ago is now refused, because the session's
    // earlier grant went away with the looser mode.
    EXPECT_EQ(answer(get), "{\"error\":\"[GRANT_REQUIRED] work/api-key\",\"id\":2,\"ok\":false}\n");
    EXPECT_EQ(grants.effective, ipc::GrantMode::per_use);
    EXPECT_TRUE(grants.granted.empty());

    // The looser mode configured again leaves the session as strict as it became.
    ASSERT_TRUE(*core::update_settings(vault.dir, stricter, current));
    // Tightening goes one way: the settings are loose again, yet the session keeps per_use and the
    // refusal stays.
    EXPECT_EQ(answer(get), "{\"error\":\"[GRANT_REQUIRED] work/api-key\",\"id\":2,\"ok\":false}\n");
    EXPECT_NE(answer(R"({"id":3,"op":"set","params":{"type":"work","name":"other","value":"sk-2","purpose":"store"}})")
                  .find("\"ok\":true"),
              std::string::npos);
    // Under per_use, creating a credential leaves no standing grant, in contrast to the first set
    // of this test.
    EXPECT_TRUE(grants.granted.empty());
}

// Each case sends one line and checks both the reply and how many audit lines it added. The
// listTypes case shows that success alone does not make an operation quiet: it is logged, while
// info, exists and a settings request with forget false are not.
TEST_F(SessionRequest, EveryRefusalOfTheRoadIsAuditedAndQuietSuccessesAreNot) {
    store("work", "api-key", "sk-1");
    struct Case {
        std::string line;
        std::string reply;  // the whole reply, or the start of a success
        bool audited;
    } cases[] = {
        {R"({"id":1,"op":"nope","params":{"type":"work","purpose":"look"}})",
         R"({"error":"Unknown operation nope","id":1,"ok":false})", true},
        {R"({"id":2,"op":"delete","params":{"type":"work","name":"api-key","purpose":"x"}})",
         R"({"error":"A purpose is required for this operation","id":2,"ok":false})", true},
        // The purpose is looked at before the reference and the grant.
        {R"({"id":3,"op":"get","params":{"type":"Bad Type","name":"api-key"}})",
         R"({"error":"A purpose is required for this operation","id":3,"ok":false})", true},
        {R"({"id":4,"op":"get","params":{"type":"work","name":"api-key","purpose":"read"}})",
         R"({"error":"[GRANT_REQUIRED] work/api-key","id":4,"ok":false})", true},
        {R"({"id":5,"op":"info","params":{"type":"work","name":"api-key"}})", R"({"id":5,"ok":true)", false},
        {R"({"id":6,"op":"exists","params":{"type":"work","name":"api-key"}})", R"({"id":6,"ok":true)", false},
        {R"({"id":7,"op":"info","params":{"type":"work","name":"missing"}})", R"({"error":)", true},
        {R"({"id":8,"op":"listTypes"})", R"({"id":8,"ok":true)", true},
        {R"({"id":9,"op":"settings","params":{"forget":false}})", R"({"id":9,"ok":true)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The log grows through the loop, so each case is measured against the count just before
        // it.
        const std::size_t before = audit_lines().size();
        const std::string reply = answer(c.line);
        // A closing brace marks a complete expected reply, compared exactly. Without one it is
        // only a prefix, as for the missing credential, whose error text is left open.
        const bool whole = c.reply.ends_with("}");
        if (whole) {
            EXPECT_EQ(reply, c.reply + "\n");
        } else {
            EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
        }
        const auto lines = audit_lines();
        // This must stop the test on a mismatch, since the record read below would otherwise
        // belong to an earlier case.
        ASSERT_EQ(lines.size(), before + (c.audited ? 1 : 0));
        if (!c.audited)
            continue;
        const Json& record = lines.back();
        const Json request = json(c.line);
        EXPECT_EQ(record["op"], request["op"]);
        EXPECT_EQ(record["session"], "s-1");
        EXPECT_EQ(record["client"], json(R"({"client":"probe","session":"s-1"})"));
        if (whole) {
            EXPECT_EQ(record["error"], json(c.reply)["error"]);
        }
    }
}

TEST_F(SessionRequest, AViaProxyMemberNeverReachesTheDispatcher) {
    // In per_use a grant is bound to the exact parameters of one use; a member the client
    // adds to the use would not match it unless the road takes it out first.
    store("work", "api-key", "sk-1");
    ipc::Settings settings = core::load_settings(vault.dir);
    settings.grant_mode = ipc::GrantMode::per_use;
    // The session is moved to per_use before the grant is placed, so the grant is added to a
    // session already in that mode.
    core::clamp_session_grant_mode(grants, settings);
    // Holds neither the purpose nor viaProxy, though the request below sends both. The grant still
    // has to match, so neither may count towards the parameters it is bound to.
    const Json params = json(R"({"type":"work","name":"api-key"})");
    grants.per_use["work/api-key"].push_back(
        core::PerUseGrant{core::attach_request_context(record("work", "api-key"), "get", params), std::nullopt, 1});
    const std::string reply =
        answer(R"({"id":1,"op":"get","params":{"type":"work","name":"api-key","purpose":"read","viaProxy":true}})");
    EXPECT_NE(reply.find("\"value\":\"sk-1\""), std::string::npos) << reply;
    // The whole entry for the credential goes once its last grant is used, not just the grant
    // inside it.
    EXPECT_TRUE(grants.per_use.empty()) << "the one use was spent";
}

// Calls the redaction directly, without a request. Matching ignores case and covers the extra
// fields as well as the main value, and two secrets back to back are both replaced. When the
// parameters name no stored credential, or the name is not a string, the message comes back
// unchanged.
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

// One request line of a session.
std::string request_line(int id, std::string_view op, std::string_view params) {
    // Nothing is escaped: params is spliced in as ready JSON, and op must not contain quotes or
    // backslashes. For example, 6, sessionInfo and {} give
    // {"id":6,"op":"sessionInfo","params":{}}.
    return R"({"id":)" + std::to_string(id) + R"(,"op":")" + std::string(op) + R"(","params":)" + std::string(params) +
           "}";
}

TEST_F(SessionRequest, RefusalsBeforeTheDispatchAreRepliedAndAudited) {
    store("work", "api-key", "sk-test-Zq8Lm3Pv7Rt2");
    struct Case {
        std::string op;
        std::string params;
        std::string error;
    };
    // Operation names must match exactly, so a capital letter or a trailing blank makes them
    // unknown. A one-character purpose is refused with the same text as a missing one, and blanks
    // around it do not help.
    const Case cases[] = {
        {"ListTypes", "{}", "Unknown operation ListTypes"},
        {"list ", "{}", "Unknown operation list "},
        {"get", R"({"type":"work","name":"api-key","purpose":" x "})", "A purpose is required for this operation"},
        {"delete", R"({"type":"work","name":"api-key"})", "A purpose is required for this operation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        EXPECT_EQ(reply(request_line(5, c.op, c.params)), R"({"error":")" + c.error + R"(","id":5,"ok":false})");
        const Json last = audit_lines().back();
        EXPECT_EQ(last["op"], c.op.c_str());
        EXPECT_EQ(last["ok"], false);
        EXPECT_EQ(last["error"], c.error.c_str());
        // The log shows null even for the case that did send a purpose: one that was refused is
        // not recorded.
        EXPECT_TRUE(last["purpose"].is_null());
        EXPECT_EQ(last["session"], "s-1");
    }
    // One line for each refusal; placing the credential with store adds none.
    EXPECT_EQ(audit_lines().size(), 4u);
    // The refused delete never touched the vault.
    EXPECT_TRUE(stored("work", "api-key"));
}

TEST_F(SessionRequest, QuietOperationsLeaveALineOnlyWhenTheyFailOrChange) {
    store("work", "api-key", "sk-test-Zq8Lm3Pv7Rt2");
    // Asking about a type that does not exist is a successful answer, odd filter values in
    // auditQuery do not make it fail, and settings with a null mode and forget false changes
    // nothing. All of these stay out of the log.
    const std::string quiet_successes[] = {
        request_line(1, "exists", R"({"type":"work","name":"api-key"})"),
        request_line(2, "exists", R"({"type":"gone","name":"api-key"})"),
        request_line(3, "info", R"({"type":"work","name":"api-key"})"),
        request_line(4, "auditQuery", R"({"limit":"5","type":5})"),
        request_line(5, "settings", R"({"purpose":"look","grant_mode":null,"forget":false})"),
        request_line(6, "sessionInfo", "{}"),
    };
    for (const std::string& request : quiet_successes)
        EXPECT_NE(reply(request).find(R"("ok":true)"), std::string::npos) << request;
    EXPECT_TRUE(audit_lines().empty());

    // The inner quotes are already escaped as JSON, because the text is pasted into the raw reply
    // line below.
    const std::string bad_name =
        R"(Invalid credential name \"Bad\": only lowercase letters, digits, _ . @ : - are allowed, )"
        "must start with a letter or digit, max 128 characters";
    EXPECT_EQ(reply(request_line(7, "exists", R"({"type":"work","name":"Bad"})")),
              R"({"error":")" + bad_name + R"(","id":7,"ok":false})");
    EXPECT_EQ(reply(request_line(8, "info", R"({"type":"work","name":"Bad"})")),
              R"({"error":")" + bad_name + R"(","id":8,"ok":false})");
    // Succeeds like the settings request above, but forget true changes something, so this one is
    // logged.
    EXPECT_NE(reply(request_line(9, "settings", R"({"forget":true,"purpose":"tidy"})")).find(R"("ok":true)"),
              std::string::npos);
    const auto lines = audit_lines();
    // Two failures and one change, in the order they were sent; the six quiet successes before
    // them are absent.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["op"], "exists");
    EXPECT_EQ(lines[1]["op"], "info");
    EXPECT_EQ(lines[2]["op"], "settings");
    EXPECT_EQ(lines[2]["ok"], true);
}

TEST_F(SessionRequest, ALongFailureReachesTheClientWholeAndTheLogCut) {
    // Upper-case letters make the name invalid, and its length pushes the error text that quotes
    // it past what the log keeps.
    const std::string name = repeat("N", 230);
    const std::string text = reply(request_line(1, "createType", R"({"name":")" + name + R"(","purpose":"sort"})"));
    const Json answered = json(text);
    ASSERT_EQ(answered["ok"], false) << text;
    const std::string whole = ct::base::json::to_std(answered["error"].get_ref<const ct::base::json::String&>());
    EXPECT_GT(whole.size(), 250u);
    EXPECT_NE(whole.find(name), std::string::npos);
    const Json logged = audit_lines().back();
    // The log holds the first 200 characters, while the client got the full text with all 230
    // letters of the name.
    EXPECT_EQ(logged["error"], whole.substr(0, 200).c_str());
    // For createType the parameter called name is logged as the type, cut to 200 like the error,
    // and the record's own name stays null.
    EXPECT_EQ(logged["type"], repeat("N", 200).c_str());
    EXPECT_TRUE(logged["name"].is_null());
    EXPECT_EQ(logged["purpose"], "sort");
}

TEST_F(SessionRequest, TheReplyAndTheAuditCarryTheRedactedFailure) {
    // A credential whose name is its own secret: the write's refusal quotes it.
    store("work", "tok-zq8lm3pv7rt2", "tok-zq8lm3pv7rt2");
    // The escaped quotes let the same text serve twice: inside the raw reply, and against the
    // logged error once that is serialised again.
    const std::string expected =
        R"(Credential \"work/[REDACTED]\" already exists; set overwrite=true to replace it)";
    EXPECT_EQ(reply(request_line(1, "set", R"({"type":"work","name":"tok-zq8lm3pv7rt2","value":"v","purpose":"again"})")),
              R"({"error":")" + expected + R"(","id":1,"ok":false})");
    const Json logged = audit_lines().back();
    EXPECT_EQ(compact(logged["error"]), "\"" + expected + "\"");
    // The refused set left the old value in place.
    EXPECT_EQ(record("work", "tok-zq8lm3pv7rt2").value.view(), "tok-zq8lm3pv7rt2");
}

TEST_F(SessionRequest, AnHttpRequestFailureQuotingTheKeyIsRedactedInReplyAndAudit) {
    vault::HttpConfig http;
    http.allowed_hosts = {"api.example.com"};
    // The credential's value is meant to travel in a header of the outgoing request; here the
    // client puts it in the method instead, so that the failure has to quote it.
    http.inject.emplace().headers = vault::TextMap{{"X-Api-Key", "{{value}}"}};
    store("work", "api-key", "sk-test-Zq8Lm3Pv7Rt2", std::nullopt, http);
    // Granted by hand, so that the request gets past the grant check and reaches the failure under
    // test.
    grants.granted.insert("work/api-key");
    const auto env = protocols::make_system_protocol_env(net::HttpsClientSettings{});
    // Only a pointer is kept, so env must stay alive until the request has been answered.
    protocols_ = env.get();
    const std::string line = request_line(
        1, "httpRequest",
        R"({"type":"work","name":"api-key","url":"https://api.example.com/x","method":"sk-test-Zq8Lm3Pv7Rt2","purpose":"call"})");
    const std::string text = reply(line);
    // Looking for a fragment instead of the whole key also catches a partly redacted one.
    EXPECT_EQ(text.find("Zq8Lm3"), std::string::npos) << text;
    EXPECT_NE(text.find("Unsupported method [REDACTED]"), std::string::npos) << text;
    const Json logged = audit_lines().back();
    // The whole record is searched, so the key may not turn up under any field.
    EXPECT_EQ(compact(logged).find("Zq8Lm3"), std::string::npos) << compact(logged);
    EXPECT_EQ(logged["op"], "httpRequest");
    EXPECT_EQ(logged["ok"], false);
}

// Nobody could be asked: nothing is deleted, and the failure says why instead of claiming
// the owner's refusal.
TEST_F(SessionRequest, ADeleteWithNobodyToAskDeletesNothingAndSaysNobodyWasAsked) {
    store("work", "api-key", "sk-test-Zq8Lm3Pv7Rt2");
    const std::string nobody = "The per-user agent is not running; UI and hardware authentication are unavailable";
    // The type is sent with blanks around it, and the request still gets as far as needing someone
    // to ask.
    EXPECT_EQ(reply(request_line(1, "delete", R"({"type":" work ","name":"api-key","purpose":"tidy up"})")),
              R"({"error":")" + nobody + R"(","id":1,"ok":false})");
    EXPECT_TRUE(stored("work", "api-key"));
    const Json logged = audit_lines().back();
    EXPECT_EQ(logged["op"], "delete");
    EXPECT_EQ(logged["ok"], false);
    EXPECT_EQ(logged["error"], nobody);
    // The session goes on working after the failed delete, and its list still shows the
    // credential.
    EXPECT_NE(reply(request_line(2, "list", R"({"type":"work"})")).find(R"("name":"api-key")"), std::string::npos);
}

#ifdef CT_TEST_HOOKS

// The protocol operations on the session road, their token endpoint a loopback TLS stub under
// idp.test.
class SessionRequests : public SessionRequest {
  protected:
    void SetUp() override {
        SessionRequest::SetUp();
        // The stub's certificate is issued by the test's own authority, so that authority has to
        // be a trust anchor, and connect_to leads the host name to the stub. TLS is thus really
        // negotiated without leaving the machine.
        net::HttpsClientSettings settings;
        settings.trust_anchors_pem = ca_.certificate_pem();
        settings.connect_to = {stub_.connect_to("idp.test")};
        env_.emplace(protocols::ProtocolEnv{clock_, sleeper_, std::move(settings)});
        protocols_ = &*env_;
    }

    // The stub needs the authority and the sleeper needs the clock, so each is declared after what
    // it uses. The environment is optional because its settings exist only once SetUp has run.
    ct::test::TestCa ca_;
    ct::test::HttpsStub stub_{ca_, {"idp.test"}};
    ct::test::ManualClock clock_{1797498224123};
    ct::test::ManualSleeper sleeper_{clock_};
    std::optional<protocols::ProtocolEnv> env_;
};

// Sends the same poll three times while the token endpoint changes its answer: still pending,
// done, then refused.
TEST_F(SessionRequests, OnlyAFailedDevicePollLeavesAnAuditLine) {
    protocols::OAuth2Config config;
    config.provider = "custom";
    config.flow = "device_code";
    config.client_id = "C";
    config.token_url = "https://idp.test/token";
    config.device_authorization_url = "https://idp.test/device";
    config.token_auth_method = "none";
    vault::ProtocolCredentialInput input;
    input.type = "work";
    input.name = "login";
    input.config = protocols::to_json(config);
    ASSERT_TRUE(vault::add_protocol_credential(vault, input).ok());
    grants.granted.insert("work/login");

    std::string body;
    unsigned status = 400;
    // The handler captures status and body by reference, so assigning to them changes the next
    // answer without registering the route again.
    stub_.route("/token", [&](const ct::test::StubRequest&) {
        return ct::test::StubAnswer{status, {{"Content-Type", "application/json"}}, body};
    });
    const std::string poll = request_line(1, "oauthDevicePoll", R"({"type":"work","name":"login","device_code":"DC-7f3a"})");
    // Arrives with HTTP status 400, yet counts as a normal "pending" result and not as a failure.
    body = R"({"error":"authorization_pending"})";
    EXPECT_EQ(reply(poll), R"({"id":1,"ok":true,"result":{"status":"pending"}})");
    status = 200;
    body = R"({"access_token":"AT-5d1e","expires_in":60})";
    // The expiry is exact because the manual clock stands still: its 09:03:44.123 plus the 60
    // seconds of expires_in gives 09:04:44.123.
    EXPECT_EQ(reply(poll),
              R"({"id":1,"ok":true,"result":{"account":null,"expires_at":"2026-12-17T09:04:44.123Z","refresh_token":false,"scope":null,"status":"done"}})");
    EXPECT_TRUE(audit_lines().empty());

    status = 400;
    // The server's description repeats the device code, which gives the last check of this test
    // something to find if the code were logged.
    body = R"({"error":"invalid_grant","error_description":"DC-7f3a is not known"})";
    const std::string refused = reply(poll);
    EXPECT_NE(refused.find("idp.test returned an error (HTTP 400): invalid_grant"), std::string::npos) << refused;
    const auto lines = audit_lines();
    // A single line shows that neither earlier poll was logged, even though one of them obtained a
    // token.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["op"], "oauthDevicePoll");
    EXPECT_EQ(lines[0]["ok"], false);
    EXPECT_EQ(compact(lines[0]).find("DC-7f3a"), std::string::npos) << compact(lines[0]);
}

#endif

}  // namespace
}  // namespace ct::helper
