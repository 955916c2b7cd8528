// The relay health check: over https against the TLS stub (its leaf trusted, the host mapped
// onto its port), over plain http against the test relay and a raw socket that answers bytes
// the test writes, and the answer reader on its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ct-base/unique_fd.hpp"
#include "ct-cli/remote/relay_health.hpp"
#include "ct-i18n/language.hpp"
#include "support/https_stub.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay.hpp"

namespace ct::cli {
namespace {

// Exercises the relay health check from the URL it is given to the version or error it returns.
// url_of turns a text into the RelayUrl the check takes; for a refused text it records a test
// failure and returns an empty value, so std::get cannot throw. The https cases run against a
// stub, the plain http ones against the test relay or OneAnswerServer, whose thread sends prepared
// bytes to one client. message_of then flattens each outcome to a single string, which lets the
// tables list successes and failures side by side.
RelayUrl url_of(std::string_view text) {
    auto url = check_relay_url(text);
    EXPECT_TRUE(std::holds_alternative<RelayUrl>(url)) << text;
    return std::holds_alternative<RelayUrl>(url) ? std::get<RelayUrl>(url) : RelayUrl{};
}

// Serves one connection on 127.0.0.1: reads the request head, writes `answer`, closes.
class OneAnswerServer {
  public:
    // Binds with port 0, so the system picks a free port. The socket is already listening when the
    // constructor returns, so a client may connect at once, even before the thread reaches accept.
    explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
        listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        // Reads the address back, because only now is the chosen port known; it arrives in network
        // byte order.
        socklen_t size = sizeof addr;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        // Started last, since serve uses the listener and the answer.
        thread_ = std::thread([this] { serve(); });
    }
    // Waits for serve, which blocks in accept until someone connects, so every server needs one
    // client or this never returns. The listener closes after the join, when the members are
    // destroyed.
    ~OneAnswerServer() { thread_.join(); }

    std::uint16_t port() const { return port_; }
    const std::string& request() const { return request_; }

