#include "ct-relay-client/link/relay_session.hpp"

#include <gtest/gtest.h>

#include <strings.h>

#include <functional>
#include <future>
#include <limits>
#include <tuple>
#include <string>
#include <vector>

#include "ct-relay-client/transport/ws_session.hpp"
#include "session_fixture.hpp"

namespace ct::relay_client {
namespace {

using namespace std::chrono_literals;
using ct::test::StandInHelper;
using ct::test::TestRelay;
using test::SessionFixture;
using test::SessionProbe;
using test::kSessionStart;
using test::RelayDeviceKey;

// Joins the text without escaping, so the challenge must not contain quotes or backslashes.
std::string challenge_body(const std::string& challenge, std::int64_t exp) {
    return R"({"challenge":")" + challenge + R"(","exp":)" + std::to_string(exp) + "}";
}

// The byte's value does not matter, only the count: 32 bytes make 43 characters, and the challenge
// rows use 31 and 33 to miss the required length by one on either side.
std::string base64url_of(std::size_t n) {
    return ct::base::base64url_encode(std::vector<std::uint8_t>(n, 0x5a));
}

TEST(RelaySession, AuthenticationTable) {
    struct Case {
        std::string name;
        // Runs on a new fixture before the session starts.
        std::function<void(SessionFixture&)> setup;
        std::string outcome;
        // True where the session must fail before it sends the relay anything. False means not
        // checked, not that requests are expected.
        bool relay_untouched = false;
        // Left empty where the lifetime is not checked, as in the rows that fail.
        std::optional<std::chrono::seconds> lifetime;
    };
    // `dk_pub` goes in as raw JSON so that rows can add or spoil members, while the device and
    // account are put in quotes here. Both lambdas copy the strings, because the hook is called
    // after the setup has returned.
    const auto identity_with = [](std::string dk_pub, std::string device, std::string account) {
        return [=](SessionFixture& f) {
            f.on_identity = [=](const SessionFixture::Request&) {
                return StandInHelper::result(R"({"dk_pub":)" + dk_pub + R"(,"device_id":")" + device +
                                             R"(","account_id":")" + account + R"("})");
            };
        };
    };
    // The body is built during setup, so it is fixed before the session asks for a challenge.
    const auto scripted_challenge = [](std::function<std::string(SessionFixture&)> body) {
        return [=](SessionFixture& f) {
            f.relay.script("POST /v1/auth/challenge", TestRelay::Script{.body = body(f)});
        };
    };
    // The signature is placed in the reply as it stands, so the helper's answer is valid JSON and
    // only the field's content is wrong.
    const auto signature = [](std::string sig) {
        return [=](SessionFixture& f) {
            f.on_sign = [=](const SessionFixture::Request&) {
                return StandInHelper::result(R"({"sig_b64":")" + sig + R"("})");
            };
        };
    };
    // The session keeps 60 s in reserve. A token of 60 s leaves nothing and is refused, 61 s
    // leaves 1 s, and 48 h is cut to 86,400 s.
    const auto token_lifetime = [](std::chrono::seconds life) {
        return [=](SessionFixture& f) { f.relay.set_token_lifetime(life); };
    };
    // Shared, so the row's closures keep the key alive until the hook signs with it.
    auto other_key = std::make_shared<RelayDeviceKey>();
    const std::string x = ct::base::base64url_encode(other_key->key.x());
    const std::string y = ct::base::base64url_encode(other_key->key.y());
    // Need not match x and y: the mere presence of `d` is refused, as the row with a null `d`
    // shows.
    const std::string d = ct::base::base64url_encode(std::vector<std::uint8_t>(32, 1));

