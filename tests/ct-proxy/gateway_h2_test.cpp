// The gateway over HTTP/2 with prior knowledge: curl against the real listener, the test kit's
// TLS stub as the upstream.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ct-base/json_strict.hpp"
#include "gateway_kit.hpp"
#include "raw_h2_client.hpp"
#include "proxy_test_support.hpp"

namespace ct::proxy {
namespace {

using proxy_test::CurlReply;
using proxy_test::GatewayKit;
using proxy_test::RawH2;
using test::StubAnswer;
using namespace std::chrono_literals;

// Google Test builds a new fixture for each test, so stub hits, audit counts and permits start
// afresh and can be compared with absolute numbers. After SetUp a token for the credential "key"
// is open and the route /x answers 200 with "upstream".
class GatewayHttp2 : public ::testing::Test {
  protected:
    void SetUp() override {
        kit.stub.route("/x", StubAnswer{200, {{"Content-Type", "text/plain"}}, "upstream"});
        std::tie(token, base) = kit.open("key", "tests");
    }

    // curl over HTTP/2 with the token, `extra` before the URLs.
    std::vector<std::string> h2(std::vector<std::string> extra) const {
        // A whole command line, program name included, for tests that hold curl as a child process
        // while it runs. get() hands kit.curl the arguments alone and comes back with the finished
        // reply.
        std::vector<std::string> args = {"/usr/bin/curl", "-s", "--http2-prior-knowledge", "-H",
                                         "Authorization: Bearer " + token};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    CurlReply get(const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--http2-prior-knowledge", "-H", "Authorization: Bearer " + token};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(base + path);
        return kit.curl(args);
    }

    GatewayKit kit;
    std::string token, base;
};

// Streams 1, 3, ... 31 are sixteen requests, since streams opened by an HTTP/2 client carry odd
// ids. Together they use up the in-flight permits but take a single connection permit.
TEST_F(GatewayHttp2, StreamsShareOneConnectionUpToTheInFlightLimit) {
    StubAnswer stall;
    stall.stall_before_head = true;
    kit.stub.route("/stall", stall);
    RawH2 client(kit.gateway->port());
    client.token = token;
    for (std::uint32_t id = 1; id <= 31; id += 2)
        client.request(id, "GET", "//api.echo.test/stall");
    // Counted at the stub: once it has seen sixteen requests, each of them holds its permit, so
    // stream 33 is sure to find none left.
    ASSERT_TRUE(test::eventually([&] { return kit.stub.hits("/stall") == 16; }));
    EXPECT_EQ(kit.gateway->in_flight().available(), 0u);
    EXPECT_EQ(kit.gateway->connections().available(), kGatewayConnections - 1) << "one connection";

    // /x would be answered at once by the stub, so the error text on this stream can only come
    // from the gateway.
    client.request(33, "GET", "//api.echo.test/x");
    ASSERT_TRUE(client.until([&] { return client.stream(33).ended; }));
    EXPECT_NE(client.stream(33).data.find("Too many gateway requests; retry later"), std::string::npos);
    EXPECT_EQ(kit.audits().back()["reason"], "busy");
    EXPECT_EQ(kit.audits().back()["http_version"], "HTTP/2.0");

    // The stub sends no head for these streams, so it is the revocation that ends them. As nothing
    // has been answered yet, each can still carry a readable message.
    revoke_gateway_tokens(*kit.gateway);
    ASSERT_TRUE(client.until([&] {
        for (std::uint32_t id = 1; id <= 31; id += 2)
            if (!client.stream(id).ended)
                return false;
        return true;
    }));
    for (std::uint32_t id = 1; id <= 31; id += 2)
        EXPECT_NE(client.stream(id).data.find("The gateway token has been revoked"), std::string::npos) << id;
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
}

TEST_F(GatewayHttp2, RequestBodiesAreReadToTheLimitAndRefusedOverIt) {
    kit.stub.route("/upload", test::echo_method_and_length());
    const std::string exact = kit.tmp.path().string() + "/exact";
    // 20 * 1024 * 1024 is 20971520 bytes, exactly the limit. The unnamed stream is destroyed at
    // the end of the statement, which flushes and closes the file before curl opens it.
    std::ofstream(exact, std::ios::binary) << std::string(20 * 1024 * 1024, 'b');
    const CurlReply uploaded = get("//api.echo.test/upload", {"--data-binary", "@" + exact});
    EXPECT_EQ(uploaded.status, 200u);
    EXPECT_EQ(uploaded.body, "POST " + std::to_string(20 * 1024 * 1024));

    // A declared length over the limit is answered before any body byte is sent; the stream is
    // then reset with NO_ERROR so that the client stops sending.
    RawH2 client(kit.gateway->port());
    client.token = token;
    // One byte more than the upload above: 20971521 against 20971520.
    client.request(1, "POST", "//api.echo.test/upload", {{"content-length", "20971521"}}, false);
    // The wait is for the reset, not for the end of the answer, because the reset comes last; the
    // message and the end of the stream can then be checked without waiting again.
    ASSERT_TRUE(client.until([&] { return client.stream(1).reset.has_value(); }));
    EXPECT_NE(client.stream(1).data.find("Request body too large"), std::string::npos) << client.stream(1).data;
    EXPECT_TRUE(client.stream(1).ended);
    EXPECT_EQ(client.stream(1).reset, 0u);
    // Still the one hit of the 20 MiB upload: the refused request did not reach the stub.
    EXPECT_EQ(kit.stub.hits("/upload"), 1u);
    EXPECT_EQ(kit.audits().back()["status"], 413);

    // A GET that declares a body: forwarded without it, and the stream alone ends.
    const CurlReply get_with_body = get("//api.echo.test/upload", {"-X", "GET", "--data-binary", "hello"});
    EXPECT_EQ(get_with_body.status, 200u);
    // The stub echoes the method and the length it received, so "GET 0" shows that the five bytes
    // of "hello" were dropped on the way.
    EXPECT_EQ(get_with_body.body, "GET 0");
    // Over HTTP/1.1 the same kind of request is answered with "Connection: close"; HTTP/2 has no
    // such field, and the connection need not end.
    EXPECT_FALSE(get_with_body.header("connection"));
}

TEST_F(GatewayHttp2, RepliesComeBackRedactedWithoutConnectionHeaders) {
    const std::string key(proxy_test::kGatewayKey);
    // The key stands both in a header and in the body, next to fields that belong to a single
    // HTTP/1.1 connection and may not appear in an HTTP/2 reply.
    StubAnswer chunked{200,
                       {{"Set-Cookie", "s=1"}, {"X-Echo", "k=" + key}, {"Upgrade", "h2c"}, {"Te", "trailers"},
                        {"Proxy-Connection", "keep-alive"}},
                       "before " + key + " after"};
    chunked.framing = test::StubFraming::chunked;
    // "before " is seven bytes long, so with pieces of five the key begins two bytes into the
    // second piece.
    chunked.piece_size = 5;  // splits the secret across chunks
    kit.stub.route("/secret", chunked);

    const std::size_t before = kit.audits().size();
    const CurlReply reply = get("//api.echo.test/secret");
    EXPECT_EQ(reply.exit_code, 0);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "before [REDACTED] after");
    EXPECT_EQ(reply.header("x-echo"), "k=[REDACTED]");
    for (const char* name : {"set-cookie", "upgrade", "te", "proxy-connection", "transfer-encoding"})
        EXPECT_FALSE(reply.header(name)) << name;
    EXPECT_EQ(kit.audits_once(before + 1).back()["http_version"], "HTTP/2.0");

