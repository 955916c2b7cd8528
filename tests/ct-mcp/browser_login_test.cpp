// The browser login end to end inside the worker: a staged-style browser stand-in that fetches
// the authorisation URL with curl from a TLS stub answering for idp.test, which redirects to
// the login's loopback callback; the scripted helper takes the code exchange.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-mcp/tools/protocols/oauth_flow.hpp"
#include "ct-net/form_urlencoded.hpp"
#include "support/https_stub.hpp"
#include "support/openssl_cli.hpp"
#include "support/process.hpp"
#include "support/staged_root.hpp"
#include "support/test_ca.hpp"
#include "tool_bench.hpp"

#ifdef CT_TEST_HOOKS

namespace ct::mcp {
namespace {

namespace fs = std::filesystem;
using ct::test::answers;
using ct::test::ready_then_answer;
using ct::test::result;
using ct::test::ToolBench;
using nlohmann::json;
using namespace std::chrono_literals;

// The provider: /auth sends the browser back to the query's redirect_uri with a code and the
// query's state, as a provider does once the owner has agreed.
struct Provider {
    // The certificate names idp.test and comes from the shared test CA, whose certificate
    // LoginBench writes out as ca.pem. That lets curl complete a verified TLS handshake with this
    // stub.
    ct::test::HttpsStub stub{ct::test::shared_test_ca(), {"idp.test"}};
    Provider() {
        stub.route("/auth", [](const ct::test::StubRequest& request) {
            std::string redirect;
            std::string state;
            const auto mark = request.target.find('?');
            for (const auto& pair : ct::net::parse_form(std::string_view(request.target).substr(mark + 1))) {
                if (pair.name == "redirect_uri")
                    redirect = std::string(pair.value.view());
                if (pair.name == "state")
                    state = std::string(pair.value.view());
            }
            const char joint = redirect.find('?') == std::string::npos ? '?' : '&';
            ct::test::StubAnswer answer;
            answer.status = 302;
            // The state was decoded by parse_form and is put back without escaping. This works
            // because the login draws it from letters, digits, '_' and '-', which need none in a
            // query.
            answer.headers = {{"Location", redirect + joint + "code=the-code&state=" + state}};
            return answer;
        });
    }
};

// How the browser stand-in behaves after it has recorded its URL.
enum class Browser {
    follows,               // fetches the URL, following the redirect to the callback, and exits 0
    follows_then_lingers,  // the same, then keeps running
    fails,                 // exits 1 at once
    exits,                 // exits 0 at once
};

// A login bench: the scripted helper answering `oauthExchange`, the provider, and the browser
// stand-in run in place of the portal and systemd-run.
struct LoginBench {
    LoginBench() : bench({ready_then_answer(answers({{"oauthExchange", {result({{"account", "a@idp.test"}})}}}))}) {
        ct::test::write_text(dir.path() / "ca.pem", ct::test::shared_test_ca().certificate_pem(), 0644);
        settings.desktop = os::DesktopPrograms{};
        settings.desktop.bus_address = "";
        // No file of this name is ever written to the directory, so nothing can be launched
        // through it.
        settings.desktop.systemd_run = dir.path() / "no-systemd-run";
        // The path is only a promise here: browser() has to write the script before login() runs
        // it.
        settings.desktop.test_browser = dir.path() / "browser";
        // Twice curl's own 10 second limit, so a stuck fetch gives up before the login's wait
        // does.
        settings.browser_wait = 20s;
    }

