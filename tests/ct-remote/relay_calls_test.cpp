// The helper's relay calls over the real relay control road: the queue, the pipe's poll, sign
// and complete, and a scripted relay client behind them. Relay URLs and pairing URIs are read
// without any job.
#include "ct-remote/state/relay_calls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-records/auth.hpp"
#include "ct-records/device_keys.hpp"
#include "ct-records/pairing.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/relay_bodies.hpp"
#include "ct-remote/pairing/pairing.hpp"
#include "ct-remote/pairing/relay.hpp"
#include "relay_fixture.hpp"
#include "store_fixture.hpp"
#include "support/real_remote_runtime.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::records::RelayControlOp;
using ct::test::relay_code;
using store::testing::compact;

class RelayCallsRoad : public ct::test::RelayRoadTest {
  protected:
    RelayLink link(std::string_view text = "https://relay.example") { return validate_relay_url(text, queue).value(); }
    std::shared_ptr<ct::platform::DeviceKey> key = ct::test::real_runtime_identity_key();
    ct::records::DeviceRecord device = ct::test::relay_device(*key, "dev-1");
};

using RelayCalls = RelayCallsRoad;

TEST_F(RelayCalls, OnlyAnHttpsOriginOn443OrPlainHttpToALoopbackAddressIsARelay) {
    struct Case {
        const char* text;
        const char* expected;  // the link's text, or the code
    };
    const std::vector<Case> cases = {
        {"https://relay.example/", "https://relay.example/"},
        {"https://relay.example", "https://relay.example/"},
        {"https://relay.example:443/", "https://relay.example/"},
        {"HTTPS://Relay.EXAMPLE/", "https://relay.example/"},
        {"https://relay.example:8443/", "invalid_relay_url"},
        {"https://relay.example/v1", "invalid_relay_url"},
        {"https://relay.example/v1/", "invalid_relay_url"},
        {"https://relay.example//", "invalid_relay_url"},
        {"http://127.0.0.1:8787/", "http://127.0.0.1:8787/"},
        {"http://127.0.0.1/", "http://127.0.0.1/"},
        {"http://127.200.3.4:1/", "http://127.200.3.4:1/"},
        {"http://[::1]:8787/", "http://[::1]:8787/"},
        {"http://[::1]", "http://[::1]/"},
        {"https://127.0.0.1/", "https://127.0.0.1/"},
        {"http://localhost:8787/", "invalid_relay_url"},
        {"http://10.0.0.1/", "invalid_relay_url"},
        {"http://128.0.0.1/", "invalid_relay_url"},
        {"http://[::2]/", "invalid_relay_url"},
        {"http://[::ffff:127.0.0.1]/", "invalid_relay_url"},
        {"http://relay.example/", "invalid_relay_url"},
        {"https://user@relay.example/", "invalid_relay_url"},
        {"https://user:pw@relay.example/", "invalid_relay_url"},
        {"https://:pw@relay.example/", "invalid_relay_url"},
        {"https://relay.example/?a=1", "invalid_relay_url"},
        {"https://relay.example/?", "invalid_relay_url"},
        {"https://relay.example/#top", "invalid_relay_url"},
        {"https://relay.example/#", "invalid_relay_url"},
        {"wss://relay.example/", "invalid_relay_url"},
        {"relay.example", "invalid_relay_url"},
        {"", "invalid_relay_url"},
    };
    for (const Case& c : cases) {
        auto link = validate_relay_url(c.text, queue);
        EXPECT_EQ(link ? link->url_text() : relay_code(link), c.expected) << c.text;
    }
}

TEST_F(RelayCalls, AnAuthenticationCarriesTheRecordAndItsSignerAndKeepsTheAccountForTheLinkAlone) {
    relay.answer(RelayControlOp::authenticate, {R"({"kind":"authenticated","value":{"account_id":"acct-9"}})"});
    const RelayLink first = link();
    EXPECT_EQ(relay_code(run(relay_account_id(first, "dev-1"))), "invalid_remote_response");

    EXPECT_EQ(run(relay_call(first, device, key)).value(), "dev-1");
    const auto jobs = relay.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].relay_url, "https://relay.example/");
    EXPECT_FALSE(jobs[0].device_id.has_value());
    ASSERT_EQ(jobs[0].command.op(), RelayControlOp::authenticate);
    EXPECT_TRUE(ct::records::same_value(std::get<ct::records::DeviceRecord>(jobs[0].command.params), device));
    // The relay's challenge was signed through the pipe with the identity key of the record.
    const auto signature = relay.signatures()[0];
    ASSERT_TRUE(signature.has_value());
    const auto challenge = ct::base::base64url_decode(ct::test::ScriptedRelayJobs::challenge()).value();
    EXPECT_TRUE(ct::records::verify_device_signature(device, challenge, ct::base::base64url_decode(*signature).value()));

    // The account is the link's, and its copies': never another link's for the same relay.
    EXPECT_EQ(run(relay_account_id(first, "dev-1")).value(), "acct-9");
    const RelayLink copy = first;
    EXPECT_EQ(run(relay_account_id(copy, "dev-1")).value(), "acct-9");
    EXPECT_EQ(relay_code(run(relay_account_id(link(), "dev-1"))), "invalid_remote_response");
    EXPECT_EQ(relay_code(run(relay_account_id(first, "dev-2"))), "invalid_remote_response");
}