    // The rows follow the order of the sign-in steps. Identity rows fail before the relay is
    // contacted, and the device is compared exactly: "Device-1" is not "device-1". Challenge rows
    // accept exactly 32 unpadded bytes that expire later than now.
    const std::vector<Case> cases = {
        {"the helper's identity as it is", [](SessionFixture&) {}, "ok", false, 3540s},
        {"dk_pub with d", identity_with(R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"(","d":")" + d + R"("})",
                                        "device-1", "account-1"),
         "identity_key_unavailable", true},
        {"dk_pub with a null d", identity_with(R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"(","d":null})",
                                               "device-1", "account-1"),
         "identity_key_unavailable", true},
        {"kty RSA", identity_with(R"({"kty":"RSA","crv":"P-256","x":")" + x + R"(","y":")" + y + R"("})", "device-1", "account-1"),
         "identity_key_unavailable", true},
        {"crv P-384", identity_with(R"({"kty":"EC","crv":"P-384","x":")" + x + R"(","y":")" + y + R"("})", "device-1", "account-1"),
         "identity_key_unavailable", true},
        {"x of 31 bytes", identity_with(R"({"kty":"EC","crv":"P-256","x":")" + base64url_of(31) + R"(","y":")" + y + R"("})",
                                        "device-1", "account-1"),
         "identity_key_unavailable", true},
        {"y padded", identity_with(R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"(="})", "device-1", "account-1"),
         "identity_key_unavailable", true},
        {"another account", identity_with(R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"("})", "device-1", "account-2"),
         "identity_key_unavailable", true},
        {"another device", identity_with(R"({"kty":"EC","crv":"P-256","x":")" + x + R"(","y":")" + y + R"("})", "Device-1", "account-1"),
         "identity_key_unavailable", true},
        {"identity refused", [](SessionFixture& f) {
             f.on_identity = [](const SessionFixture::Request&) {
                 // The helper's own error code is not passed on; a refusal and a closed connection
                 // both end as `identity_key_unavailable`.
                 return StandInHelper::reply(R"({"ok":false,"error":{"code":"remote_unavailable","message":"no"}})");
             };
         },
         "identity_key_unavailable", true},
        {"identity connection closed", [](SessionFixture& f) {
             f.on_identity = [](const SessionFixture::Request&) { return StandInHelper::close(); };
         },
         "identity_key_unavailable", true},
        {"challenge exp now", scripted_challenge([](SessionFixture&) { return challenge_body(base64url_of(32), kSessionStart); }),
         "relay_protocol_error"},
        {"challenge of 31 bytes",
         scripted_challenge([](SessionFixture&) { return challenge_body(base64url_of(31), kSessionStart + 300); }),
         "relay_protocol_error"},
        {"challenge of 33 bytes",
         scripted_challenge([](SessionFixture&) { return challenge_body(base64url_of(33), kSessionStart + 300); }),
         "relay_protocol_error"},
        {"challenge padded",
         scripted_challenge([](SessionFixture&) { return challenge_body(base64url_of(32) + "=", kSessionStart + 300); }),
         "relay_protocol_error"},
        {"challenge answered 503", [](SessionFixture& f) {
             // The relay's status decides the code here, just as in later steps.
             f.relay.script("POST /v1/auth/challenge", TestRelay::Script{.status = 503, .retry_after = "7"});
         },
         "relay_http_503"},
        {"sig_b64 empty", signature(""), "helper_protocol_error"},
        {"sig_b64 not base64url", signature("ab+/"), "helper_protocol_error"},
        {"sig_b64 padded", signature("abc="), "helper_protocol_error"},
        {"signing refused", [](SessionFixture& f) {
             // No signature at all counts as an unavailable key, while a signature that cannot be
             // used is a `helper_protocol_error`.
             f.on_sign = [](const SessionFixture::Request&) { return StandInHelper::close(); };
         },
         "identity_key_unavailable"},
        {"signed by another key", [other_key](SessionFixture& f) {
             f.on_sign = [other_key](const SessionFixture::Request& request) {
                 // Signs the payload the session really sent. The signature is well formed and
                 // passes the local checks, so the refusal comes from the relay as a 401.
                 const auto payload = nlohmann::json::parse(request.params).at("payload_b64").get<std::string>();
                 return StandInHelper::result(R"({"sig_b64":")" + other_key->sign(payload) + R"("})");
             };
         },
         "relay_http_401"},
        {"verify exp now + 60", token_lifetime(60s), "relay_protocol_error"},
        {"verify exp now + 61", token_lifetime(61s), "ok", false, 1s},
        {"verify exp two days ahead", token_lifetime(48h), "ok", false, 86'400s},
        {"token with a control byte", [](SessionFixture& f) {
             // The raw string keeps the escape as text, so the body is valid JSON and the control
             // byte appears only once it is parsed.
             f.relay.script("POST /v1/auth/verify",
                            TestRelay::Script{.body = R"({"session_token":"to\u0001ken","exp":)" +
                                                      std::to_string(kSessionStart + 3600) + "}"});
         },
         "relay_protocol_error"},
        {"empty token", [](SessionFixture& f) {
             f.relay.script("POST /v1/auth/verify",
                            TestRelay::Script{.body = R"({"session_token":"","exp":)" + std::to_string(kSessionStart + 3600) + "}"});
         },
         "relay_protocol_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay and helper for each row, so the list of requests starts empty and no script
        // carries over.
        SessionFixture f;
        c.setup(f);
        SessionProbe probe;
        // The probe stands in for the spool drain and notes the lifetime it is given.
        const auto run = f.run(probe.drain());
        EXPECT_EQ(run.outcome, c.outcome);
        if (c.relay_untouched) {
            EXPECT_TRUE(f.relay.requests().empty());
        }
        if (c.lifetime) {
            // The probe's value is an optional, so a drain that was never started fails here
            // instead of passing as zero.
            EXPECT_EQ(probe.lifetime, std::optional<std::chrono::steady_clock::duration>(*c.lifetime));
        }
        // Only an open presence socket counts as connected.
        EXPECT_EQ(run.connected, c.outcome == "ok");
        // After a good run the status still says connected, because the session runs alone here.
        // With the whole transport it reads false once the link has ended.
        EXPECT_EQ(f.context->status->snapshot().connected, c.outcome == "ok");
    }
}

