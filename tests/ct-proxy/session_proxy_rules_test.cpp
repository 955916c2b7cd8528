// The session proxy's rules without sockets: authentication, the CONNECT table, the gateway
// bindings and the checks of requests inside an intercepted tunnel.
#include "ct-proxy/session_proxy_rules.hpp"

#include <gtest/gtest.h>

#include "ct-base/base64.hpp"

namespace ct::session_proxy_rules_test {
namespace {

using namespace ct::proxy;

// Parentheses matter: with braces this would be the two characters 64 ('@') and 'a', not 64 times
// 'a'.
const std::string kToken(64, 'a');

// Encodes the credentials as given and adds no colon, so a case can leave it out on purpose.
std::string basic(std::string_view credentials) {
    return "Basic " + ct::base::base64_encode(
                          std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()));
}

// The Basic form carries the token as user name with an empty password, hence the trailing colon.
// Variants that a lenient base64 decoder would read as the same credentials must fail as well.
TEST(ProxyAuth, AcceptsOnlyTheExactTokenInBearerOrBasicForm) {
    const std::string token_colon = kToken + ":";
    std::string unpadded = basic(token_colon);
    while (unpadded.back() == '=')
        unpadded.pop_back();
    std::string non_canonical = basic(token_colon);  // the last character before the padding carries spare bits
    // The next step finds the last data character by the padding, so there must be some: 65 bytes
    // leave a group of two, which encodes with a single '='.
    ASSERT_EQ(non_canonical.back(), '=');
    {
        // The colon's low four bits, 1010, plus two spare zero bits give 101000, the letter 'o'.
        // Stepping to 'p' sets a spare bit only, so the decoded bytes would be the same and just
        // the spelling differs.
        auto at = non_canonical.find_first_of('=') - 1;
        non_canonical[at] = non_canonical[at] == 'A' ? 'B' : static_cast<char>(non_canonical[at] + 1);
    }
    struct Case {
        std::vector<std::string> values;
        bool pass;
    };
    // Each refused row departs from an accepted form in scheme case, length, content, colon,
    // password or padding. The last two rows show that the first header value decides: a right
    // token after a wrong one does not help, and a wrong one after a right one does no harm.
    const std::vector<Case> cases = {
        {{}, false},
        {{"Bearer " + std::string(64, 'b')}, false},
        {{"bearer " + kToken}, false},
        {{"Bearer " + kToken + "x"}, false},
        {{"Bearer " + kToken + "\x7f"}, false},
        {{"Bearer " + kToken + "\x80"}, false},
        {{"Bearer " + kToken.substr(1)}, false},
        {{"Bearer "}, false},
        {{"Bearer " + kToken}, true},
        {{basic(token_colon)}, true},
        {{basic(kToken)}, false},
        {{basic(kToken + ":pw")}, false},
        {{unpadded}, false},
        {{non_canonical}, false},
        {{"Basic"}, false},
        {{"Bearer wrong", "Bearer " + kToken}, false},
        {{"Bearer " + kToken, "Bearer wrong"}, true},
    };
    for (const auto& c : cases) {
        // The views point into c.values, which outlives the call.
        std::vector<std::string_view> views(c.values.begin(), c.values.end());
        EXPECT_EQ(check_proxy_auth(views, kToken), c.pass) << (c.values.empty() ? "<none>" : c.values.front());
    }
}

// Rows that break several rules pin the order of the checks: login first, then method, then target
// syntax, then host and port. An unauthenticated "GET /" must therefore get kProxyAuthRequired,
// not kUseConnect.
TEST(ConnectTable, DecidesEveryRowInOrder) {
    const std::set<std::string, std::less<>> intercepted = {"api.example.test"};
    struct Case {
        bool auth;
        std::string method;
        std::string target;
        ConnectAction action;
        // Left empty in accepted rows, so the checks below also prove that no refusal text comes
        // with an accepted tunnel.
        TextResponse refusal;
        std::string host;
    };
    // A target without a host, or with a port that is not a number, is invalid; one that can be
    // read but has a missing, empty or different port, an IP address, localhost or a trailing dot
    // gets kConnectNeedsHttpsHost. The method is case-sensitive, while the host is lowered before
    // the lookup. A full https URL is accepted too, and its path plays no part.
    const std::vector<Case> cases = {
        {false, "CONNECT", "api.example.test:443", ConnectAction::refuse, kProxyAuthRequired, ""},
        {false, "GET", "/", ConnectAction::refuse, kProxyAuthRequired, ""},
        {true, "GET", "http://api.example.test/", ConnectAction::refuse, kUseConnect, ""},
        {true, "connect", "api.example.test:443", ConnectAction::refuse, kUseConnect, ""},
        {true, "CONNECT", "/", ConnectAction::refuse, kInvalidConnectTarget, ""},
        {true, "CONNECT", "*", ConnectAction::refuse, kInvalidConnectTarget, ""},
        {true, "CONNECT", ":443", ConnectAction::refuse, kInvalidConnectTarget, ""},
        {true, "CONNECT", "api.example.test:x", ConnectAction::refuse, kInvalidConnectTarget, ""},
        {true, "CONNECT", "api.example.test", ConnectAction::refuse, kConnectNeedsHttpsHost, ""},
        {true, "CONNECT", "api.example.test:8443", ConnectAction::refuse, kConnectNeedsHttpsHost, ""},
        {true, "CONNECT", "api.example.test:", ConnectAction::refuse, kConnectNeedsHttpsHost, ""},
        {true, "CONNECT", "127.0.0.1:443", ConnectAction::refuse, kConnectNeedsHttpsHost, ""},
        {true, "CONNECT", "[::1]:443", ConnectAction::refuse, kConnectNeedsHttpsHost, ""},
        {true, "CONNECT", "localhost:443", ConnectAction::refuse, kConnectNeedsHttpsHost, ""},
        {true, "CONNECT", "a.example.:443", ConnectAction::refuse, kConnectNeedsHttpsHost, ""},
        {true, "CONNECT", "api.example.test:443", ConnectAction::intercept, {}, "api.example.test"},
        {true, "CONNECT", "API.Example.Test:443", ConnectAction::intercept, {}, "api.example.test"},
        {true, "CONNECT", "https://api.example.test:443/x", ConnectAction::intercept, {}, "api.example.test"},
        {true, "CONNECT", "other.example.test:443", ConnectAction::pass_through, {}, "other.example.test"},
    };
    for (const auto& c : cases) {
        const auto d = decide_connect(c.auth, c.method, c.target, intercepted);
        EXPECT_EQ(d.action, c.action) << c.method << " " << c.target;
        EXPECT_EQ(d.refusal.status, c.refusal.status) << c.target;
        EXPECT_EQ(d.refusal.body, c.refusal.body) << c.target;
        // Refused rows expect an empty host, even where the target named a valid one.
        EXPECT_EQ(d.host, c.host) << c.target;
    }
}

// Tests both edges: 0 hosts fail, 100 pass, 101 fail.
TEST(ConnectTable, InterceptedHostSetHoldsOneToAHundredValidHosts) {
    std::set<std::string, std::less<>> hosts;
    EXPECT_FALSE(valid_intercepted_hosts(hosts));
    // Runs from h0 to h99, so h100 below is a new name and the 101st entry; a repeated name would
    // leave the set at 100.
    for (int i = 0; i < 100; ++i)
        hosts.insert(std::string("h").append(std::to_string(i)).append(".example.test"));
    EXPECT_TRUE(valid_intercepted_hosts(hosts));
    hosts.insert("h100.example.test");
    EXPECT_FALSE(valid_intercepted_hosts(hosts));
    EXPECT_FALSE(valid_intercepted_hosts({"a.example."}));
    // Upper case is valid in the set, although decide_connect lowers the host of a target before
    // looking it up.
    EXPECT_TRUE(valid_intercepted_hosts({"A.example.test"}));
}

// The defaults make a valid binding once host and base are valid, so a case changes just the part
// it tests.
ProxyBinding binding(std::string host, std::string base, std::string token = "ct_abc") {
    return ProxyBinding{"api_key", "svc", std::move(host), std::move(base), ct::base::SecretString(token)};
}

// Most bad bindings share one message, so each case keeps the rest of its binding valid; otherwise
// another rule could cause the refusal and hide a broken check.
TEST(ProxyBindings, ValidatesEveryBindingAndKeysThemByHost) {
    constexpr std::string_view kBadRoute = "Proxy bindings must use a unique host and a loopback helper route";
    const std::string kBase = "http://127.0.0.1:9/";
    struct Case {
        std::vector<ProxyBinding> bindings;
        std::string error;  // empty: passes
    };
    std::vector<Case> cases;
    // Cases are assembled with push_back and moves because a braced list would copy each
    // ProxyBinding.
    auto add = [&cases](std::vector<ProxyBinding> b, std::string_view error) {
        cases.push_back(Case{std::move(b), std::string(error)});
    };
    {
        // The ports differ on purpose: the same host twice is refused even when the routes are not
        // the same.
        std::vector<ProxyBinding> two;
        two.push_back(binding("api.example.test", kBase));
        two.push_back(binding("api.example.test", "http://127.0.0.1:10/"));
        add(std::move(two), kBadRoute);
    }
    {
        std::vector<ProxyBinding> v;
        v.push_back(binding("api.example.test", "http://localhost:9/"));
        add(std::move(v), kBadRoute);
    }
    for (const char* base : {"https://127.0.0.1:9/", "http://127.0.0.1/", "http://127.0.0.1:80/",
                             "http://127.0.0.1:9/gw/", "http://127.0.0.1:9/?q", "http://127.0.0.1:9/#f",
                             "http://u@127.0.0.1:9/", "http://[::1]:9/"}) {
        std::vector<ProxyBinding> v;
        v.push_back(binding("api.example.test", base));
        add(std::move(v), kBadRoute);
    }
    // Too short for the "ct_" prefix, one character too long (3 + 98 = 101), and a wrong prefix.
    // The longest accepted token, 3 + 97 = 100 characters, is among the passing cases below.
    for (const std::string& token : {std::string("ct"), "ct_" + std::string(98, 'x'), std::string("xx_abc")}) {
        std::vector<ProxyBinding> v;
        v.push_back(binding("api.example.test", kBase, token));
        add(std::move(v), kBadRoute);
    }
    {
        std::vector<ProxyBinding> v;
        v.push_back(binding("localhost", kBase));
        add(std::move(v), kBadRoute);
    }
    {
        std::vector<ProxyBinding> v;
        // The unclosed bracket makes the address unreadable as a URL, which has its own message,
        // apart from that for a readable but forbidden route.
        v.push_back(binding("api.example.test", "http://["));
        add(std::move(v), "Invalid helper gateway address");
    }
    add({}, "At least one explicit proxy binding is required");
    // The final slash is optional: both spellings pass.
    for (const char* base : {"http://127.0.0.1:9/", "http://127.0.0.1:9"}) {
        std::vector<ProxyBinding> v;
        v.push_back(binding("api.example.test", base, "ct_" + std::string(97, 'x')));
        add(std::move(v), "");
    }
    {
        std::vector<ProxyBinding> v;
        v.push_back(binding("API.example.test", kBase));
        v.push_back(binding("other.example.test", kBase));
        add(std::move(v), "");
    }
    for (auto& c : cases) {
        // Copied before the bindings are moved away, since the failure messages below still need
        // it. The empty case has no front element to read.
        const std::string first = c.bindings.empty() ? "<none>" : c.bindings.front().base;
        auto map = validate_proxy_bindings(std::move(c.bindings));
        if (c.error.empty()) {
            EXPECT_TRUE(map.ok()) << first;
        } else {
            // Stops the test here, because error() is meaningful only on a failed result.
            ASSERT_FALSE(map.ok()) << first;
            EXPECT_EQ(map.error().message, c.error) << first;
        }
    }
}

// The map keeps the host as written, "API.example.test", while decide_connect looks up
// "api.example.test". The two never meet, so even a target spelled exactly like the binding passes
// through without interception.
TEST(ProxyBindings, AnUpperCaseBindingHostIsNeverMatchedByAConnect) {
    std::vector<ProxyBinding> v;
    v.push_back(binding("API.example.test", "http://127.0.0.1:9/"));
    auto map = validate_proxy_bindings(std::move(v));
    ASSERT_TRUE(map.ok());
    // Takes the intercepted hosts from the map's own keys, so the test covers the spelling that
    // validation leaves in place.
    std::set<std::string, std::less<>> hosts;
    for (const auto& [host, b] : *map)
        hosts.insert(host);
    for (const char* target : {"API.example.test:443", "api.example.test:443"})
        EXPECT_EQ(decide_connect(true, "CONNECT", target, hosts).action, ConnectAction::pass_through) << target;
}

// Both checks compare with the tunnel's host exactly, including case, and allow no port but 443.
TEST(TunnelForward, RequestTargetAndHostFieldChecks) {
    const std::string h = "api.example.test";
    struct PathCase {
        std::string target;
        std::optional<std::string> path;
    };
    const std::vector<PathCase> paths = {
        {"/items?limit=5", "/items?limit=5"},
        {"https://api.example.test:443/items", "/items"},
        {"https://api.example.test/items?x=1", "/items?x=1"},
        {"https://api.example.test", "/"},
        {"https://api.example.test?x", "/?x"},
        {"https://other.example.test/items", std::nullopt},
        {"https://api.example.test:8443/items", std::nullopt},
        {"https://API.example.test/items", std::nullopt},
        {"api.example.test:443", std::nullopt},
        {"*", "*"},
    };
    for (const auto& c : paths)
        EXPECT_EQ(tunnel_request_path(c.target, h), c.path) << c.target;

    struct HostCase {
        // nullopt stands for a request without a Host field, which must fail.
        std::optional<std::string> field;
        bool pass;
    };
    // ":4430" would slip past a check that only compares the beginning with ":443", and "x" before
    // the host past one that only compares the end. A colon with no port is refused too.
    const std::vector<HostCase> hosts = {
        {h, true},        {h + ":443", true},          {h + ":8443", false}, {"API.example.test", false},
        {std::nullopt, false}, {h + ":", false},       {h + ":4430", false}, {"x" + h, false},
    };
    for (const auto& c : hosts) {
        std::optional<std::string_view> field;
        if (c.field)
            field = *c.field;
        EXPECT_EQ(tunnel_host_matches(field, h), c.pass) << c.field.value_or("<none>");
    }
}

// Names are matched whole and without regard to case: "Cookie" is removed, "cookies" is kept, and
// so is "x-api-keys" beside "x-api-key".
TEST(TunnelForward, FieldListsAndGatewayTarget) {
    for (const char* name : {"Host", "AUTHORIZATION", "x-api-key", "Api-Key", "x-goog-api-key", "Cookie",
                             "proxy-authorization", "Connection", "transfer-encoding", "Content-Length"})
        EXPECT_TRUE(is_removed_request_field(name)) << name;
    for (const char* name : {"accept", "x-corsanth-approval-id", "content-type", "cookies", "x-api-keys"})
        EXPECT_FALSE(is_removed_request_field(name)) << name;
    for (const char* name : {"Transfer-Encoding", "connection", "Keep-Alive", "proxy-connection", "trailer",
                             "upgrade", "TE"})
        EXPECT_TRUE(is_framing_response_field(name)) << name;
    // content-length is treated differently by direction: removed from requests, but not counted
    // as a framing field in responses.
    for (const char* name : {"content-length", "x-corsanth-approval-id", "content-type"})
        EXPECT_FALSE(is_framing_response_field(name)) << name;
    EXPECT_TRUE(valid_gateway_path("/items?limit=5"));
    // "*" is what tunnel_request_path may hand on, so it has to be stopped here. An empty path and
    // one with a fragment are refused as well.
    EXPECT_FALSE(valid_gateway_path("*"));
    EXPECT_FALSE(valid_gateway_path(""));
    EXPECT_FALSE(valid_gateway_path("/a#b"));
    // The host becomes the first path segment, which is how one gateway address can serve several
    // hosts.
    EXPECT_EQ(gateway_target("api.example.test", "/items?limit=5"), "/api.example.test/items?limit=5");
}

}  // namespace
}  // namespace ct::session_proxy_rules_test