TEST_F(RelayCalls, AnUnusableAccountIdIsRefusedAndLeavesTheCacheAsItWas) {
    const std::string multibyte_256 = [] {
        std::string text;
        for (int i = 0; i < 85; ++i)
            text += "\xE4\xB8\xAD";  // three bytes each: 255
        return text + "a";
    }();
    ASSERT_EQ(multibyte_256.size(), 256u);
    struct Case {
        const char* label;
        std::string account;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"empty", "", "invalid_remote_response"},
        {"257 bytes", std::string(257, 'a'), "invalid_remote_response"},
        {"a tab", "acct\t2", "invalid_remote_response"},
        {"U+0085", "acct\xC2\x85" "2", "invalid_remote_response"},
        {"DEL", "acct\x7F", "invalid_remote_response"},
        // Printable ASCII alone, and nothing that changes a path or an envelope's text.
        {"256 bytes of text in three-byte characters", multibyte_256, "invalid_remote_response"},
        {"a quote", "acct\"2", "invalid_remote_response"},
        {"a backslash", "acct\\2", "invalid_remote_response"},
        {"a slash", "acct/2", "invalid_remote_response"},
        {"two dots", "..", "invalid_remote_response"},
        {"256 bytes", std::string(256, 'b'), "ok"},
        {"a space and a colon", "unregistered: 2", "ok"},
    };
    const RelayLink shared = link();
    std::string kept = "acct-1";
    relay.answer(RelayControlOp::authenticate, {R"({"kind":"authenticated","value":{"account_id":"acct-1"}})"});
    ASSERT_TRUE(run(relay_call(shared, device, key)));
    for (const Case& c : cases) {
        Json result = Json::parse(R"({"kind":"authenticated","value":{}})");
        result["value"]["account_id"] = ct::base::json::text(c.account);
        relay.answer(RelayControlOp::authenticate, {compact(result)});
        EXPECT_EQ(relay_code(run(relay_call(shared, device, key))), c.code) << c.label;
        if (std::string_view(c.code) == "ok")
            kept = c.account;
        EXPECT_EQ(run(relay_account_id(shared, "dev-1")).value(), kept) << c.label;
    }
    // A failure the relay client reports passes with its own code, and keeps the cache too.
    relay.answer(RelayControlOp::authenticate, {R"({"kind":"failure","value":"rate_limited"})"});
    EXPECT_EQ(relay_code(run(relay_call(shared, device, key))), "rate_limited");
    EXPECT_EQ(run(relay_account_id(shared, "dev-1")).value(), kept);
}

TEST(RelayCallResults, OnlyAnAuthenticatedResultNamesAnAccountAndOnlyReplyRecordsAreReplies) {
    const auto read = [](const char* text) { return ct::records::from_json<ct::records::RelayControlResult>(text).value(); };
    EXPECT_EQ(authenticated_account(read(R"({"kind":"authenticated","value":{"account_id":"a"}})")).value(), "a");
    EXPECT_EQ(relay_code(authenticated_account(read(R"({"kind":"ok","value":{"ok":true}})"))), "invalid_remote_response");
    EXPECT_EQ(relay_code(authenticated_account(read(R"({"kind":"pending","value":[]})"))), "invalid_remote_response");
    EXPECT_EQ(relay_code(relay_reply_value(read(R"({"kind":"authenticated","value":{"account_id":"a"}})"))),
              "invalid_remote_response");
    EXPECT_EQ(relay_code(relay_reply_value(read(R"({"kind":"pending","value":[]})"))), "invalid_remote_response");
    EXPECT_EQ(compact(relay_reply_value(read(R"({"kind":"ok","value":{"ok":true,"note":"x"}})")).value()),
              R"({"note":"x","ok":true})");
}