TEST(RelaySession, RequestsGoOutAsTheRelayExpectsThem) {
    SessionFixture f;
    SessionProbe probe;
    ASSERT_EQ(f.run(probe.drain()).outcome, "ok");
    const auto requests = f.relay.requests();
    ASSERT_GE(requests.size(), 3u);
    // Header names are compared without regard to case and the first match wins. An absent header
    // gives no value, which the checks below use to show that none was sent.
    const auto header = [](const TestRelay::Recorded& r, std::string_view name) -> std::optional<std::string> {
        for (const auto& [k, v] : r.headers)
            if (::strcasecmp(k.c_str(), std::string(name).c_str()) == 0)
                return v;
        return std::nullopt;
    };
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /v1/auth/challenge");
    EXPECT_EQ(requests[0].body, R"({"device_id":"device-1"})");
    // No token exists before verification, so neither sign-in request may carry one.
    EXPECT_FALSE(header(requests[0], "Authorization"));
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /v1/auth/verify");
    EXPECT_FALSE(header(requests[1], "Authorization"));
    // Keeps the members in the order they were sent. Plain `json` sorts its keys, which would
    // produce the expected list for any order.
    const auto verify = nlohmann::ordered_json::parse(requests[1].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : verify.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"challenge", "device_id", "sig"}));
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "GET /v1/presence");
    const auto authorization = header(requests[2], "Authorization");
    ASSERT_TRUE(authorization);
    // Only the scheme is compared, as the relay makes up the token during the run.
    EXPECT_TRUE(authorization->starts_with("Device "));
    EXPECT_EQ(header(requests[2], "Sec-WebSocket-Protocol"), std::optional<std::string>("ct-relay-v1"));
    const auto events = f.events();
    // Guards the range of five below, which would otherwise reach past the end.
    ASSERT_GE(events.size(), 5u);
    // Helper and relay events share one list, so this fixes the order across both: the identity is
    // checked before the relay hears anything, and the signature is requested only after the
    // challenge.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
              (std::vector<std::string>{"helper remote.relay.identity", "relay POST /v1/auth/challenge",
                                        "helper remote.sign_identity", "relay POST /v1/auth/verify",
                                        "relay GET /v1/presence"}));
}

