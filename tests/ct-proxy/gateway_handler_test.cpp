/*
 * Runs a gateway against a stub upstream and checks what a request leaves behind: the client's
 * reply, the requests the stub saw, the audit records and the number of free permits. Requests
 * enter through curl, through raw sockets where the exact bytes or the way of closing matter, or
 * by direct calls of the handler and the forwarding step. A request passes the admission checks,
 * takes an in-flight permit, is matched with its stored credential and goes upstream; the groups
 * of tests follow that path and end with the listener. Many tests note a count first and wait for
 * it to grow, since records and permits can change after the client has its answer. Direct calls
 * with their own io_context run one handler at a time to fix the order of events.
 */
#include "ct-proxy/gateway_handler.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-platform/identity.hpp"
#include "proxy_test_support.hpp"
#include "support/json_text.hpp"
#include "ct-proxy/gateway_approvals.hpp"
#include "ct-proxy/gateway_forward.hpp"
#include "ct-proxy/gateway_listener.hpp"
#include "ct-vault/audit_log.hpp"
#include "gateway_kit.hpp"

namespace ct::proxy {
namespace {

using base::json::Json;
using proxy_test::CurlReply;
using proxy_test::GatewayKit;
using test::StubAnswer;
using namespace std::chrono_literals;

// A plain TCP connection to the gateway.
base::UniqueFd connect_to(std::uint16_t port) {
    // SOCK_CLOEXEC keeps the socket out of the curl processes the tests start. A child that
    // inherited it would hold the connection open after the test closed its own end.
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result does not allow.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
}

// ASSERT leaves only this function. The caller goes on after a failed send and sees the effect in
// what it reads next.
void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // send may take only part of the text, so the loop cuts off what went out and tries again.
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test program.
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the gateway sends before it closes (or 10 s pass), and whether it closed rather than
// went silent.
std::pair<std::string, bool> read_until_closed(int fd) {
    // The limit counts for each recv by itself, so a peer that keeps sending can hold the loop
    // longer than ten seconds in all.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // A reset counts as closed too: TCP answers that way when a socket is closed while bytes
        // from the client are still unread. Other errors, the timeout among them, mean that the
        // gateway went silent.
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return {out, true};
        if (n < 0)
            return {out, false};
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Drops the flag, so a gateway that went silent looks the same as one that closed; tests that must
// tell them apart call read_until_closed.
std::string read_to_end(int fd) { return read_until_closed(fd).first; }

// Base of the groups below, which derive from it without adding anything so that their tests carry
// a name of their own. Each test gets its own gateway, stub and token.
class GatewayHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        kit.stub.route("/x", StubAnswer{200, {{"Content-Type", "text/plain"}}, "upstream"});
        std::tie(token, base) = kit.open("key", "tests");
        // Kept as text because the raw requests and the admission table paste it into their Host
        // lines.
        port = std::to_string(kit.gateway->port());
    }

    // Always sends the fixture's token, so a request without one has to go through kit.curl
    // directly.
    CurlReply get(const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"-H", "Authorization: Bearer " + token};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(base + path);
        return kit.curl(args);
    }

    // Every refusal of the admission table is written as it comes: the table sends more than
    // the default rate a second.
    GatewayKit kit{std::nullopt, std::chrono::seconds(600), 2 * 1024 * 1024, std::chrono::seconds(60), 1000};
    std::string token, base, port;
};

TEST_F(GatewayHandler, AdmissionChecksOverHttp11AndHttp2OnOnePort) {
    // One row of the admission table. `path` follows the gateway's base address and names the
    // upstream host in its first segment; `message` stays empty where the request is to be
    // answered by the stub.
    struct Case {
        std::string path;
        std::vector<std::string> extra;
        unsigned status;
        std::string message;
    };
    // The host has to match exactly, port included: "localhost" with the right port passes, while
    // "LOCALHOST", a missing port and port 1 do not. The only row that succeeds stands last,
    // because the checks after the loops look at the newest audit record.
    const std::vector<Case> cases = {
        {"//api.echo.test/x", {"-H", "Host: LOCALHOST:" + port}, 421, "Misdirected request"},
        {"//api.echo.test/x", {"-H", "Host: [::1]:" + port}, 421, "Misdirected request"},
        {"//api.echo.test/x", {"-H", "Host: 127.0.0.1"}, 421, "Misdirected request"},
        {"//api.echo.test/x", {"-H", "Host: 127.0.0.1:1"}, 421, "Misdirected request"},
        {"//api.echo.test/x", {"-H", "Origin: null"}, 403, "The gateway does not accept requests from browsers"},
        {"//api.echo.test/x", {"-H", "Sec-Fetch-Site: cross-site"}, 403,
         "The gateway does not accept requests from browsers"},
        {"//api.echo.test/x", {"no token"}, 401,
         "Missing or invalid gateway token (send the Corsanth gateway token as the API key)"},
        {"//api.echo.test/x", {"no token", "-H", "Authorization: Bearer ct_unknown"}, 401,
         "Missing or invalid gateway token (send the Corsanth gateway token as the API key)"},
        {"//", {}, 401, "Missing upstream host"},
        {"/", {}, 401, "Missing upstream host"},
        {"//API.echo.test/x", {}, 403, "Host API.echo.test is not allowed for this credential (api.echo.test)"},
        {"//api.echo.test:443/x", {}, 403, "Host api.echo.test is not allowed for this credential (api.echo.test)"},
        {"//api.echo.test/x", {"-H", "Sec-Fetch-Site: none", "-H", "Host: localhost:" + port}, 200, ""},
    };
    // Goes up by one for each request, so a request that wrote no record or two of them is noticed
    // at its own row.
    std::size_t audits = kit.audits().size();
    // The same table over HTTP/1.1 and over HTTP/2 with prior knowledge (curl then sends its
    // Host header as :authority), against the same listener.
    for (const bool http2 : {false, true}) {
        for (const Case& c : cases) {
            // A copy, because the marker is removed and the HTTP/2 option added below, while the
            // row itself is used again in the second round.
            std::vector<std::string> extra = c.extra;
            // "no token" is a marker for this loop, not an argument for curl; it is taken out
            // before the command line is put together.
            const bool anonymous = !extra.empty() && extra[0] == "no token";
            if (anonymous)
                extra.erase(extra.begin());
            if (http2)
                extra.insert(extra.begin(), "--http2-prior-knowledge");
            CurlReply reply;
            if (anonymous) {
                extra.push_back(base + c.path);
                reply = kit.curl(extra);
            } else {
                reply = get(c.path, extra);
            }
            EXPECT_EQ(reply.status, c.status) << http2 << " " << c.path << " " << (c.extra.empty() ? "" : c.extra.back());
            if (c.status != 200)
                EXPECT_EQ(reply.error_message(), c.message) << c.path;
            else
                EXPECT_EQ(reply.body, "upstream");
            const auto records = kit.audits_once(++audits);
            ASSERT_EQ(records.size(), audits) << "one audit record per request";
            EXPECT_EQ(records.back()["status"], c.status);
            EXPECT_EQ(records.back()["http_version"], http2 ? "HTTP/2.0" : "HTTP/1.1");
            // Neither the gateway's token nor the upstream key may show up in a record, whether
            // the request was refused or forwarded; the reply is searched for the token as well.
            const std::string text = test::compact(records.back());
            EXPECT_EQ(text.find(token), std::string::npos);
            EXPECT_EQ(text.find(proxy_test::kGatewayKey), std::string::npos);
            EXPECT_EQ(reply.body.find(token), std::string::npos);
        }
    }
    const auto stub_requests = kit.stub.requests();
    // Thirteen rows over two protocols make 26 requests, and only the last row of each round
    // reaches the stub.
    ASSERT_EQ(stub_requests.size(), 2u);
    EXPECT_EQ(stub_requests[0].target, "/x");
    EXPECT_EQ(stub_requests[1].target, "/x");
    const Json last = kit.audits().back();
    EXPECT_EQ(last["ok"], true);
    EXPECT_EQ(last["target"], "GET api.echo.test/x");
    EXPECT_EQ(last["type"], "api");
    EXPECT_EQ(last["name"], "key");
    EXPECT_EQ(last["purpose"], "tests");
    EXPECT_FALSE(last.contains("reason"));
}