    // -I makes curl send HEAD. The stream has to end in good order although the eight bytes of
    // "upstream" are not delivered.
    const CurlReply head = get("//api.echo.test/x", {"-I"});
    EXPECT_EQ(head.exit_code, 0);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
}

TEST_F(GatewayHttp2, AFailingStreamIsResetAndTheConnectionServesTheNext) {
    const std::size_t limit = kit.gateway->settings().response_limit;
    StubAnswer exact{200, {}, std::string(limit, 'z')};
    exact.piece_size = 64 * 1024;
    kit.stub.route("/exact", exact);
    // A copy with one byte added, so the two routes differ only in which side of the limit they
    // fall on.
    StubAnswer over = exact;
    over.body.push_back('z');
    kit.stub.route("/over", over);

    const std::size_t audits = kit.audits().size();
    RawH2 client(kit.gateway->port());
    client.token = token;
    client.request(1, "GET", "//api.echo.test/exact");
    client.request(3, "GET", "//api.echo.test/over");
    // Each header is 40 KiB and would fit by itself; the two together make 80 KiB and pass 64 KiB.
    const std::string half(40 * 1024, 'h');
    client.request(5, "GET", "//api.echo.test/x", {{"x-a", half}, {"x-b", half}});  // a header list over 64 KiB
    // The three streams run side by side and may finish in any order, so one condition waits for
    // all of them.
    ASSERT_TRUE(client.until([&] {
        return client.stream(1).ended && client.stream(3).reset.has_value() && client.stream(5).reset.has_value();
    }));
    EXPECT_TRUE(client.stream(1).ok) << "200";
    EXPECT_EQ(client.stream(1).data.size(), limit);
    EXPECT_TRUE(client.stream(3).ok) << "the head went out before the body broke off";
    EXPECT_EQ(client.stream(3).reset, 2u) << "INTERNAL_ERROR";
    EXPECT_FALSE(client.stream(5).headers);
    // Streams 1 and 3 leave one record each; stream 5 leaves none.
    EXPECT_EQ(kit.audits().size(), audits + 2) << "the refused head never reached the handler";

    // Stream 7 opens on the same connection, which shows that neither reset harmed it.
    client.request(7, "GET", "//api.echo.test/x");
    ASSERT_TRUE(client.until([&] { return client.stream(7).ended; }));
    EXPECT_TRUE(client.stream(7).ok);
    EXPECT_EQ(client.stream(7).data, "upstream");
    EXPECT_FALSE(client.goaway);
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
}

TEST_F(GatewayHttp2, ARevocationOrAClientThatLeavesMidStreamGivesThePermitBack) {
    StubAnswer slow{200, {}, std::string(64 * 1024, 'y')};
    slow.piece_size = 1024;
    // The stub stops after 4 KiB of 64 KiB, so both halves of the test meet a reply whose head is
    // out and whose body is unfinished.
    slow.stall_after = 4096;
    kit.stub.route("/slow", slow);

    const std::size_t before = kit.audits().size();
    test::ChildProcess revoked(h2({"-o", "/dev/null", "-w", "%{exitcode}", base + "//api.echo.test/slow"}),
                               test::base_environment());
    // The audit record appears once the reply's head is ready, so its arrival tells the test that
    // the transfer has started.
    ASSERT_TRUE(test::eventually([&] { return kit.audits().size() == before + 1; }));
    EXPECT_EQ(kit.gateway->in_flight().available(), 15u);
    revoke_gateway_tokens(*kit.gateway);
    ASSERT_TRUE(revoked.wait_for(10s));
    // 92 is curl's exit code for an error on an HTTP/2 stream.
    EXPECT_EQ(revoked.standard_output(), "92") << "the stream was reset";
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));