  private:
    void serve() {
        base::UniqueFd peer(::accept(listener_.get(), nullptr, nullptr));
        if (!peer.valid())
            return;
        char piece[1024];
        // The head may arrive in several pieces, with the blank line split between two of them, so
        // the search covers all that was received so far.
        while (request_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(peer.get(), piece, sizeof piece, 0);
            if (got <= 0)
                return;
            request_.append(piece, static_cast<std::size_t>(got));
        }
        std::string_view rest = answer_;
        // send may take only part of the bytes, so the rest is offered again. With MSG_NOSIGNAL, a
        // client that has closed early gives an error here and no SIGPIPE, which would end the
        // whole test program. Returning closes the connection, and that marks the end of answers
        // without a length.
        while (!rest.empty()) {
            const ssize_t sent = ::send(peer.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    std::string answer_;
    base::UniqueFd listener_{-1};
    std::uint16_t port_ = 0;
    // Filled by the server's thread, and complete up to the blank line before the first byte of
    // the answer goes out.
    std::string request_;
    std::thread thread_;
};

class RelayHealth : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }

    // Gives "healthy " plus the version, or the error's message. Every failure must also carry the
    // code relay_unreachable, so the cases differ in their text alone.
    static std::string message_of(const RemoteOutcome<Health>& outcome) {
        if (const auto* error = std::get_if<CliError>(&outcome)) {
            EXPECT_EQ(error->code, "relay_unreachable");
            return error->message;
        }
        return "healthy " + std::get<Health>(outcome).version;
    }
    // Serves one answer to one check. The request is copied out before the return, as the server
    // and its text are gone afterwards.
    static RemoteOutcome<Health> ask_loopback(const std::string& answer, std::string* request = nullptr) {
        OneAnswerServer server(answer);
        auto outcome = relay_health_check(url_of("http://127.0.0.1:" + std::to_string(server.port())));
        if (request)
            *request = server.request();
        return outcome;
    }
};

constexpr char kFailed[] = "The relay health check failed";
// Over https, a status other than 200 or a failed connection gives this text, while a refused body
// gives kFailed. Over loopback http a bad status gives kFailed too.
constexpr char kThroughFront[] = "The relay health check is unreachable; check Cloudflare and nginx";

TEST_F(RelayHealth, TheHealthPathGoesAfterTheRelayPath) {
    struct Case {
        const char* url;
        const char* health;
        const char* target;
    };
    // The cases cover a trailing slash, which must not be doubled, an empty path, and a port,
    // which stays in the URL but is left out of the request target.
    for (const Case& c : {Case{"https://relay.test/base/", "https://relay.test/base/v1/health", "/base/v1/health"},
                          Case{"https://relay.test", "https://relay.test/v1/health", "/v1/health"},
                          Case{"https://relay.test:8443/a/b", "https://relay.test:8443/a/b/v1/health", "/a/b/v1/health"},
                          Case{"http://127.0.0.1:8787", "http://127.0.0.1:8787/v1/health", "/v1/health"}}) {
        const RelayUrl url = url_of(c.url);
        EXPECT_EQ(relay_health_url(url), c.health);
        EXPECT_EQ(relay_health_target(url), c.target);
    }
    const auto settings = relay_health_https_settings();
    EXPECT_EQ(settings.time_limit, std::chrono::seconds(5));
    EXPECT_EQ(settings.connect_limit, std::chrono::seconds(3));
    EXPECT_EQ(settings.body_limit, 65'536U);
}

TEST_F(RelayHealth, OverHttpsTheStatusAndTheBodyDecide) {
    test::TestCa ca;
    test::HttpsStub stub(ca, {"relay.test"});
    // Starts from the real settings and changes just the trust and the address, so the real limits
    // stay in force.
    auto settings = relay_health_https_settings();
    settings.trust_anchors_pem = ca.certificate_pem();
    settings.connect_to = {{"relay.test", 443, stub.port()}};
    struct Case {
        unsigned status;
        std::string body;
        test::StubFraming framing;
        std::string expected;
    };
    // Valid JSON with ok true, but its padding alone is 65,536 bytes, so the text around it takes
    // the body over the limit; size is the one reason to fail it.
    const std::string big = R"({"ok":true,"version":"1","pad":")" + std::string(65'536, 'x') + R"("})";
    // The 503 case has a healthy body, which shows that the status is judged first; the unknown
    // field extra in the first case does no harm.
    for (const Case& c : {Case{200, R"({"ok":true,"version":"1.2.3","extra":1})", test::StubFraming::length,
                               "healthy 1.2.3"},
                          Case{200, R"({"ok":true,"version":"2"})", test::StubFraming::chunked, "healthy 2"},
                          Case{503, R"({"ok":true,"version":"1"})", test::StubFraming::length, kThroughFront},
                          Case{301, "", test::StubFraming::length, kThroughFront},
                          Case{200, R"({"ok":false,"version":"1"})", test::StubFraming::length, kFailed},
                          Case{200, big, test::StubFraming::length, kFailed}}) {
        SCOPED_TRACE(c.status);
        test::StubAnswer answer;
        answer.status = c.status;
        answer.body = c.body;
        answer.framing = c.framing;
        // Each turn sets the answer for the same path again.
        stub.route("/base/v1/health", answer);
        EXPECT_EQ(message_of(relay_health_check(url_of("https://relay.test/base/"), settings)), c.expected);
    }
    // An answer from a certificate nobody trusts is a transport failure.
    auto untrusted = settings;
    // A second, unrelated authority. The stub still holds the oversized answer from the last case,
    // which would give kFailed if it were read, so the other text shows that the connection itself
    // was refused.
    untrusted.trust_anchors_pem = test::TestCa().certificate_pem();
    EXPECT_EQ(message_of(relay_health_check(url_of("https://relay.test/base/"), untrusted)), kThroughFront);
}

TEST_F(RelayHealth, TheTestRelayAnswersOverLoopbackHttpPlainAndChunked) {
    test::TestRelay relay;
    const RelayUrl url = url_of("http://127.0.0.1:" + std::to_string(relay.port()));
    // No script is set yet, so this is the test relay's own default answer.
    EXPECT_EQ(message_of(relay_health_check(url)), "healthy ct-test-relay 1");
    test::TestRelay::Script chunked;
    chunked.chunked = true;
    chunked.body = R"({"ok":true,"version":"1.2.3"})";
    relay.script("GET /v1/health", chunked);
    EXPECT_EQ(message_of(relay_health_check(url)), "healthy 1.2.3");
    const auto requests = relay.requests();
    // Two checks, two requests: the check does not ask again by itself.
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/v1/health");

    test::TestRelay::Script down;
    down.status = 503;
    relay.script("GET /v1/health", down);
    // The same status over https gives kThroughFront.
    EXPECT_EQ(message_of(relay_health_check(url)), kFailed);
}

TEST_F(RelayHealth, TheRequestIsTheMinimalExchange) {
    std::string request;
    // The answer has no length header, so its body runs until the server closes.
    ask_loopback("HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"version\":\"1\"}", &request);
    // Compared up to the colon only, because the port differs from run to run.
    EXPECT_TRUE(request.starts_with("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1:")) << request;
    EXPECT_TRUE(request.ends_with("\r\nConnection: close\r\n\r\n")) << request;
}

TEST_F(RelayHealth, NoListenerIsTheUnreachableRelay) {
    std::uint16_t port = 0;
    {
        OneAnswerServer closed("");
        // Kept outside the block, since the port is needed after the server is gone.
        port = closed.port();
        // Connect once so that the server's thread ends; the listener closes with it.
        base::UniqueFd poke(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        ASSERT_EQ(::connect(poke.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::send(poke.get(), "\r\n\r\n", 4, MSG_NOSIGNAL);
    }
    // Nothing listens on the port now, so the connection is refused; that has a text of its own,
    // apart from kFailed.
    EXPECT_EQ(message_of(relay_health_check(url_of("http://127.0.0.1:" + std::to_string(port)))),
              "The relay is unreachable");
}

TEST_F(RelayHealth, LoopbackAnswersAreReadByTheirOwnRules) {
    // This text is 29 bytes long, which is 1d in the hexadecimal of chunk sizes and 29 in the
    // Content-Length below.
    const std::string ok = R"({"ok":true,"version":"1.2.3"})";
    const std::string chunked_ok = "1d\r\n" + ok + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string answer;
        std::string expected;
    };
    // The split case carries 5 + 0x18 (24) = 29 bytes. The short chunk claims 0x1e = 30, so it
    // swallows the carriage return and no line end follows it. The size 10000000000000000 is 2 to
    // the 64th, one more than 64 bits can hold.
    for (const Case& c : {
             // Header names and the value chunked match in any case, with spaces around the value
             // ignored. With a space before the colon the header is not recognised, so the sizes
             // stay in the body and it is not JSON.
             Case{"plain", "HTTP/1.1 200 OK\r\nContent-Length: 29\r\n\r\n" + ok, "healthy 1.2.3"},
             Case{"chunked", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING:  Chunked \r\n\r\n" + chunked_ok, "healthy 1.2.3"},
             Case{"chunked in pieces with an extension and a trailer",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\n{\"ok\"\r\n18\r\n:true,\"version\":\"1.2.3\"}\r\n"
                  "0\r\nX-Trailer: 1\r\n\r\n",
                  "healthy 1.2.3"},
             Case{"a space before the colon is another header",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n" + chunked_ok, kFailed},
             Case{"not 200", "HTTP/1.1 204 OK\r\n\r\n" + ok, kFailed},
             Case{"no blank line", "HTTP/1.1 200 OK\r\n" + ok, kFailed},
             Case{"a head not in UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n" + ok, kFailed},
             Case{"bytes after the last chunk",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_ok + "x", kFailed},
             Case{"a signed size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+1d\r\n" + ok + "\r\n0\r\n\r\n",
                  kFailed},
             Case{"a size past 64 bits",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n" + ok + "\r\n0\r\n\r\n",
                  kFailed},
             Case{"a short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1e\r\n" + ok + "\r\n0\r\n\r\n",
                  kFailed},
             Case{"a trailer without a colon",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1d\r\n" + ok + "\r\n0\r\nX\r\n\r\n", kFailed},
             Case{"ok false", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":false,\"version\":\"1\"}", kFailed},
             Case{"ok a text", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":\"true\",\"version\":\"1\"}", kFailed},
             Case{"no version", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true}", kFailed},
             Case{"an empty version", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"version\":\"\"}", kFailed},
             Case{"a version of 128 bytes",
                  "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"version\":\"" + std::string(128, 'v') + "\"}",
                  "healthy " + std::string(128, 'v')},
             Case{"a version of 129 bytes",
                  "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"version\":\"" + std::string(129, 'v') + "\"}", kFailed},
             Case{"a control character in the version",
                  "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,\"version\":\"1\\u0085\"}", kFailed},
             Case{"not JSON", "HTTP/1.1 200 OK\r\n\r\n{\"ok\":true,", kFailed},
         }) {
        SCOPED_TRACE(c.name);
        // Each case gets a new server. The version must be a text of 1 to 128 bytes without
        // control characters; U+0085 shows that this covers more than the ASCII ones.
        EXPECT_EQ(message_of(ask_loopback(c.answer)), c.expected);
    }
}

TEST_F(RelayHealth, AnAnswerOf65537BytesFails) {
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    const std::string start = R"({"ok":true,"version":"1","pad":")";
    auto answer_of = [&](std::size_t total) {
        // The total counts the head as well: 19 bytes of head, 32 of start and 2 for the closing
        // quote and brace leave 65,483 letters of padding for 65,536. One letter more must fail,
        // although the JSON is still valid.
        return head + start + std::string(total - head.size() - start.size() - 2, 'x') + "\"}";
    };
    EXPECT_EQ(message_of(ask_loopback(answer_of(65'536))), "healthy 1");
    EXPECT_EQ(message_of(ask_loopback(answer_of(65'537))), kFailed);
}

}  // namespace
}  // namespace ct::cli