// A 404 from the service is an answer, not a refusal by the gateway. The record says ok = false
// because of the status, but carries no reason.
TEST_F(GatewayHandler, UpstreamStatusesAreAuditedWithoutReason) {
    kit.stub.route("/missing", StubAnswer{404, {}, "nope"});
    const std::size_t before = kit.audits().size();
    const CurlReply reply = get("//api.echo.test/missing");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "nope");
    const Json last = kit.audits_once(before + 1).back();
    EXPECT_EQ(last["ok"], false);
    EXPECT_FALSE(last.contains("reason"));
}

TEST_F(GatewayHandler, SixteenInFlightThenBusyAndRevocationEndsThemAtOnce) {
    StubAnswer stall;
    stall.stall_before_head = true;
    kit.stub.route("/stall", stall);
    // Each curl runs as its own process, so all sixteen requests can wait at the same time while
    // the test goes on.
    std::vector<std::unique_ptr<test::ChildProcess>> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                     "Authorization: Bearer " + token, base + "//api.echo.test/stall"},
            test::base_environment()));
    // From here on the sixteen requests are known to be at the stub with their permits in hand;
    // without this wait the seventeenth could still find one free.
    ASSERT_TRUE(test::eventually([&] { return kit.stub.hits("/stall") == 16; }));
    EXPECT_EQ(kit.gateway->in_flight().available(), 0u);
    const CurlReply busy = get("//api.echo.test/x");
    EXPECT_EQ(busy.status, 429u);
    EXPECT_EQ(busy.error_message(), "Too many gateway requests; retry later");
    EXPECT_FALSE(busy.header("retry-after"));
    const Json record = kit.audits().back();
    EXPECT_EQ(record["reason"], "busy");
    // The record of a refusal for lack of permits still names the credential the token belongs to.
    EXPECT_EQ(record["type"], "api");
    EXPECT_EQ(record["name"], "key");

    revoke_gateway_tokens(*kit.gateway);
    for (auto& child : held) {
        ASSERT_TRUE(child->wait_for(10s));
        // No head had been sent to these clients, so the revocation can reach them as a proper
        // 401. A reply that has already begun can only be broken off.
        EXPECT_EQ(child->standard_output(), "401");
    }
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
    std::size_t revoked = 0;
    // contains() is asked first because operator[] on a constant JSON object must not be used with
    // a key that is missing.
    for (const Json& audit : kit.audits())
        revoked += audit.contains("reason") && audit["reason"] == "revoked";
    // The refused seventeenth request does not count here, since its reason is "busy".
    EXPECT_EQ(revoked, 16u);
}

TEST(GatewayHandlerLimits, ARequestPastItsTimeLimitGets504) {
    // The second argument is the time limit for a whole request, here 1.5 s; the stub never sends
    // a head, so only this limit can end the request.
    GatewayKit kit(std::nullopt, 1500ms);
    StubAnswer stall;
    stall.stall_before_head = true;
    kit.stub.route("/stall", stall);
    const auto [token, base] = kit.open();
    // The token may come in x-api-key as well as in a Bearer authorization.
    const CurlReply reply = kit.curl({"-H", "x-api-key: " + token, base + "//api.echo.test/stall"});
    EXPECT_EQ(reply.status, 504u);
    EXPECT_EQ(kit.audits().back()["reason"], "timeout");
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
}

// A body that is never read.
class NoBody final : public GatewayBodyReader {
  public:
    // No length and no body: the handler has nothing to read or to refuse, so the outcome depends
    // on the head alone.
    std::optional<std::uint64_t> declared_length() const override { return std::nullopt; }
    bool has_body() const override { return false; }
    boost::asio::awaitable<BodyRead> read(std::size_t) override { co_return std::string(); }
};

// Calls the handler without a listener or a socket. The request carries no token and is refused
// with 401, but its target is recorded all the same, and that is what the test looks at.
TEST(GatewayHandlerTarget, AuditTargetIsCutOnACharacterBoundary) {
    GatewayKit kit;
    GatewayRequest request;
    request.method = "GET";
    request.version = "HTTP/1.1";
    request.body = std::make_shared<NoBody>();
    std::string path = "//h/";
    for (int i = 0; i < 400; ++i)
        path += "\xc3\xa9";  // é, two bytes
    // The full target would be "GET h/" and 400 two-byte characters.
    request.target = path;
    // The port matches the 7 passed to the handler below; with another one the request would
    // already be refused for its Host.
    request.headers = {{"host", "127.0.0.1:7"}};
    const GatewayReply reply = kit.run([&, g = kit.gateway]() { return handle_gateway_request(g, request, 7); });
    EXPECT_EQ(reply.status, 401);
    const std::string target = kit.audits().back()["target"].get<std::string>();
    std::string expected = "GET h/";
    // The cut counts characters and not bytes: "GET h/" has 6 and 294 more make 300, which take up
    // 594 bytes. No character is left split in half.
    for (int i = 0; i < 294; ++i)
        expected += "\xc3\xa9";
    EXPECT_EQ(target, expected);
}

class GatewayRoute : public GatewayHandler {};