    // The earlier token is revoked for good. h2() reads the member, so the new token has to be
    // stored there before the next command line is built.
    token = kit.open().first;
    {
        test::ChildProcess leaving(h2({"-o", "/dev/null", base + "//api.echo.test/slow"}), test::base_environment());
        // One record for each of the two transfers: breaking off the first one in mid-body did not
        // write another.
        ASSERT_TRUE(test::eventually([&] { return kit.audits().size() == before + 2; }));
        EXPECT_EQ(kit.gateway->in_flight().available(), 15u);
    }  // killed here
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->connections().available() == kGatewayConnections; }));
}

TEST_F(GatewayHttp2, AnEmptyPostReachesTheServiceAsAPost) {
    // Takes the place of the /x answer from SetUp, so that the reply shows what the service
    // received.
    kit.stub.route("/x", test::echo_method_and_length());
    const CurlReply reply = get("//api.echo.test/x", {"-X", "POST"});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "POST 0");
    const auto seen = kit.stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    // Stays empty if the field is missing, which keeps "no length sent" apart from a length of
    // "0".
    std::optional<std::string> length;
    for (const auto& [name, value] : seen[0].headers)
        if (name == "Content-Length")
            length = value;
    EXPECT_EQ(length, "0");
}

// Four connections with four streams are sixteen requests at a time, exactly the number of
// permits. A permit handed back later than the reply's end would show up as a refusal in the next
// round.
TEST_F(GatewayHttp2, FourConnectionsOfFourStreamsInALoopNeverFindThePermitsTaken) {
    constexpr std::uint32_t kRounds = 25;
    std::vector<std::unique_ptr<RawH2>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawH2>(kit.gateway->port()));
        clients.back()->token = token;
    }
    // Each stream's successor starts as soon as its client has read the stream's end.
    for (std::uint32_t round = 0; round < kRounds; ++round) {
        // Every client sends before any is read, so that all sixteen requests of a round can be in
        // flight together.
        for (auto& client : clients)
            for (std::uint32_t k = 0; k < 4; ++k)
                client->request(1 + 2 * (round * 4 + k), "GET", "//api.echo.test/x");
        for (auto& client : clients) {
            ASSERT_TRUE(client->until([&] {
                for (std::uint32_t k = 0; k < 4; ++k)
                    if (!client->stream(1 + 2 * (round * 4 + k)).ended)
                        return false;
                return true;
            }));
            for (std::uint32_t k = 0; k < 4; ++k) {
                // Ids must keep rising on a connection and cannot be used again: round 0 uses 1,
                // 3, 5, 7, round 1 uses 9 to 15, and the last round ends with 199.
                const std::uint32_t id = 1 + 2 * (round * 4 + k);
                EXPECT_TRUE(client->stream(id).ok) << "round " << round << ": " << client->stream(id).data;
                client->forget(id);
            }
        }
    }
    for (const auto& record : kit.audits())
        EXPECT_FALSE(record.contains("reason")) << record.dump();
}