    void browser(Browser behaviour, const std::string& before = "") {
        const std::string d = dir.path().string();
        // --connect-to sends idp.test:443 to the stub's port without a DNS lookup, while the TLS
        // name stays idp.test and matches the certificate. The redirect to the loopback callback
        // has another host, so the mapping leaves it alone and -L reaches the login's own
        // listener.
        const std::string follow = "curl -s -o /dev/null --noproxy '*' --max-time 10 -L --cacert '" + d +
                                   "/ca.pem' --connect-to idp.test:443:127.0.0.1:" + std::to_string(idp.stub.port()) +
                                   " \"$1\"\n";
        // printf '%s' adds no newline, so browser.url holds exactly the URL and can be matched as
        // a whole.
        std::string script = "#!/bin/sh\necho $$ > '" + d + "/browser.pid'\nprintf '%s' \"$1\" > '" + d +
                             "/browser.url'\n" + before;
        switch (behaviour) {
            case Browser::follows: script += follow; break;
            // exec replaces the shell instead of starting a child, so the pid in browser.pid is
            // that of the lingering process itself.
            case Browser::follows_then_lingers: script += follow + "exec sleep 600\n"; break;
            case Browser::fails: script += "exit 1\n"; break;
            case Browser::exits: script += "exit 0\n"; break;
        }
        ct::test::write_text(dir.path() / "browser", script, 0755);
    }

    LoginOutcome login(BrowserLoginInput input) {
        const ToolCall call{"credential_oauth_login", std::nullopt, bench.handler, nullptr};
        return ct::test::run_on(bench.io, run_browser_login(call, std::move(input), settings));
    }
    std::string opened() const { return ct::test::read_text(dir.path() / "browser.url"); }
    // Collects the params of the oauthExchange requests the helper received, in order. Lines with
    // another op, or with none, are passed over, so an empty result means that no code was
    // exchanged.
    std::vector<json> exchanges() {
        std::vector<json> out;
        for (const std::string& line : bench.helper.lines(0)) {
            const json request = json::parse(line);
            if (request.value("op", "") == "oauthExchange")
                out.push_back(request["params"]);
        }
        return out;
    }