TEST_F(GatewayRoute, ConfigurationVaultAndBodyLimits) {
    // Stored without an HTTP configuration. A token can still be opened for it; the lack is
    // reported only when a request arrives.
    kit.store("bare", std::nullopt);
    const auto bare_token = kit.open("bare").first;
    const CurlReply no_config = kit.curl({"-H", "x-api-key: " + bare_token, base + "//api.echo.test/x"});
    EXPECT_EQ(no_config.status, 403u);
    EXPECT_EQ(no_config.error_message(), "This credential has no proxy configuration");

    kit.store("gone", GatewayKit::http_config());
    const auto gone_token = kit.open("gone").first;
    // The token was opened first and stays valid, so the request passes the token check and fails
    // on the lookup of the record.
    ASSERT_TRUE(vault::delete_credential(*kit.vault, "api", "gone").ok());
    const CurlReply deleted = kit.curl({"-H", "x-api-key: " + gone_token, base + "//api.echo.test/x"});
    EXPECT_EQ(deleted.status, 500u);
    EXPECT_EQ(kit.audits().back()["reason"], "vault");

    // A declared length over the limit is refused before any body byte is sent.
    auto fd = connect_to(kit.gateway->port());
    // The head ends here and no body follows, so an answer can only rest on the declared length:
    // 20971521 is one more than 20 * 1024 * 1024.
    send_all(fd.get(), "POST //api.echo.test/x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                           token + "\r\nContent-Length: 20971521\r\n\r\n");
    const std::string refused = read_to_end(fd.get());
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused.substr(0, 100);
    EXPECT_NE(refused.find("Request body too large"), std::string::npos);

    // Exactly 20 MiB goes through.
    kit.stub.route("/upload", [](const test::StubRequest& r) { return StubAnswer{200, {}, std::to_string(r.body.size())}; });
    const std::string file = kit.tmp.path().string() + "/body";
    // The unnamed stream closes the file at the end of the statement, so curl finds all its bytes.
    std::ofstream(file, std::ios::binary) << std::string(20 * 1024 * 1024, 'b');
    const CurlReply uploaded = get("//api.echo.test/upload", {"--data-binary", "@" + file});
    EXPECT_EQ(uploaded.status, 200u);
    EXPECT_EQ(uploaded.body, std::to_string(20 * 1024 * 1024));
}

// The five body bytes are left unread. On a connection kept open they would be taken for the start
// of the next request, so the reply has to announce the close and the connection has to end.
TEST_F(GatewayRoute, AGetWithABodyIsForwardedWithoutItAndEndsTheConnection) {
    kit.stub.route("/x", [](const test::StubRequest& r) { return StubAnswer{200, {}, "body:" + r.body}; });
    auto fd = connect_to(kit.gateway->port());
    send_all(fd.get(), "GET //api.echo.test/x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                           token + "\r\nContent-Length: 5\r\n\r\nhello");
    const std::string reply = read_to_end(fd.get());  // ends: the connection closes after the reply
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_NE(reply.find("body:"), std::string::npos);
    // The route repeats whatever body it received, so "hello" in the reply would mean that the
    // bytes were forwarded.
    EXPECT_EQ(reply.find("hello"), std::string::npos);
    ASSERT_EQ(kit.stub.requests().size(), 1u);
    EXPECT_EQ(kit.stub.requests()[0].body, "");
}

TEST_F(GatewayRoute, AnEmptyPostReachesTheServiceAsAPost) {
    kit.stub.route("/x", test::echo_method_and_length());
    // curl without data, and a raw request with an explicit empty length.
    const CurlReply bare = get("//api.echo.test/x", {"-X", "POST"});
    EXPECT_EQ(bare.status, 200u);
    EXPECT_EQ(bare.body, "POST 0");
    auto fd = connect_to(kit.gateway->port());
    // "Connection: close" makes the gateway end the connection after the reply, so read_to_end
    // returns at once instead of waiting for its timeout.
    send_all(fd.get(), "POST //api.echo.test/x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                           token + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const std::string raw = read_to_end(fd.get());
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw;
    EXPECT_NE(raw.find("POST 0"), std::string::npos) << raw;
    const auto seen = kit.stub.requests();
    // ASSERT, because the loop below would pass without checking anything if no request had
    // arrived.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.method, "POST");
        std::optional<std::string> length;
        for (const auto& [name, value] : request.headers)
            if (base::ascii_lower(name) == "content-length")
                length = value;
        // The length has to be stated: a POST that arrives without the field leaves `length` empty
        // and fails here, although its body would be empty as well.
        EXPECT_EQ(length, "0");
    }
}

class GatewayHttp11 : public GatewayHandler {};

TEST_F(GatewayHttp11, RequestsWithUntrustedFramingGet400AndNothingIsForwarded) {
    // `fields` holds whole header lines with their line ends, and `body` is sent byte for byte as
    // written, whatever the fields say about it.
    struct Case {
        std::string label;
        std::string fields;  // after the head's own lines
        std::string body;
    };
    // Nearly every row leaves open where the body ends. In "length with chunked" the length says 5
    // bytes while the chunks take 15; "chunk size overflow" has more hex digits than 64 bits can
    // hold. "second host" is the exception: its body is plain, but the request names its host
    // twice.
    const std::vector<Case> cases = {
        {"gzip coding", "Transfer-Encoding: gzip\r\n", "hello"},
        {"identity coding", "Transfer-Encoding: identity\r\n", "hello"},
        {"unknown coding", "Transfer-Encoding: xchunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"chunked and gzip fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
         "5\r\nhello\r\n0\r\n\r\n"},
        {"second host", "Host: 127.0.0.1:" + port + "\r\nContent-Length: 5\r\n", "hello"},
        {"length with chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
        {"two lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"},
        {"a length list", "Content-Length: 5, 6\r\n", "hello!"},
        {"chunk size not hex", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n"},
        {"chunk size overflow", "Transfer-Encoding: chunked\r\n", "fffffffffffffffffffff\r\nhello\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new connection for each row, because the gateway closes it after a 400.
        auto fd = connect_to(kit.gateway->port());
        // c.fields ends with its own line break, so the one added after it makes the empty line
        // that ends the head.
        send_all(fd.get(), "POST //api.echo.test/x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                               token + "\r\n" + c.fields + "\r\n" + c.body);
        const auto [reply, closed] = read_until_closed(fd.get());
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
        EXPECT_TRUE(closed);
        // The count covers the rows before this one as well, so it has to stay at zero through the
        // whole loop.
        EXPECT_EQ(kit.stub.requests().size(), 0u);
    }
    // A chunked body, the coding's name in any case, still goes through.
    auto fd = connect_to(kit.gateway->port());
    send_all(fd.get(), "POST //api.echo.test/x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                           token + "\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    const auto [reply, closed] = read_until_closed(fd.get());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    // The first request the stub sees in this test. Its body is "hello" alone, without the chunk
    // sizes.
    ASSERT_EQ(kit.stub.requests().size(), 1u);
    EXPECT_EQ(kit.stub.requests()[0].body, "hello");
}

TEST_F(GatewayHttp11, AClientThatShutsItsSendingSideStillGetsTheAnswer) {
    kit.stub.route("/x", [](const test::StubRequest& r) { return StubAnswer{200, {}, "got " + r.body}; });
    auto fd = connect_to(kit.gateway->port());
    send_all(fd.get(), "POST //api.echo.test/x HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                           token + "\r\nContent-Length: 5\r\n\r\nhello");
    // Ends only the sending direction. The gateway reads an end of stream just as it would from a
    // client that closed, but this one is still waiting for its reply.
    ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
    auto [reply, closed] = read_until_closed(fd.get());
    // The gateway may have checked with an interim answer that the client is still there.
    constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
    // The interim answer is optional, so it is cut off only if it is there; the final status line
    // then stands at the front in both cases.
    if (reply.starts_with(kInterim))
        reply.erase(0, kInterim.size());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
    EXPECT_NE(reply.find("got hello"), std::string::npos) << reply;
    EXPECT_TRUE(closed);
    ASSERT_EQ(kit.stub.requests().size(), 1u);
    ASSERT_TRUE(test::eventually([&] { return !kit.audits().empty(); }));
    EXPECT_EQ(kit.audits().back()["status"], 200);
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
}

// As many clients as there are permits, each sending 30 requests in a row, 480 in all. If a permit
// came back after the client had read the end of its reply, the client's next request could be
// refused.
TEST_F(GatewayHttp11, SixteenClientsInALoopNeverFindThePermitsTaken) {
    constexpr int kClients = 16;
    constexpr int kRounds = 30;
    std::vector<std::unique_ptr<test::ChildProcess>> clients;
    for (int i = 0; i < kClients; ++i) {
        // One curl, one kept-alive connection, the requests one after another.
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-w", "%{http_code}\n", "-H",
                                         "Authorization: Bearer " + token};
        for (int round = 0; round < kRounds; ++round) {
            // An -o holds for one URL only, so it is repeated for each; otherwise the later bodies
            // would mix with the status codes on standard output.
            argv.insert(argv.end(), {"-o", "/dev/null", base + "//api.echo.test/x"});
        }
        // All the clients are started before the first one is waited for, so that they really
        // compete for the permits.
        clients.push_back(std::make_unique<test::ChildProcess>(argv, test::base_environment()));
    }
    std::string expected;
    for (int round = 0; round < kRounds; ++round)
        expected += "200\n";
    for (auto& client : clients) {
        ASSERT_TRUE(client->wait_for(60s));
        EXPECT_EQ(client->standard_output(), expected);
    }
    // A refusal would carry a reason in its record, which also covers what a client's output might
    // not show.
    for (const Json& record : kit.audits())
        EXPECT_FALSE(record.contains("reason")) << record.dump();
}

// A client that leaves while the upstream has not answered ends its request at once: the
// route stops, the permit comes back, and the one record says that the client left. A client
// that closes is found by the interim probe its end answers with a reset; one that resets is
// found at once.
TEST_F(GatewayHttp11, AClientThatLeavesBeforeTheAnswerEndsItsRequest) {
    StubAnswer stall;
    stall.stall_before_head = true;
    kit.stub.route("/stall", stall);
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        // Both counts are taken again in each turn, as the second turn starts with what the first
        // one left.
        const std::size_t hits = kit.stub.hits("/stall");
        const std::size_t records = kit.audits().size();
        {
            base::UniqueFd fd = connect_to(kit.gateway->port());
            send_all(fd.get(), "GET //api.echo.test/stall HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                   "\r\nAuthorization: Bearer " + token + "\r\n\r\n");
            // The client may leave only once the request is at the stub; otherwise the test would
            // show a request dropped before it was forwarded.
            ASSERT_TRUE(test::eventually([&] { return kit.stub.hits("/stall") == hits + 1; }));
            EXPECT_EQ(kit.gateway->in_flight().available(), 15u);
            if (reset) {
                // Lingering switched on with a time of zero makes close() drop the connection with
                // a reset instead of the usual orderly end.
                const linger abort_at_close{1, 0};
                ASSERT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort_at_close, sizeof abort_at_close), 0);
            }
        }
        ASSERT_TRUE(test::eventually([&] { return kit.audits().size() == records + 1; }));
        const Json record = kit.audits().back();
        EXPECT_EQ(record["reason"], "client_gone");
        // 499 exists only in the record, since nobody is left to receive a status.
        EXPECT_EQ(record["status"], 499);
        EXPECT_EQ(record["name"], "key");
        EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
        // Looked at again after the permit is back: ending the request must not have added a
        // second record.
        EXPECT_EQ(kit.audits().size(), records + 1);
    }
    EXPECT_EQ(get("//api.echo.test/x").status, 200u);
}

class GatewayForward : public GatewayHandler {};

// One request carries fields of several kinds at once: other credentials, cookies, browser and
// proxy fields, a value outside ASCII, a repeated field, and a name that merely begins like
// "authorization". The stub's view shows which of them went through.
TEST_F(GatewayForward, RequestHeadersGoOutInjectedAndStripped) {
    kit.stub.route("/x", [](const test::StubRequest&) { return StubAnswer{200, {}, "ok"}; });
    const CurlReply reply =
        kit.curl({"-H", "x-api-key: " + token, "-H", "Authorization: Basic Zm9vOmJhcg==", "-H", "api-key: a", "-H",
                  "x-goog-api-key: g", "-H", "Cookie: c=1", "-H", "X-Forwarded-For: 1.2.3.4", "-H",
                  "Sec-Fetch-Mode: cors", "-H", "Proxy-Connection: keep-alive", "-H", "X-Corsanth-Approval-Id: a1",
                  "-H", "Accept-Encoding: gzip", "-H", "X-Bin: caf\xc3\xa9", "-H", "X-Twice: 1", "-H", "X-Twice: 2",
                  "-H", "Authorization-Other: z", "-X", "POST", base + "//api.echo.test/x?q=1"});
    // The token rides in x-api-key here, so authorization's Basic value is not the token.
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto requests = kit.stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/x?q=1");
    EXPECT_EQ(requests[0].body, "");
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& [name, value] : requests[0].headers)
        seen.emplace_back(base::ascii_lower(name), value);
    // Returns every value of a name in the order of arrival, so the comparisons below also notice
    // a field that was sent twice.
    auto values = [&](std::string_view name) {
        std::vector<std::string> out;
        for (const auto& [n, v] : seen)
            if (n == name)
                out.push_back(v);
        return out;
    };
    // Exactly one value: the client's Basic authorization was replaced by the stored key, not
    // joined by it.
    EXPECT_EQ(values("authorization"), std::vector<std::string>{"Bearer " + std::string(proxy_test::kGatewayKey)});
    for (std::string_view gone : {"x-api-key", "api-key", "x-goog-api-key", "cookie", "x-forwarded-for",
                                  "sec-fetch-mode", "proxy-connection", "x-corsanth-approval-id", "x-bin"})
        EXPECT_TRUE(values(gone).empty()) << gone;
    // The client asked for gzip. A compressed answer would hide the key from a search for its
    // text, so the service is asked for a plain one.
    EXPECT_EQ(values("accept-encoding"), std::vector<std::string>{"identity"});
    EXPECT_EQ(values("x-twice"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(values("authorization-other"), std::vector<std::string>{"z"});
    // The empty POST may go out without a length or with "0", but not with anything else.
    EXPECT_TRUE(values("content-length").empty() || values("content-length") == std::vector<std::string>{"0"});
}

TEST_F(GatewayForward, ResponsesComeBackFilteredAndRedacted) {
    const std::string key(proxy_test::kGatewayKey);
    std::string upper = key;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    StubAnswer chunked{200,
                       {{"Set-Cookie", "s=1"}, {"Access-Control-Allow-Origin", "*"}, {"X-Echo", "k=" + key},
                        {"X-Kept", "yes"}},
                       "before " + upper + " after " + key + " end"};
    chunked.framing = test::StubFraming::chunked;
    // "before " takes seven of the first eleven bytes, so only the first four bytes of the
    // upper-case key are in the first piece.
    chunked.piece_size = 11;  // splits both secrets across chunks
    kit.stub.route("/secret", chunked);
    kit.stub.route("/moved", StubAnswer{302, {{"Location", "https://api.echo.test/elsewhere"}}, ""});

    const CurlReply reply = get("//api.echo.test/secret");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "before [REDACTED] after [REDACTED] end");
    EXPECT_FALSE(reply.header("set-cookie"));
    EXPECT_FALSE(reply.header("access-control-allow-origin"));
    EXPECT_EQ(reply.header("x-echo"), "k=[REDACTED]");
    EXPECT_EQ(reply.header("x-kept"), "yes");

    const CurlReply moved = get("//api.echo.test/moved");
    EXPECT_EQ(moved.status, 302u);
    EXPECT_EQ(moved.header("location"), "https://api.echo.test/elsewhere");
    // The redirect is handed to the client as it is; the gateway does not follow it.
    EXPECT_EQ(kit.stub.hits("/elsewhere"), 0u);
}

TEST_F(GatewayForward, AnAnswerAtTheLimitArrivesWholeOneByteMoreBreaksOff) {
    // The kit shortens the limit; the gateway's own is 50 MiB.
    EXPECT_EQ(GatewaySettings{}.response_limit, 50u * 1024 * 1024);
    const std::size_t kLimit = kit.gateway->settings().response_limit;
    StubAnswer exact{200, {}, std::string(kLimit, 'z')};
    // Pieces of 64 KiB make the answer arrive in many parts, so the limit has to be kept over
    // their sum.
    exact.piece_size = 64 * 1024;
    kit.stub.route("/exact", exact);
    StubAnswer over = exact;
    over.body.push_back('z');
    kit.stub.route("/over", over);
    const CurlReply whole = get("//api.echo.test/exact");
    EXPECT_EQ(whole.exit_code, 0);
    EXPECT_EQ(whole.body.size(), kLimit);
    const CurlReply broken = get("//api.echo.test/over");
    EXPECT_EQ(broken.exit_code, 18) << "a partial transfer";
    // The status and the head were already out when the extra byte came, so the client can learn
    // of the failure only from a body that stops early.
    EXPECT_LT(broken.body.size(), kLimit + 1);
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
}

// A route that sends four pieces and then holds the rest until the test lets it go.
StubAnswer held_back(std::shared_ptr<std::atomic<bool>> release) {
    StubAnswer slow{200, {}, std::string(64 * 1024, 'y')};
    slow.piece_size = 1024;
    // Called before each piece. Pieces 0 to 3, 4 KiB together, pass at once; from piece 4 on it
    // waits for the flag. The lambda holds its own share of the flag, which therefore outlives the
    // test's variables if the stub is still waiting.
    slow.before_piece = [release](std::size_t index) {
        if (index >= 4)
            while (!release->load())
                std::this_thread::sleep_for(10ms);
    };
    return slow;
}

TEST_F(GatewayForward, RevocationMidStreamAndAClientThatLeavesGiveThePermitBack) {
    // One flag for each route, so that the first half of the test can be released while the second
    // is still held back.
    auto first = std::make_shared<std::atomic<bool>>(false);
    auto second = std::make_shared<std::atomic<bool>>(false);
    kit.stub.route("/slow", held_back(first));
    kit.stub.route("/slow2", held_back(second));
    // Sets both flags on the way out, also when a failed ASSERT leaves the test early; otherwise
    // the stub would go on waiting in its loop.
    struct Release {
        std::shared_ptr<std::atomic<bool>> a, b;
        ~Release() { *a = *b = true; }
    } release_at_end{first, second};

    // The audit record is written once the head is ready: from then on the body streams.
    const std::size_t before = kit.audits().size();
    test::ChildProcess client({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                               "Authorization: Bearer " + token, base + "//api.echo.test/slow"},
                              test::base_environment());
    ASSERT_TRUE(test::eventually([&] { return kit.audits().size() == before + 1; }));
    EXPECT_EQ(kit.gateway->in_flight().available(), 15u);
    revoke_gateway_tokens(*kit.gateway);
    const auto status = client.wait_for(10s);
    ASSERT_TRUE(status);
    // 18 is curl's code for a partial transfer: the head had promised more than arrived before the
    // revocation. wait_for yields the raw wait status, from which WEXITSTATUS takes the code.
    EXPECT_EQ(WEXITSTATUS(*status), 18);
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
    *first = true;

    // A client that goes away mid-body.
    const auto fresh = kit.open().first;
    // Counted anew after the first transfer, so that the next record can only belong to the second
    // client.
    const std::size_t streaming = kit.audits().size();
    {
        test::ChildProcess leaving({"/usr/bin/curl", "-s", "-o", "/dev/null", "-H", "Authorization: Bearer " + fresh,
                                    base + "//api.echo.test/slow2"},
                                   test::base_environment());
        ASSERT_TRUE(test::eventually([&] { return kit.audits().size() == streaming + 1; }));
        EXPECT_EQ(kit.gateway->in_flight().available(), 15u);
    }  // killed here
    // A client that closed is told from one that only shut its sending side by the reset its
    // end answers a write with: once the upstream goes on, the reply finds it gone.
    *second = true;
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
}

TEST_F(GatewayForward, FailuresBeforeTheHead) {
    // A static credential without an injection rule.
    vault::HttpConfig plain;
    // The host is allowed, so the request passes that check and fails for want of a rule that says
    // where the key goes.
    plain.allowed_hosts = {proxy_test::kEchoHost};
    kit.store("plain", plain);
    const CurlReply no_rule = kit.curl({"-H", "x-api-key: " + kit.open("plain").first, base + "//api.echo.test/x"});
    EXPECT_EQ(no_rule.status, 502u);
    EXPECT_EQ(no_rule.error_message(), "This credential has no injection rule");

    // An injected value that would split the header.
    kit.store("crlf", GatewayKit::http_config(), "abcd\r\nX-Evil: 1");
    // The stored value holds a line break followed by what looks like a header of its own. It has
    // to be refused as a whole before anything is sent.
    const CurlReply crlf = kit.curl({"-H", "x-api-key: " + kit.open("crlf").first, base + "//api.echo.test/x"});
    EXPECT_EQ(crlf.status, 502u);
    EXPECT_EQ(crlf.error_message(), "Gateway request failed: invalid header value");

    // An upstream that nobody answers.
    vault::HttpConfig down = GatewayKit::http_config();
    down.allowed_hosts = {"api.down.test"};
    kit.store("down", down);
    const CurlReply unreachable =
        kit.curl({"-H", "x-api-key: " + kit.open("down").first, base + "//api.down.test/x"});
    EXPECT_EQ(unreachable.status, 502u);
    // The text after the colon is libcurl's own wording for a connection that could not be made.
    EXPECT_EQ(unreachable.error_message(), "Gateway request failed: Couldn't connect to server");
    // None of the three requests in this test got as far as the stub.
    EXPECT_EQ(kit.stub.requests().size(), 0u);
}

TEST_F(GatewayForward, ARecordChangedSinceTheRouteIsRevoked) {
    auto found = vault::get_credential(*kit.vault, "api", "key");
    ASSERT_TRUE(found.ok());
    vault::CredentialRecord changed = found->record;
    // Only this copy is altered. For the forwarding step it looks as if the stored record had
    // changed after the request was matched with it.
    changed.description = "not what is stored";
    // Built by hand as the step before would leave it: the record, the parsed address, a permit
    // already taken and the current epoch. The permit moves into the request, so giving it back is
    // the job of forward_upstream.
    ForwardRequest forward{{},          "api",        "key",
                           std::move(changed), *net::parse_url("https://api.echo.test/x"), "GET", "",
                           kit.gateway, *kit.gateway->in_flight().try_acquire(), kit.gateway->epoch()};
    const GatewayOutcome outcome = kit.run([&]() { return forward_upstream(forward); });
    ASSERT_TRUE(std::holds_alternative<GatewayError>(outcome));
    EXPECT_EQ(std::get<GatewayError>(outcome).code, "revoked");
    // The permit is back as soon as the error is returned, so this needs no waiting.
    EXPECT_EQ(kit.gateway->in_flight().available(), 16u);
    EXPECT_EQ(kit.stub.requests().size(), 0u);
}

// The re-check refuses a record that differs from the stored one in any single member, JSON
// members included, and lets the stored record itself through.
TEST_F(GatewayForward, ARecordThatDiffersInAnyOneMemberIsRevokedAndTheStoredOneGoesThrough) {
    using Change = std::function<void(vault::CredentialRecord&)>;
    // Every change starts from the stored record so that it is sure to differ: a missing
    // generation becomes "0", a present one gets a "0" added. "none" is the control; without it a
    // check that refused every record would pass.
    const std::vector<std::pair<std::string, Change>> changes = {
        {"none", [](vault::CredentialRecord&) {}},
        {"kind", [](vault::CredentialRecord& r) { r.kind = r.kind ? std::nullopt : std::optional(vault::Kind::static_); }},
        {"value", [](vault::CredentialRecord& r) { r.value.append("x"); }},
        {"config", [](vault::CredentialRecord& r) { r.config = base::json::JsonBox(Json::object()); }},
        {"secrets", [](vault::CredentialRecord& r) { r.secrets.emplace()["field"] = base::SecretString("s"); }},
        {"state", [](vault::CredentialRecord& r) { r.state = base::json::JsonBox(Json(1)); }},
        {"generation", [](vault::CredentialRecord& r) { r.generation = r.generation.value_or("") + "0"; }},
        {"http", [](vault::CredentialRecord& r) { r.http->allowed_hosts.push_back("api.other.test"); }},
        {"no http", [](vault::CredentialRecord& r) { r.http.reset(); }},
        {"template", [](vault::CredentialRecord& r) { r.template_id = "openai"; }},
        {"description", [](vault::CredentialRecord& r) { r.description += "."; }},
        {"attributes", [](vault::CredentialRecord& r) { r.attributes["a"] = "b"; }},
        {"createdAt", [](vault::CredentialRecord& r) { r.created_at += "0"; }},
        {"updatedAt", [](vault::CredentialRecord& r) { r.updated_at += "0"; }},
    };
    for (const auto& [member, change] : changes) {
        SCOPED_TRACE(member);
        // Read again in each turn, so the changes do not add up and each refusal rests on one
        // member alone.
        auto found = vault::get_credential(*kit.vault, "api", "key");
        ASSERT_TRUE(found.ok());
        vault::CredentialRecord record = found->record;
        change(record);
        ForwardRequest forward{{},     "api", "key", std::move(record), *net::parse_url("https://api.echo.test/x"),
                               "GET",  "",    kit.gateway, *kit.gateway->in_flight().try_acquire(),
                               kit.gateway->epoch()};
        GatewayOutcome outcome = kit.run([&]() { return forward_upstream(forward); });
        if (member == "none") {
            ASSERT_TRUE(std::holds_alternative<GatewayReply>(outcome));
            EXPECT_EQ(std::get<GatewayReply>(outcome).status, 200);
        } else {
            ASSERT_TRUE(std::holds_alternative<GatewayError>(outcome));
            EXPECT_EQ(std::get<GatewayError>(outcome).code, "revoked");
        }
        // The reply in the "none" turn is never read to its end and still holds the permit.
        // Overwriting the outcome drops the reply, and only then can the count return to 16.
        outcome = GatewayError{};
        EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
    }
    // Fourteen turns, thirteen of them refused: only the unchanged record led to a request.
    EXPECT_EQ(kit.stub.requests().size(), 1u);
}

TEST_F(GatewayForward, ThePermitIsBackBeforeTheRepliesEndCanBeRead) {
    // One thread, this test's, stepping one handler at a time: the client of a reply may send its
    // next request as soon as it has read the end, so the end must not be readable earlier.
    boost::asio::io_context io;
    auto found = vault::get_credential(*kit.vault, "api", "key");
    ASSERT_TRUE(found.ok());
    ForwardRequest forward{{},          "api",        "key",
                           found->record, *net::parse_url("https://api.echo.test/x"), "GET", "",
                           kit.gateway, *kit.gateway->in_flight().try_acquire(), kit.gateway->epoch()};
    std::optional<GatewayOutcome> outcome;
    // Detached, so the result comes back through `outcome`, which the loop below watches.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { outcome = co_await forward_upstream(forward); },
        boost::asio::detached);
    // Stops right after the handler that delivered the outcome, or when the io_context has nothing
    // left to run; the ASSERT below tells the two apart.
    while (!outcome && io.run_one() > 0) {
    }
    ASSERT_TRUE(outcome && std::holds_alternative<GatewayReply>(*outcome));
    GatewayReply& reply = std::get<GatewayReply>(*outcome);
    ASSERT_TRUE(reply.stream);
    // The head is there but the body is not finished, so the permit is still taken.
    EXPECT_EQ(kit.gateway->in_flight().available(), 15u);
    std::string body;
    bool ended = false;
    while (!ended) {
        // Takes a frame only if one is ready; otherwise the loop runs a single handler and asks
        // again.
        std::optional<BodyFrame> frame = reply.stream->try_next();
        if (!frame) {
            // run_one returns 0 when no work is left. The test then fails, where it would
            // otherwise loop forever over a reply that cannot go on.
            ASSERT_GT(io.run_one(), 0u) << "the reply stalled";
            continue;
        }
        ASSERT_NE(frame->kind, BodyFrame::Kind::failure) << frame->failure;
        if (frame->kind == BodyFrame::Kind::end) {
            // No handler runs between taking the end frame and this check, so the permit must have
            // been given back before the end became readable.
            EXPECT_EQ(kit.gateway->in_flight().available(), 16u);
            ended = true;
        } else {
            body.append(frame->data.view());
        }
    }
    EXPECT_EQ(body, "upstream");
}

// A revocation wins over the route's answer whenever it comes before the request is answered,
// also when that answer has already come back from the upstream and waits to be taken. One
// thread steps the request a few handlers at a time, revokes, and lets it finish; each round
// stops one step later, until the answer comes before the revocation.
TEST_F(GatewayForward, ARevocationBeforeTheAnswerIsTakenWinsOverIt) {
    // Counts the rounds in which the upstream already had the request when the revocation came,
    // the case this test is really about.
    std::size_t revoked_after_the_upstream_answered = 0;
    bool answered_first = false;
    // 200 is only a bound for a request that never gets its answer; normally the loop ends in the
    // round where the reply comes first.
    for (std::size_t steps = 1; !answered_first && steps < 200; ++steps) {
        SCOPED_TRACE(steps);
        // The round before revoked its token, so each round opens a new one.
        const std::string fresh = kit.open().first;
        const std::size_t hits = kit.stub.hits("/x");
        const std::size_t records = kit.audits().size();
        boost::asio::io_context io;
        GatewayRequest request;
        request.method = "GET";
        request.target = "//api.echo.test/x";
        request.version = "HTTP/1.1";
        request.body = std::make_shared<NoBody>();
        request.headers = {{"host", "127.0.0.1:" + port}, {"authorization", "Bearer " + fresh}};
        std::optional<GatewayReply> reply;
        boost::asio::co_spawn(
            io,
            [&, g = kit.gateway]() -> boost::asio::awaitable<void> {
                reply = co_await handle_gateway_request(g, request, g->port());
            },
            boost::asio::detached);
        // Runs exactly `steps` handlers unless the reply comes sooner, so the revocation falls one
        // handler later in each round.
        for (std::size_t i = 0; i < steps && !reply; ++i)
            ASSERT_GT(io.run_one(), 0u);
        if (reply) {
            answered_first = true;
            EXPECT_EQ(reply->status, 200);
            // No listener is at work here to report how the reply was delivered, so the test does
            // it.
            report_delivery(*reply, Delivery::written);
        } else {
            // Once the upstream has the request, time for its answer to come back and wait to be
            // taken: nothing runs the request's handlers meanwhile.
            const bool asked = test::eventually([&] { return kit.stub.hits("/x") > hits; }, 2s);
            // In early rounds the request has not gone out yet, and the wait before this ends
            // after 2 s without a hit. Only a request the stub has seen can have an answer on its
            // way back.
            if (asked)
                std::this_thread::sleep_for(50ms);
            revoke_gateway_tokens(*kit.gateway);
            // Only now do the remaining handlers run. The revocation and a possible answer are
            // both waiting by then, and the revocation has to win.
            while (!reply && io.run_one() > 0) {
            }
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 401);
            EXPECT_NE(reply->body.find("The gateway token has been revoked"), std::string::npos) << reply->body;
            revoked_after_the_upstream_answered += asked;
        }
        // Dropped before the rest is run, so that the reply itself cannot keep work alive on the
        // io_context.
        reply.reset();
        // Nothing of the request is left behind on its runtime.
        io.run_for(10s);
        // stopped() is true only if the work ran out; had the ten seconds passed first, something
        // of the request would still be pending.
        EXPECT_TRUE(io.stopped());
        ASSERT_TRUE(test::eventually([&] { return kit.audits().size() == records + 1; }));
        EXPECT_EQ(kit.audits().back().value("reason", "none"), answered_first ? "none" : "revoked");
        EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == 16; }));
    }
    EXPECT_TRUE(answered_first);
    // Without at least one such round the test would have tried only revocations that came before
    // the upstream was asked, and would prove nothing about an answer that is waiting.
    EXPECT_GT(revoked_after_the_upstream_answered, 0u);
}