TEST(GatewayHttp2Idle, AConnectionWithoutOpenStreamsIsToldGoawayAndClosedAfterTheIdleLimit) {
    // The idle limit is 300 ms, while a request may take 600 s, so the stalled stream can outlast
    // the idle limit many times over without a timeout of its own.
    GatewayKit kit(std::nullopt, 600s, 2 * 1024 * 1024, 300ms);
    StubAnswer stall;
    stall.stall_before_head = true;
    kit.stub.route("/stall", stall);
    kit.stub.route("/x", StubAnswer{200, {}, "upstream"});
    const std::string token = kit.open().first;

    // A connection whose stream is still running is not idle, however long the stream takes.
    RawH2 busy(kit.gateway->port());
    busy.token = token;
    busy.request(1, "GET", "//api.echo.test/stall");
    ASSERT_TRUE(test::eventually([&] { return kit.stub.hits("/stall") == 1; }));

    RawH2 idle(kit.gateway->port());
    idle.token = token;
    idle.request(1, "GET", "//api.echo.test/x");
    ASSERT_TRUE(idle.until([&] { return idle.stream(1).ended; }));
    EXPECT_TRUE(idle.stream(1).ok);
    // The client sends nothing more here; the gateway says goaway by itself.
    ASSERT_TRUE(idle.until([&] { return idle.goaway; }));
    // Its connection permit comes back: the connection has ended.
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->connections().available() == kGatewayConnections - 1; }));

    // The busy connection was opened first and has waited longer than the idle one.
    EXPECT_FALSE(busy.goaway);
    EXPECT_EQ(kit.gateway->connections().available(), kGatewayConnections - 1);
    // Ending the only stream makes the busy connection idle as well, and the goaway that was held
    // off until now has to follow.
    revoke_gateway_tokens(*kit.gateway);
    ASSERT_TRUE(busy.until([&] { return busy.stream(1).ended; }));
    ASSERT_TRUE(busy.until([&] { return busy.goaway; }));
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->connections().available() == kGatewayConnections; }));
}

}  // namespace
}  // namespace ct::proxy