    // Declared first, so the directory exists before the constructor body writes into it and is
    // removed only after the other members are gone.
    ct::test::TempDir dir{"ct-login", 0755};
    Provider idp;
    ToolBench bench;
    LoginSettings settings;
};

// The authorisation URL already has a query, which makes the login append to it. redirect_uri is
// left unset, so the login picks its own port and the /callback path unless a test sets one.
BrowserLoginInput input_for(std::vector<std::string> scopes) {
    BrowserLoginInput input;
    input.authorization_url = "https://idp.test/auth?x=1";
    input.client_id = "c";
    input.scopes = std::move(scopes);
    input.extra_auth_params = {{"prompt", "consent"}};
    input.type = "oauth2";
    input.name = "idp";
    input.purpose = "log in";
    return input;
}

// A success yields "<answer>" rather than an empty text, so a test expecting a failure shows
// plainly that the login went through.
std::string failure_of(const LoginOutcome& outcome) {
    const auto* failed = std::get_if<LoginFailure>(&outcome);
    return failed ? failed->text : "<answer>";
}

// Binds to port 0 so that the kernel chooses, then reads the choice back. The socket never listens
// or connects, so closing it leaves no connection state on the port. The number is not reserved
// after that.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Creating an IPv6 socket can succeed on a host where ::1 is not configured, so only a successful
// bind counts.
bool ipv6_loopback_available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(BrowserLogin, CodeVerifierAndRedirectReachTheExchange) {
    ct::i18n::set_language("en");
    LoginBench login;
    login.browser(Browser::follows);
    const LoginOutcome outcome = login.login(input_for({"a", "b"}));
    ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << failure_of(outcome);
    EXPECT_EQ(ct::test::compact(std::get<Json>(outcome)), R"({"account":"a@idp.test"})");

    // The URL's own x=1 comes first, then the extra parameters, then those of the login. The
    // groups capture the port, the state and the challenge. A SHA-256 digest has 256 bits, which
    // unpadded base64url writes as 43 characters of 6 bits each.
    const std::regex expected(
        R"(https://idp\.test/auth\?x=1&prompt=consent&response_type=code&client_id=c&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Fcallback&scope=a\+b&state=([A-Za-z0-9_-]{32})&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256)");
    std::smatch parts;
    // The matches in `parts` point into this string, so it must be a named variable that lives as
    // long as they are read.
    const std::string opened = login.opened();
    ASSERT_TRUE(std::regex_match(opened, parts, expected)) << opened;
    const auto exchanges = login.exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    const json& exchange = exchanges.front();
    EXPECT_EQ(exchange["code"], "the-code");
    // Hashing the verifier sent to the helper must give the challenge sent to the provider, which
    // shows that both come from the same login.
    EXPECT_EQ(code_challenge_s256(exchange["code_verifier"].get<std::string>()), parts[3].str());
    EXPECT_EQ(exchange["redirect_uri"], "http://127.0.0.1:" + parts[1].str() + "/callback");
    EXPECT_EQ(exchange["type"], "oauth2");
    EXPECT_EQ(exchange["name"], "idp");
    EXPECT_EQ(exchange["purpose"], "log in");
    EXPECT_EQ(login.idp.stub.hits("/auth"), 1u);

    // Without scopes there is no scope parameter; a second login makes new values.
    LoginBench again;
    again.browser(Browser::follows);
    auto input = input_for({});
    input.extra_auth_params.clear();
    ASSERT_TRUE(std::holds_alternative<Json>(again.login(input)));
    const std::string second = again.opened();
    EXPECT_TRUE(second.starts_with("https://idp.test/auth?x=1&response_type=code&client_id=c&redirect_uri=")) << second;
    EXPECT_EQ(second.find("scope="), std::string::npos) << second;
    // parts[2] is the first login's state; finding it in the second URL would mean it had been
    // reused.
    EXPECT_EQ(second.find(parts[2].str()), std::string::npos);
}

TEST(BrowserLogin, LocalhostListensOnBothLoopbacksAndKeepsItsName) {
    ct::i18n::set_language("en");
    LoginBench login;
    // The port is chosen up front because the script has to contain it before the login starts
    // listening.
    const std::string port = std::to_string(free_port());
    // Before the real callback, the stand-in asks ::1 with a wrong state: the page says so.
    login.browser(Browser::follows, "curl -s -g -o /dev/null -w '%{http_code}' --noproxy '*' --max-time 10 "
                                    "'http://[::1]:" + port + "/cb?state=wrong' > '" + login.dir.path().string() +
                                        "/v6'\n");
    auto input = input_for({"a"});
    input.redirect_uri = "http://localhost:" + port + "/cb";
    const LoginOutcome outcome = login.login(input);
    ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << failure_of(outcome);
    // The name has to stay localhost in both the URL and the exchange, and must not turn into
    // 127.0.0.1.
    EXPECT_NE(login.opened().find("&redirect_uri=http%3A%2F%2Flocalhost%3A" + port + "%2Fcb&"), std::string::npos);
    EXPECT_EQ(login.exchanges().at(0)["redirect_uri"], "http://localhost:" + port + "/cb");
    // Without ::1 the extra curl has nothing to connect to and gets no status. Where it does
    // connect, the 400 along with the successful outcome shows that a wrong state is refused
    // without ending the wait.
    if (ipv6_loopback_available()) {
        EXPECT_EQ(ct::test::read_text(login.dir.path() / "v6"), "400");
    }
}

TEST(BrowserLogin, RedirectUriMustBeAnHttpLoopbackAddress) {
    ct::i18n::set_language("en");
    LoginBench login;
    login.browser(Browser::follows);
    for (const char* redirect : {"https://127.0.0.1/cb", "http://127.0.0.2/cb", "http://127.0.0.1:5000/cb#part",
                                 "http://user@127.0.0.1:5000/cb", "http://127.0.0.1:0/cb", "http://example.com/cb"}) {
        SCOPED_TRACE(redirect);
        auto input = input_for({"a"});
        input.redirect_uri = redirect;
        EXPECT_EQ(failure_of(login.login(input)), "redirect_uri must be a valid HTTP loopback callback address");
    }
    // The script writes browser.url on every run, so its absence after all the attempts proves
    // that the check comes before the launch.
    EXPECT_FALSE(fs::exists(login.dir.path() / "browser.url"));
    EXPECT_TRUE(login.exchanges().empty());
}

TEST(BrowserLogin, PortEightyRefusedToAnUnprivilegedUser) {
    std::ifstream start_file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int start = 0;
    start_file >> start;
    // Root is needed to switch to another user. If the file can't be read, start stays 0 and the
    // test is skipped too.
    if (::geteuid() != 0 || start <= 80)
        GTEST_SKIP() << "needs root and unprivileged ports starting above 80";
    // Dropping privileges can't be undone, so it happens in a child process. The failure text
    // travels back through `out`, and exit code 1 means that the drop itself failed.
    const auto child = ct::test::run_in_child([](int out) {
        if (!ct::test::drop_to(65534, 65534))
            return 1;
        ct::i18n::set_language("en");
        boost::asio::io_context io;
        auto input = input_for({"a"});
        // With no port in the URI the HTTP default of 80 applies, as the expected message shows.
        input.redirect_uri = "http://127.0.0.1/callback";
        LoginSettings settings;
        settings.desktop.bus_address = "";
        settings.desktop.systemd_run = "/nonexistent";
        const ToolCall call{"credential_oauth_login", std::nullopt, std::make_shared<McpHandler>(), nullptr};
        ct::test::write_all(out, failure_of(ct::test::run_on(io, run_browser_login(call, input, settings))));
        return 0;
    });
    EXPECT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.output, "Cannot listen on 127.0.0.1:80: Permission denied (os error 13)");
}

TEST(BrowserLogin, NoCallbackInTimeAndTheFixedPortIsFreeAgain) {
    ct::i18n::set_language("en");
    LoginBench login;
    const std::uint16_t port = free_port();
    login.browser(Browser::exits, "curl -s -o /dev/null --noproxy '*' --max-time 10 'http://127.0.0.1:" +
                                      std::to_string(port) + "/callback?state=wrong'\n");
    // The browser exits 0 here, which does not end the wait, so the test lasts this long. The time
    // named in the message is fixed text and does not follow this setting.
    login.settings.browser_wait = 1500ms;
    auto input = input_for({"a"});
    input.redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    EXPECT_EQ(failure_of(login.login(input)), "Timed out waiting for browser authorization (5 minutes)");
    EXPECT_TRUE(login.exchanges().empty());

    // The wrong-state callback left a closed connection behind; the port binds again at once.
    auto again = CallbackServer::start(login.bench.io.get_executor(), CallbackSetup{"127.0.0.1", port, "s", "/callback", {}});
    ASSERT_TRUE(again.ok()) << again.error().message;
    // The server runs on the bench's io_context, so it is shut down there while the bench still
    // exists.
    ct::test::run_on(login.bench.io, (*again)->shutdown());
}

TEST(BrowserLogin, LauncherEndingBadlyEndsTheWait) {
    ct::i18n::set_language("en");
    LoginBench login;
    login.browser(Browser::fails);
    // Exit status 1 ends the login with this error, unlike status 0, after which it goes on
    // waiting for a callback.
    EXPECT_EQ(failure_of(login.login(input_for({"a"}))), "browser launcher failed");
    EXPECT_TRUE(login.exchanges().empty());
}

TEST(BrowserLogin, LauncherStillRunningWhenTheCodeArrivesIsStopped) {
    ct::i18n::set_language("en");
    LoginBench login;
    login.browser(Browser::follows_then_lingers);
    const LoginOutcome outcome = login.login(input_for({"a"}));
    ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << failure_of(outcome);
    EXPECT_EQ(login.exchanges().size(), 1u);
    const pid_t pid = std::stoi(ct::test::read_text(login.dir.path() / "browser.pid"));
    // Signal 0 delivers nothing and only checks that the process exists. ESRCH also proves that it
    // was reaped, since a zombie would still be found.
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the launcher is still there";
}

}  // namespace
}  // namespace ct::mcp

#endif