class GatewayListener : public GatewayHandler {};

// The start of the gateway's answer on `fd`: its bytes until the end of the head.
std::string answer_head(int fd) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string out;
    char byte = 0;
    // One byte at a time, so that nothing after the empty line is taken and the body stays in the
    // socket for a later read. On a timeout or a close the loop ends with what it has, and the
    // caller's check of the status line fails.
    while (!out.ends_with("\r\n\r\n") && ::recv(fd, &byte, 1, 0) == 1)
        out.push_back(byte);
    return out;
}

TEST_F(GatewayListener, SixtyFourConnectionsThenTheNextIsClosed) {
    // Each has sent a request and keeps its connection for the next one.
    std::vector<base::UniqueFd> open;
    // No "Connection: close", so the connection stays open after the answer and keeps its permit.
    const std::string request = "GET //api.echo.test/x HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(kit.gateway->port()) + "\r\nAuthorization: Bearer " + token +
                                "\r\n\r\n";
    for (int i = 0; i < 64; ++i) {
        open.push_back(connect_to(kit.gateway->port()));
        send_all(open.back().get(), request);
        // Reading the head before opening the next connection shows that each of the 64 was really
        // served, not just accepted by the system.
        ASSERT_TRUE(answer_head(open.back().get()).starts_with("HTTP/1.1 200 ")) << i;
    }
    ASSERT_TRUE(test::eventually([&] { return kit.gateway->connections().available() == 0; }));
    auto refused = connect_to(kit.gateway->port());
    // The connection itself succeeds, since the listening socket takes it, but it ends without a
    // single byte.
    EXPECT_EQ(read_to_end(refused.get()), "");
    // Destroying the last descriptor closes that connection, which has to free exactly one permit.
    open.pop_back();
    ASSERT_TRUE(test::eventually([&] { return kit.gateway->connections().available() == 1; }));
    EXPECT_EQ(get("//api.echo.test/x").status, 200u);

    // After shutdown the open connections close (after the rest of their answer's body) and
    // nothing listens.
    shutdown_gateway(*kit.gateway);
    // Only the heads were read before, so the body is still waiting here: one chunk of 8 bytes,
    // "upstream", then the empty last chunk and the end of the connection.
    for (auto& fd : open)
        EXPECT_EQ(read_until_closed(fd.get()), std::make_pair(std::string("8\r\nupstream\r\n0\r\n\r\n"), true));
    EXPECT_EQ(kit.curl({base + "/"}).exit_code, 7) << "connection refused";
}