// The scheme changes from https to wss and from http to ws; host, port, IPv6 brackets and base
// path stay as they are.
TEST(RelaySession, PresenceUrlTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://relay.test/base/", "wss://relay.test/base/v1/presence"},
        {"https://relay.test/", "wss://relay.test/v1/presence"},
        {"https://relay.test:8443/", "wss://relay.test:8443/v1/presence"},
        {"http://127.0.0.1:8787/", "ws://127.0.0.1:8787/v1/presence"},
        {"http://127.0.0.1/a/b/", "ws://127.0.0.1/a/b/v1/presence"},
        {"http://[::1]:9/", "ws://[::1]:9/v1/presence"},
    };
    for (const auto& [base, expected] : cases) {
        const auto url = presence_url(base);
        ASSERT_TRUE(url.ok()) << base;
        EXPECT_EQ(*url, expected);
    }
    EXPECT_EQ(presence_url("not a url").error(), RelayClientErrorCode::invalid_relay_configuration);
    // Parses as a URL, but its scheme has no WebSocket counterpart.
    EXPECT_EQ(presence_url("mailto:x/").error(), RelayClientErrorCode::invalid_relay_configuration);
}

TEST(RelaySession, TheUpgradeOutcomes) {
    {
        SessionFixture f;
        // A refused upgrade is treated like any HTTP answer: 429 gives the code and `Retry-After`
        // the wait. The 503 below sends no such header, so its wait is 0 s.
        f.relay.script_presence(TestRelay::PresenceScript{.refuse_status = 429, .retry_after = "30"});
        const auto run = f.run();
        EXPECT_EQ(run.outcome, "relay_http_429");
        EXPECT_EQ(run.wait, 30s);
        EXPECT_FALSE(run.connected);
    }
    {
        SessionFixture f;
        f.relay.script_presence(TestRelay::PresenceScript{.refuse_status = 503});
        const auto run = f.run();
        EXPECT_EQ(run.outcome, "relay_http_503");
        EXPECT_EQ(run.wait, 0s);
    }
    for (const bool silent : {true, false}) {
        // A relay that takes the connection but never answers the upgrade, or drops it.
        SessionFixture f;
        // Shortens the limit for the upgrade, so the silent relay costs 300 ms.
        f.context->settings.presence_connect = 300ms;
        // Exactly one of the two flags is set in each pass. No HTTP status arrives either way,
        // hence `relay_unreachable` and not a `relay_http_` code.
        f.relay.script("GET /v1/presence", TestRelay::Script{.silence = silent, .close = !silent});
        EXPECT_EQ(f.run().outcome, "relay_unreachable");
        EXPECT_FALSE(f.context->status->snapshot().connected);
    }
    {
        // The token of another session (here: none the relay knows) is refused at the upgrade.
        SessionFixture f;
        // Verification succeeds because its answer is scripted, so the run gets as far as the
        // upgrade before the relay meets a token it did not issue.
        f.relay.script("POST /v1/auth/verify",
                       TestRelay::Script{.body = R"({"session_token":"unknown","exp":)" + std::to_string(kSessionStart + 3600) + "}"});
        EXPECT_EQ(f.run().outcome, "relay_http_401");
    }
    for (const std::string answered : {"", "ct-relay-v2", "CT-RELAY-V1"}) {
        SCOPED_TRACE(answered);
        SessionFixture f;
        f.relay.script_presence(TestRelay::PresenceScript{.subprotocol = answered});
        const auto run = f.run();
        // The upgrade itself went through, yet the session must not count as connected until the
        // subprotocol matches. The comparison is exact, so a difference in case is enough to
        // refuse it.
        EXPECT_EQ(run.outcome, "relay_protocol_error");
        EXPECT_FALSE(run.connected);
        EXPECT_FALSE(f.context->status->snapshot().connected);
    }
}