TEST_F(RelayCalls, EachPathOfTheRelayApiGoesAsItsCommandAndItsReplyIsReadAsTheCallersRecord) {
    const Json record = ct::test::relay_device_value(*key, "dev-1");
    Json registration = record;
    registration["push_token"] = "push-1";
    Json pair_start = Json::object();
    pair_start["token_hash"] = std::string(64, 'a');
    pair_start["initiator"] = record;
    pair_start["exp"] = 1700000600;
    Json pair_complete = Json::object();
    pair_complete["token"] = "AAAAAAAAAAAAAAAAAAAAAA";
    pair_complete["joiner"] = record;
    Json completed = Json::parse(R"({"kind":"pair_completed","value":{"pairing_id":"p-1","account_id":"acct-1"}})");
    completed["value"]["initiator"] = record;
    struct Case {
        const char* path;
        Json body;
        RelayControlOp op;
        std::string answer;
        const char* reply;  // the reply's members the caller reads
    };
    const std::vector<Case> cases = {
        {"v1/devices", registration, RelayControlOp::register_device,
         R"({"kind":"registered","value":{"account_id":"acct-1","device_id":"dev-1"}})",
         R"({"account_id":"acct-1","device_id":"dev-1"})"},
        {"v1/messages", Json::parse(R"({"envelopes":[]})"), RelayControlOp::messages,
         R"({"kind":"accepted","value":{"accepted":0}})", R"({"accepted":0})"},
        {"v1/messages/ack", Json::parse(R"({"ids":["m-1"],"type":"pair_accept"})"), RelayControlOp::ack,
         R"({"kind":"ok","value":{"ok":true}})", R"({"ok":true})"},
        {"v1/pair/start", pair_start, RelayControlOp::pair_start,
         R"({"kind":"pair_started","value":{"pairing_id":"p-1"}})", R"({"pairing_id":"p-1"})"},
        {"v1/pair/complete", pair_complete, RelayControlOp::pair_complete, compact(completed),
         R"({"account_id":"acct-1","pairing_id":"p-1"})"},
        {"v1/auth/challenge", Json::parse(R"({"device_id":"dev-1"})"), RelayControlOp::challenge,
         R"({"kind":"challenge","value":{"challenge":"c","exp":5}})", R"({"challenge":"c","exp":5})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        relay.answer(c.op, {c.answer});
        auto reply = run(relay_call_authenticated_value(link(), std::string("dev-1"), c.path, c.body));
        ASSERT_TRUE(reply) << c.path << ": " << relay_code(reply);
        Json seen = Json::parse(c.reply);
        for (auto it = seen.begin(); it != seen.end(); ++it)
            EXPECT_EQ(reply->at(it.key()), it.value()) << c.path << " " << it.key();
        const auto jobs = relay.jobs();
        ASSERT_EQ(jobs.size(), i + 1);
        EXPECT_EQ(jobs[i].command.op(), c.op) << c.path;
        EXPECT_EQ(jobs[i].device_id, std::optional<std::string>("dev-1")) << c.path;
        EXPECT_EQ(jobs[i].relay_url, "https://relay.example/");
    }

    // Typed: the body written by its record, the reply read as the caller's.
    ct::records::ChallengeRequest asked;
    asked.device_id = "dev-1";
    auto typed = run(relay_call_authenticated<ct::records::ChallengeResponse>(link(), std::nullopt,
                                                                              "v1/auth/challenge", asked));
    ASSERT_TRUE(typed) << relay_code(typed);
    EXPECT_EQ(typed->challenge, "c");
    EXPECT_EQ(typed->exp, 5);
    EXPECT_FALSE(relay.jobs().back().device_id.has_value());
    // A reply that does not read as the caller's record.
    EXPECT_EQ(relay_code(run(relay_call_authenticated<ct::records::PairStartResponse>(link(), std::nullopt,
                                                                                      "v1/auth/challenge", asked))),
              "invalid_json");
    // A relay error passes unchanged.
    relay.answer(RelayControlOp::challenge, {R"({"kind":"failure","value":"unauthorized"})"});
    EXPECT_EQ(relay_code(run(relay_call_authenticated<ct::records::ChallengeResponse>(link(), std::string("dev-1"),
                                                                                      "v1/auth/challenge", asked))),
              "unauthorized");
}

TEST_F(RelayCalls, AnUnknownPathOrABodyOfAnotherShapeIsRefusedBeforeAnyJob) {
    struct Case {
        const char* path;
        const char* body;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"v1/messages/", R"({"envelopes":[]})", "forbidden"},
        {"V1/messages", R"({"envelopes":[]})", "forbidden"},
        {"v1/Auth/challenge", R"({"device_id":"d"})", "forbidden"},
        {"/v1/auth/challenge", R"({"device_id":"d"})", "forbidden"},
        {"v1/auth/challenge?x", R"({"device_id":"d"})", "forbidden"},
        {"v1/devices/dev-1", R"({})", "forbidden"},
        {"", R"({})", "forbidden"},
        {"v1/auth/challenge", R"({})", "invalid_json"},
        {"v1/auth/challenge", R"({"device_id":7})", "invalid_json"},
        {"v1/messages", R"({"envelopes":[{"v":1}]})", "invalid_json"},
        {"v1/messages/ack", R"({"type":"pair_accept"})", "invalid_json"},
        {"v1/pair/finish", R"({"pairing_id":"p-1"})", "invalid_json"},
        {"v1/messages/ack", R"([])", "invalid_json"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(relay_code(run(relay_call_authenticated_value(link(), std::string("dev-1"), c.path, Json::parse(c.body)))),
                  c.code)
            << c.path << " " << c.body;
    EXPECT_TRUE(relay.jobs().empty());
    EXPECT_EQ(queue.jobs_held().value(), 0u);
}

// ---- pairing URIs ----

std::vector<std::uint8_t> token_bytes() {
    std::vector<std::uint8_t> bytes(16);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0x11 * i + 3);
    return bytes;
}

TEST(PairUri, TheRelayComesFromTheAuthorityAndTheTokenIsCanonicalBase32OfSixteenBytes) {
    const std::string token = base32_encode(token_bytes());
    ASSERT_EQ(token.size(), 26u);
    std::string lower = token;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The last character carries two unused bits: the next value up sets one of them.
    std::string loose_bits = token;
    loose_bits.back() = static_cast<char>(loose_bits.back() + 1);
    struct Case {
        std::string uri;
        const char* expected;  // the relay's text, or the code
    };
    const std::vector<Case> cases = {
        {"ct-pair://127.0.0.1:8787/" + token, "http://127.0.0.1:8787/"},
        {"ct-pair://127.0.0.1/" + token, "https://127.0.0.1/"},
        {"ct-pair://[::1]:8787/" + token, "http://[::1]:8787/"},
        {"ct-pair://relay.example/" + token, "https://relay.example/"},
        {"ct-pair://relay.example:443/" + token, "https://relay.example/"},
        {"ct-pair://relay.example:8000/" + token, "invalid_relay_url"},
        {"ct-pair://10.0.0.1:8787/" + token, "invalid_relay_url"},
        {"ct-pair://relay.example/" + lower, "invalid_pair_uri"},
        {"ct-pair://relay.example/" + token + "======", "invalid_pair_uri"},
        {"ct-pair://relay.example/" + token.substr(0, 25), "invalid_pair_uri"},
        {"ct-pair://relay.example/" + token + "A", "invalid_pair_uri"},
        {"ct-pair://relay.example/" + loose_bits, "invalid_pair_uri"},
        {"ct-pair://relay.example/" + token.substr(0, 25) + "1", "invalid_pair_uri"},
        {"ct-pair://relay.example/" + token + "/more", "invalid_pair_uri"},
        {"ct-pair://relay.example/" + token + "/", "invalid_pair_uri"},
        {"ct-pair://relay.example", "invalid_pair_uri"},
        {"ct-pair://relay.example/", "invalid_pair_uri"},
        {"ct-pair://relay.example/" + token + "?x=1", "invalid_pair_uri"},
        {"ct-pair://relay.example/" + token + "#f", "invalid_pair_uri"},
        {"ct-pair://owner@relay.example/" + token, "invalid_pair_uri"},
        {"ct-pair://owner:pw@relay.example/" + token, "invalid_pair_uri"},
        {"CT-Pair://relay.example/" + token, "https://relay.example/"},
        {" ct-pair://relay.example/" + token, "invalid_pair_uri"},
        {"ct-pair:relay", "invalid_pair_uri"},
        {"ct-pair://relay.example/%41" + token.substr(1), "invalid_pair_uri"},
        {"ct-pairs://relay.example/" + token, "invalid_pair_uri"},
        {"https://relay.example/" + token, "invalid_pair_uri"},
        {"ct-pair:relay.example/" + token, "invalid_pair_uri"},
        {"", "invalid_pair_uri"},
    };
    RelayControlQueue& queue = relay_control_queue();
    for (const Case& c : cases) {
        auto parsed = parse_pair_uri(c.uri, queue);
        EXPECT_EQ(parsed ? parsed->link.url_text() : relay_code(parsed), c.expected) << c.uri;
        if (parsed) {
            EXPECT_EQ(std::vector<std::uint8_t>(parsed->token.span().begin(), parsed->token.span().end()), token_bytes())
                << c.uri;
        }
    }
}

}  // namespace
}  // namespace ct::remote