// Whether the gateway closes the connection (the end of the stream, not a reply) within 20 s.
bool closed_without_reply(int fd) {
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char byte = 0;
    // Only an orderly end gives 0. A byte of a reply gives 1, and a timeout or a reset gives -1.
    return ::recv(fd, &byte, 1, 0) == 0;
}

// Connections that send nothing, or only the start of a head, keep their permit no longer than
// the head's limit, counted from the accept.
TEST(GatewayListenerHead, SilentConnectionsLoseTheirPermitAtTheHeadLimitFromTheAccept) {
    // The last argument shortens the limit to one second, so the silent connections lose their
    // permit soon after they are accepted.
    GatewayKit kit(std::nullopt, 600s, 2 * 1024 * 1024, 1s);
    kit.stub.route("/x", StubAnswer{200, {}, "upstream"});
    const auto [token, base] = kit.open();
    std::vector<base::UniqueFd> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(connect_to(kit.gateway->port()));
    // One sends the first bytes of a head, one the first bytes of the HTTP/2 preface.
    send_all(silent[0].get(), "GET /api.echo.test/x HTTP/1.1\r\n");
    send_all(silent[1].get(), "PRI * HTTP/2.0\r\n");
    // Waits until all three are accepted; without it the later count of free permits could be
    // right before any had been taken.
    ASSERT_TRUE(test::eventually([&] { return kit.gateway->connections().available() == kGatewayConnections - 3; }));
    for (auto& fd : silent)
        EXPECT_TRUE(closed_without_reply(fd.get()));
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->connections().available() == kGatewayConnections; }));
    // A normal request still gets through once the silent connections are gone.
    EXPECT_EQ(kit.curl({"-H", "x-api-key: " + token, base + "//api.echo.test/x"}, 5s).status, 200u);
}