TEST(RelaySession, OverTlsThePresenceSocketIsWssWithTheRelaysName) {
    const auto& ca = ct::test::shared_test_ca();
    SessionFixture f(ca.issue_leaf({"relay.test"}), "relay.test");
    ct::async::ShutdownFlag shutdown;
    // The session lasts until shutdown, so it runs on a second thread while this one waits for the
    // connection and then ends it.
    auto run = std::async(std::launch::async, [&] { return f.run(no_spool_drain, shutdown.observer()); });
    ASSERT_TRUE(test::settles([&] { return f.context->status->snapshot().connected; }));
    shutdown.set();
    EXPECT_EQ(run.get().outcome, "ok");
    // The relay notes the end of the socket in its own time, which may be after the session has
    // returned.
    ASSERT_TRUE(test::settles([&] {
        const auto seen = f.relay.presence();
        return seen.size() == 1 && seen[0].ended;
    }));
    EXPECT_EQ(f.relay.presence()[0].close_code, std::optional<int>(0));
    const auto requests = f.relay.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[2].target, "/v1/presence");
    // The header names the relay alone, without a port or the loopback address the connection
    // really goes to.
    EXPECT_EQ(requests[2].headers[0], (std::pair<std::string, std::string>{"Host", "relay.test"}));
}

TEST(RelaySession, APresenceSocketOverTlsTrustsOnlyALeafForTheRelaysName) {
    const auto& ca = ct::test::shared_test_ca();
    TestRelay relay(ca.issue_leaf({"relay.test"}));
    // Turns the three possible results into text: an error's code, an upgrade refused with a
    // status, or an open socket. "refused 401" therefore proves that TLS succeeded, since the
    // status can only be read after the handshake.
    const auto connect = [](const std::string& url, RelayHttpSettings settings) {
        WsConnectRequest request{url, ct::base::SecretString("Device none"), 2s};
        auto connected = ct::async::detail::run_on_own_runtime(ws_connect(std::move(request), settings));
        if (!connected.ok())
            return test::outcome(connected);
        const auto* refused = std::get_if<WsUpgradeRefused>(&*connected);
        return refused ? "refused " + std::to_string(refused->status) : std::string("open");
    };
    RelayHttpSettings trusted;
    trusted.trust_anchors_pem = ca.certificate_pem();
    // Both names lead to the same relay and the same leaf, so the name in the URL is all that
    // separates success from failure.
    trusted.connect_to = {{"relay.test", 443, relay.port()}, {"other.test", 443, relay.port()}};
    // The name checks out, so the relay itself answers (the token is none of its sessions').
    EXPECT_EQ(connect("wss://relay.test/v1/presence", trusted), "refused 401");
    EXPECT_EQ(connect("wss://other.test/v1/presence", trusted), "relay_unreachable");
    RelayHttpSettings builtin;
    // Keeps the routing, so the missing test anchor is the only reason left for the failure.
    builtin.connect_to = trusted.connect_to;
    EXPECT_EQ(connect("wss://relay.test/v1/presence", builtin), "relay_unreachable");
    // Only the first connection got past the handshake and sent a request.
    EXPECT_EQ(relay.requests().size(), 1u);
}

// The lifetime is `exp - now - 60`, held between 0 and 86,400 s. An `exp` 3,600 s ahead gives
// 3,540 s; two days ahead would give 172,740 s and is cut to the limit; five seconds ago gives 0
// s.
TEST(SessionLifetime, Table) {
    // The last two rows take `exp` to the ends of its range. The smallest value minus a positive
    // `now` does not fit 64 bits, so the limits have to hold without relying on a plain
    // subtraction.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> cases = {
        {kSessionStart + 60, kSessionStart, 0},
        {kSessionStart + 61, kSessionStart, 1},
        {kSessionStart + 3600, kSessionStart, 3540},
        {kSessionStart + 2 * 86'400, kSessionStart, 86'400},
        {kSessionStart - 5, kSessionStart, 0},
        {90, 0, 30},  // a clock before 1970 counts as 0
        {std::numeric_limits<std::int64_t>::max(), 0, 86'400},
        {std::numeric_limits<std::int64_t>::min(), kSessionStart, 0},
    };
    for (const auto& [exp, now, expected] : cases)
        EXPECT_EQ(session_lifetime(exp, now), std::chrono::seconds(expected)) << exp << " " << now;
}

}  // namespace
}  // namespace ct::relay_client