// Whether the gateway has closed `fd` (without a reply) by now.
bool closed_already(int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    // poll with a timeout of 0 only asks whether something is there. Readable can mean data or the
    // end of the stream, and the recv that returns 0 picks out the end.
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A program that opens every connection the gateway takes and sends nothing holds only the share
// of the connections that wait for their first head: a request sent at once is answered before
// the silent connections' first bytes are due, and they are closed by then.
TEST(GatewayListenerHead, SilentConnectionsCannotKeepARequestSentAtOnceOut) {
    GatewayKit kit;
    kit.stub.route("/x", StubAnswer{200, {}, "upstream"});
    const auto [token, base] = kit.open();
    std::vector<base::UniqueFd> silent;
    for (std::size_t i = 0; i < kGatewayConnections; ++i)
        silent.push_back(connect_to(kit.gateway->port()));
    // Every silent connection has been taken in: it holds a permit, or the gateway closed it and
    // its permit is back.
    const auto settled = [&] {
        const std::size_t closed = std::count_if(silent.begin(), silent.end(), [](const base::UniqueFd& fd) {
            return closed_already(fd.get());
        });
        // If N connections were opened and C of them closed, the others hold N - C permits and C
        // are free. The two sides are equal only when every connection has been either taken in or
        // turned away.
        return kit.gateway->connections().available() == closed;
    };
    ASSERT_TRUE(test::eventually(settled, 20s));

    const auto first_bytes = std::chrono::duration_cast<std::chrono::seconds>(kit.settings.first_bytes_limit);
    // The time given to curl is the silent connections' own limit, so the request has to find a
    // free permit before theirs run out.
    EXPECT_EQ(kit.curl({"-H", "x-api-key: " + token, base + "//api.echo.test/x"}, first_bytes).status, 200u);
    // Also covers the connections found closed above: recv goes on returning 0 at the end of a
    // stream.
    for (auto& fd : silent)
        EXPECT_TRUE(closed_without_reply(fd.get()));
    EXPECT_TRUE(test::eventually([&] { return kit.gateway->connections().available() == kGatewayConnections; }));
}

// A program without a token sends 10,000 requests on one connection: every one is answered
// 401, the audit log gains a few lines a second (each refusal written or counted in a
// summary), and the owner's record from before the flood is still in audit.log.
TEST(GatewayRefusalAudit, AFloodOfWrongTokensCannotFlushTheAuditLog) {
    constexpr int kRequests = 10'000;
    GatewayKit kit;
    const auto log = kit.vault;
    // A second gateway beside the kit's own, whose records are written into the vault's audit log,
    // because the test has to read them back from there.
    auto gateway = new_gateway(
        kit.vault, [log](Json record) { (void)vault::append_audit_record(*log, std::move(record)); }, std::nullopt,
        kit.settings);
    const std::string type = "api", name = "key";
    const std::optional<std::string> purpose;
    const auto opened = kit.run([&]() { return open_gateway(gateway, type, name, purpose); });
    ASSERT_TRUE(opened.ok());
    // Written before the flood. If the refusals filled the log, this older record would be the one
    // to disappear.
    Json before = Json::object();
    before["op"] = "unlock";
    before["ok"] = true;
    before["purpose"] = "before the flood";
    ASSERT_TRUE(vault::append_audit_record(*kit.vault, before).ok());

    // HTTP/1.1 without "Connection: close", so all the requests can follow one another on a single
    // connection.
    const std::string request = "GET /api.echo.test/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gateway->port()) +
                                "\r\nx-api-key: sk-not-a-gateway-token\r\n\r\n";
    base::UniqueFd fd = connect_to(gateway->port());
    const auto started = std::chrono::steady_clock::now();
    // Writing and reading run side by side. One thread that sent all 10,000 requests first could
    // fill the buffers in both directions with unread answers, and both ends would wait for each
    // other.
    std::thread writer([&, client = fd.get()] {
        for (int i = 0; i < kRequests; ++i)
            send_all(client, request);
    });
    int answered = 0;
    std::string pending;
    timeval limit{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char buffer[65536];
    while (answered < kRequests) {
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        // No ASSERT here or anywhere before the join: leaving the test with the writer still
        // joinable would end the program. A shortfall shows in `answered` instead.
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<std::size_t>(n));
        // A read can end in the middle of a status line, so the rest stays in `pending` for the
        // next one. The searched text is 13 characters long, and erasing up to its end keeps an
        // answer from being counted twice.
        for (std::size_t at; (at = pending.find("HTTP/1.1 401 ")) != std::string::npos;) {
            ++answered;
            pending.erase(0, at + 13);
        }
    }
    writer.join();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    EXPECT_EQ(answered, kRequests);

    // Every refusal is accounted for once the last second's summary is written.
    const auto refusals = [&] {
        auto records = vault::read_all_audit_records(*kit.vault);
        std::vector<Json> flood;
        for (const Json& r : records.value())
            if (base::json::text_member(r, "reason") == "token")
                flood.push_back(r);
        return flood;
    };
    std::int64_t counted = 0;
    std::vector<Json> flood;
    // Each try reads the log again and starts the sum from zero. A record without "count" stands
    // for one refusal, a summary for as many as it says.
    EXPECT_TRUE(test::eventually([&] {
        flood = refusals();
        counted = 0;
        for (const Json& r : flood)
            counted += r.contains("count") ? r["count"].get<std::int64_t>() : 1;
        return counted == kRequests;
    }));
    // Ten a second and one summary a second, for as many seconds as the flood took (a few on
    // an idle machine: a few dozen lines).
    const std::size_t allowed =
        (platform::RefusalAudit::kPerSecond + 1) * (static_cast<std::size_t>(seconds.count()) + 2);
    // A flood of 3 s may leave (10 + 1) * (3 + 2) = 55 lines. The two extra seconds make up for
    // the rounding down and for a flood that does not start on a full second.
    EXPECT_LE(flood.size(), allowed) << "in " << seconds.count() << " s";
    RecordProperty("audit_lines_for_the_flood", std::to_string(flood.size()));
    RecordProperty("seconds", std::to_string(seconds.count()));
    const auto summary = std::find_if(flood.begin(), flood.end(), [](const Json& r) { return r.contains("count"); });
    // ASSERT, because the iterator is used right after and must not be the end.
    ASSERT_NE(summary, flood.end());
    EXPECT_EQ((*summary)["status"], 401);
    EXPECT_EQ((*summary)["ok"], false);
    EXPECT_EQ((*summary)["target"], "GET api.echo.test/x");
    EXPECT_EQ((*summary)["last_target"], "GET api.echo.test/x");

    const auto records = vault::read_all_audit_records(*kit.vault);
    ASSERT_TRUE(records.ok());
    EXPECT_NE(std::find_if(records->begin(), records->end(),
                           [](const Json& r) { return base::json::text_member(r, "purpose") == "before the flood"; }),
              records->end());
    // No earlier log file exists, so the flood did not fill the log to the point of starting a new
    // one.
    EXPECT_FALSE(std::filesystem::exists(vault::previous_audit_path(*kit.vault)));

    // Stops this gateway and then waits for its listener to finish, so that it is not still
    // running when the test's variables go.
    shutdown_gateway(*gateway);
    (void)kit.run([&, g = gateway]() -> boost::asio::awaitable<bool> {
        co_await wait_for_gateway_listener(*g);
        co_return true;
    });
}

TEST(GatewayListenerOwner, OnlyTheOwnersConnectionsAreServed) {
    const auto own = platform::query_own_identity();
    ASSERT_TRUE(own);
    // Names the test's own user as the owner, so the gateway has to find out who is behind each
    // connection.
    GatewayKit kit(own->sid);
    kit.stub.route("/x", StubAnswer{200, {}, "upstream"});
    const auto [token, base] = kit.open();
    EXPECT_EQ(kit.curl({"-H", "x-api-key: " + token, base + "//api.echo.test/x"}).status, 200u);
    // A client bound to 127.0.0.2 cannot be identified by both ends of its connection.
    const CurlReply other_address =
        kit.curl({"--interface", "127.0.0.2", "-H", "x-api-key: " + token, base + "//api.echo.test/x"});
    EXPECT_EQ(other_address.status, 0u);
    // 52 is curl's code for an empty reply and 56 for a failed receive; which one appears depends
    // on whether the close arrives as an orderly end or as a reset.
    EXPECT_TRUE(other_address.exit_code == 52 || other_address.exit_code == 56) << other_address.exit_code;
    // The checks above need no special rights and have already run; only the part with another
    // user is skipped.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    test::ChildProcess other({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "/usr/bin/curl",
                              "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "x-api-key: " + token,
                              base + "//api.echo.test/x"},
                             test::base_environment());
    ASSERT_TRUE(other.wait_for(20s));
    // curl prints 000 when it got no HTTP answer at all.
    EXPECT_EQ(other.standard_output(), "000");
    // Only the first request, from the owner, reached the stub.
    EXPECT_EQ(kit.stub.hits("/x"), 1u);
}

TEST(GatewayListenerOwner, WithoutAnOwnerAnotherUserIsServed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    // Built without an owner, so connections are not tied to a user; the same foreign client as in
    // the test before gets its answer.
    GatewayKit kit;
    kit.stub.route("/x", StubAnswer{200, {}, "upstream"});
    const auto [token, base] = kit.open();
    test::ChildProcess other({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "/usr/bin/curl",
                              "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "x-api-key: " + token,
                              base + "//api.echo.test/x"},
                             test::base_environment());
    ASSERT_TRUE(other.wait_for(20s));
    EXPECT_EQ(other.standard_output(), "200");
}

TEST(GatewayListenerKeepAlive, TheThreeOptionsAreSet) {
    // The options can be set and read back on a socket that was never connected.
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(enable_tcp_keepalive(fd.get()).ok());
    int value = 0;
    socklen_t size = sizeof(value);
    ASSERT_EQ(::getsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &value, &size), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(::getsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &size), 0);
    // In seconds: the first probe goes out after 20 s of silence, and the interval read next puts
    // 20 s between further ones.
    EXPECT_EQ(value, 20);
    ASSERT_EQ(::getsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &value, &size), 0);
    EXPECT_EQ(value, 20);
}

}  // namespace
}  // namespace ct::proxy
