/*
 * Drives the test relay's model over HTTP, through the client's own exchange, and pins down its
 * answers. The helpers build JSON bodies by hand and send them with model_call, which gives back
 * either the answer's text or an error code's text, so a refusal is checked by comparing strings.
 * Most tests start from ModelRelay, which holds three registered devices on two accounts and a
 * clock moved by hand. A test then signs in for a session token, sends requests with it, and looks
 * at the relay's state through accessors such as mailbox and approval_state. Order matters inside
 * a test, since later checks build on what earlier requests left in the relay.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "ct-async/own_runtime.hpp"
#include "ct-base/ascii_case.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-records/account_recovery.hpp"
#include "ct-relay-client/link/relay_http.hpp"
#include "ct-relay-client/records/envelope_views.hpp"
#include "ct-relay-client/records/link_bodies.hpp"
#include "relay_test_kit.hpp"
#include "support/manual_clock.hpp"
#include "support/test_ca.hpp"
#include "support/test_relay.hpp"
#include "support/test_relay_commands.hpp"

namespace ct::relay_client {
namespace {

using ct::test::TestRelay;

// In seconds, as the exp and created_at members are. The manual clock counts milliseconds, so it
// is set to this times 1000.
constexpr std::int64_t kModelNow = 1'800'000'000;

using ModelDevice = test::RelayDeviceKey;

// One request to the relay through the link's own exchange: the answer body, or the error's
// code text.
std::string model_call(const TestRelay& relay, const std::string& method, const std::string& path,
                       std::optional<std::string> body, const std::optional<std::string>& token = std::nullopt,
                       const RelayHttpSettings& settings = {}, const std::string& base = "") {
    // An empty base means the relay's own address. The TLS test passes a host name here instead,
    // and the same relay is then reached through the settings.
    const std::string base_url = base.empty() ? relay.url() : base;
    RelayApi api{base_url, "dev-1", "acc-1", settings};
    const ct::base::SecretString secret(token.value_or(""));
    // The request holds only a pointer to the secret, so the secret must stay alive until the run
    // below returns. Without a token the pointer is null, which is how a call without a session is
    // made. The URL is dereferenced unchecked, so the path must be one that relay_path_url
    // accepts.
    RelayJsonRequest request{method, *relay_path_url(base_url, path), token ? &secret : nullptr, std::move(body),
                             1 << 20};
    // The client side runs on the system clock even when the relay runs on a manual one. Moving
    // the manual clock therefore changes only what the relay decides.
    ct::base::SystemClock clock;
    auto r = ct::async::detail::run_on_own_runtime(relay_json_request(api, std::move(request), clock));
    // Success and failure come back as the same type. A caller that expects a body and gets a
    // refusal sees a text such as "relay_http_401", which then fails to parse or to compare equal.
    return r.ok() ? *r : code_text(r.error());
}

// A session token by the relay's challenge and the device's signature; empty on failure.
std::string model_session(const TestRelay& relay, const std::string& device_id, const ModelDevice& device) {
    // The device id goes into both requests, and the signature is made over the challenge text
    // just received, so the two calls must run in this order. A refusal arrives as a code text,
    // which read_challenge cannot read, and that ends in the empty token.
    const auto challenge = read_challenge(model_call(relay, "POST", "v1/auth/challenge", link_challenge_body(device_id)));
    if (!challenge)
        return {};
    const auto verify = read_verify(model_call(relay, "POST", "v1/auth/verify",
                                               link_verify_body(challenge->challenge, device_id,
                                                                device.sign(challenge->challenge))));
    // The token is copied out of its view, because the view points into verify, which ends with
    // this function.
    return verify ? std::string(verify->session_token.view()) : std::string();
}

// An envelope text with all eleven members, written with spaces the relay must keep.
std::string model_envelope(const std::string& type, const std::string& id, const std::string& to,
                           std::int64_t exp = kModelNow + 600) {
    // Values are pasted in without JSON escaping, so type, id and to must not hold quotes or
    // backslashes. The spaces matter: a relay that parsed and rewrote the envelope would lose
    // them, and the tests comparing whole texts would fail.
    return R"({ "v":1, "type":")" + type + R"(", "id":")" + id + R"(", "account":"acc-1", "from":"dev-a", "to":")" +
           to + R"(", "created_at":)" + std::to_string(kModelNow) + R"(, "exp":)" + std::to_string(exp) +
           R"(, "enc":"ZW5j", "ct":"Y3Q", "sig":"c2ln" })";
}

// A refused or unreadable pull gives one marker entry instead of an empty list. Otherwise a check
// that nothing is waiting would also pass when the request itself had failed.
std::vector<std::string> waiting_for(const TestRelay& relay, const std::string& token) {
    const auto envelopes = read_envelopes(model_call(relay, "GET", "v1/approvals?state=waiting", std::nullopt, token));
    return envelopes ? envelopes->envelopes : std::vector<std::string>{"unreadable"};
}

// The starting point of most tests: dev-a and dev-b share acc-1, while dev-c sits alone in acc-2
// and plays the outsider. The devices are registered directly, without sessions or recovery codes.
struct ModelRelay {
    // Declared before the relay so that it is destroyed after it; the relay is handed this clock
    // in the constructor.
    ct::test::ManualClock clock{kModelNow * 1000};
    TestRelay relay;
    ModelDevice a, b, c;

    // The checks here are EXPECT, since googletest's ASSERT macros cannot be used in a
    // constructor. A failed registration is reported, but the test body still runs.
    ModelRelay() {
        relay.use_clock(clock);
        EXPECT_TRUE(relay.register_device("dev-a", "acc-1", a.dk_pub()).ok());
        EXPECT_TRUE(relay.register_device("dev-b", "acc-1", b.dk_pub()).ok());
        EXPECT_TRUE(relay.register_device("dev-c", "acc-2", c.dk_pub()).ok());
    }
};

// Covers the whole sign-in: a good round, a replay of the same answer, then a table that changes
// one condition per row. Refused proofs give 401, while bodies that lack members give 400.
TEST(TestRelay, AuthenticatesADeviceByItsSignedChallengeOnly) {
    ModelRelay m;
    const auto challenge = read_challenge(model_call(m.relay, "POST", "v1/auth/challenge", link_challenge_body("dev-a")));
    ASSERT_TRUE(challenge.ok());
    EXPECT_TRUE(accept_challenge(*challenge, kModelNow).ok());
    EXPECT_EQ(challenge->exp, kModelNow + 300);
    const std::string answer = model_call(m.relay, "POST", "v1/auth/verify",
                                          link_verify_body(challenge->challenge, "dev-a", m.a.sign(challenge->challenge)));
    const auto verify = read_verify(answer);
    ASSERT_TRUE(verify.ok()) << answer;
    EXPECT_TRUE(accept_verify(*verify, kModelNow).ok());
    EXPECT_EQ(verify->session_token.view().size(), 43u);
    EXPECT_EQ(verify->exp, kModelNow + 3600);
    EXPECT_EQ(nlohmann::json::parse(answer).at("account_id"), "acc-1");
    // The challenge answered once is gone, even for the right signature.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/auth/verify",
                         link_verify_body(challenge->challenge, "dev-a", m.a.sign(challenge->challenge))),
              "relay_http_401");

    // The last two waits mark the edge of the 300 second lifetime. After 300'000 ms the time
    // equals exp and the challenge is refused; after 299'000 ms one second is left and it is
    // accepted. So a challenge counts as expired at exp itself, not just after it.
    const struct {
        const char* name;
        std::string challenged;  // the device the challenge was asked for
        std::string claimed;     // the device the verification names
        const ModelDevice* signer;
        std::int64_t wait_ms;
        std::string sig_override;
        std::string text;
    } cases[] = {
        {"another device's key", "dev-a", "dev-a", &m.b, 0, "", "relay_http_401"},
        {"a challenge asked for another device", "dev-b", "dev-a", &m.a, 0, "", "relay_http_401"},
        {"an unregistered device", "dev-x", "dev-x", &m.a, 0, "", "relay_http_401"},
        {"an expired challenge", "dev-a", "dev-a", &m.a, 300'000, "", "relay_http_401"},
        {"a signature that is no base64url", "dev-a", "dev-a", &m.a, 0, "c2ln=", "relay_http_401"},
        {"a challenge still valid", "dev-a", "dev-a", &m.a, 299'000, "", "ok"},
    };
    for (const auto& c : cases) {
        // Set back for each row, so that the waits do not add up and each challenge is issued at
        // the same moment.
        m.clock.set(kModelNow * 1000);
        const auto issued = read_challenge(model_call(m.relay, "POST", "v1/auth/challenge", link_challenge_body(c.challenged)));
        // This holds for the unregistered dev-x too: the relay issues it a challenge like the
        // others and refuses only at the verification.
        ASSERT_TRUE(issued.ok()) << c.name;
        m.clock.advance(c.wait_ms);
        const std::string sig = c.sig_override.empty() ? c.signer->sign(issued->challenge) : c.sig_override;
        const std::string got =
            model_call(m.relay, "POST", "v1/auth/verify", link_verify_body(issued->challenge, c.claimed, sig));
        // A readable verification counts as "ok"; otherwise the raw answer is compared, so a wrong
        // refusal code shows up in the failure message.
        EXPECT_EQ(read_verify(got).ok() ? "ok" : got, c.text) << c.name;
    }
    EXPECT_EQ(model_call(m.relay, "POST", "v1/auth/challenge", std::string("{}")), "relay_http_400");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/auth/verify", std::string(R"({"device_id":"dev-a"})")), "relay_http_400");
}

// Registering over HTTP needs no session and opens a fresh account with a recovery code, unlike
// register_device, where the test names the account.
TEST(TestRelay, ADeviceRegisteringItselfOpensAnAccountOfItsOwn) {
    ModelRelay m;
    ModelDevice d;
    // dk_pub() is itself a JSON object's text, so it is inserted without quotes around it.
    const std::string record = R"({"device_id":"dev-new","label":"L","os":"linux","key_kind":"software","dk_pub":)" +
                               d.dk_pub() + R"(,"ak_q":null,"ak_s":null,"caps":[],"attestation":null})";
    const std::string answer = model_call(m.relay, "POST", "v1/devices", record);
    // Parsed without exceptions: a code text gives a discarded value, which is no object, so the
    // check below can print the answer instead of the test ending in a throw.
    const auto registered = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(registered.is_object()) << answer;
    EXPECT_EQ(registered.value("device_id", ""), "dev-new");
    const std::string account = registered.value("account_id", "");
    EXPECT_FALSE(account.empty());
    EXPECT_NE(account, "acc-1");
    const auto code = ct::base::base64url_decode(registered.value("recovery_code", ""));
    ASSERT_TRUE(code.has_value()) << answer;
    EXPECT_EQ(code->size(), 32u);
    // The device now signs in under that account, by its own key.
    const auto challenge = read_challenge(model_call(m.relay, "POST", "v1/auth/challenge", link_challenge_body("dev-new")));
    ASSERT_TRUE(challenge.ok());
    const auto verified = nlohmann::json::parse(model_call(
        m.relay, "POST", "v1/auth/verify", link_verify_body(challenge->challenge, "dev-new", d.sign(challenge->challenge))));
    EXPECT_EQ(verified.value("account_id", ""), account);

    // Asked again, the same device gets the same answer; another key under its id is refused.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/devices", record), answer);
    // Only the key's text is swapped and the rest of the record stays the same, so the 409 below
    // can come only from the key. The replacement is the key of a temporary device that nothing
    // else uses.
    std::string other = record;
    other.replace(other.find(d.dk_pub()), d.dk_pub().size(), ModelDevice().dk_pub());
    EXPECT_EQ(model_call(m.relay, "POST", "v1/devices", other), "relay_http_409");
    // Malformed registrations: first no key at all, then a key whose coordinates decode to one
    // byte where P-256 needs 32.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/devices", std::string(R"({"device_id":"dev-x"})")), "relay_http_400");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/devices",
                         std::string(R"({"device_id":"dev-x","dk_pub":{"kty":"EC","crv":"P-256","x":"AA","y":"AA"}})")),
              "relay_http_400");
    // Both malformed requests named dev-x, so this shows that neither left a device behind: it has
    // no mail and cannot be pushed to.
    EXPECT_TRUE(m.relay.mailbox("dev-x").empty());
    EXPECT_FALSE(m.relay.push_envelope("dev-x", model_envelope("message", "m1", "dev-x")).ok());
}

// A software device's record as the relay's bodies carry it.
std::string model_device_record(const std::string& device_id, const ModelDevice& device) {
    return R"({"device_id":")" + device_id + R"(","label":"L","os":"linux","key_kind":"software","dk_pub":)" +
           device.dk_pub() + R"(,"ak_q":null,"ak_s":null,"caps":[],"attestation":null})";
}

// A pairing token in base64url, and the lowercase hex SHA-256 of its bytes.
struct ModelToken {
    // The two halves travel apart. The offer carries only the hash, and the joiner later presents
    // the text, which the relay must decode and hash to find the offer. The hash is taken over the
    // 32 raw bytes, so hashing the base64url text would not match.
    std::string text;
    std::string hash;
    ModelToken() {
        const auto bytes = ct::base::random_bytes(32).value();
        text = ct::base::base64url_encode(bytes);
        hash = ct::base::to_hex(ct::base::crypto::sha256(bytes));
    }
};

// The initiator is a whole device record given as JSON text, hence unquoted, while the hash is a
// plain string and gets its quotes here.
std::string pair_start_body(const std::string& token_hash, const std::string& initiator, std::int64_t exp) {
    return R"({"token_hash":")" + token_hash + R"(","initiator":)" + initiator + R"(,"exp":)" + std::to_string(exp) +
           "}";
}

std::string pair_complete_body(const std::string& token, const std::string& joiner) {
    return R"({"token":")" + token + R"(","joiner":)" + joiner + "}";
}

// The confirmation is the same fixed text for both sides. The model accepts it from each of them,
// so the tests depend on the member being there and not on its content.
std::string pair_finish_body(const std::string& pairing_id) {
    return R"({"pairing_id":")" + pairing_id + R"(","confirm":{"sas":"123456","sig":"c2ln"}})";
}

// Follows one offer through its states, offered, joined and finished, and tries the refusals that
// belong to each state before moving on.
TEST(TestRelay, APairingOfferedByADeviceTakesItsJoinerIntoTheOfferingAccount) {
    ModelRelay m;
    const std::string ta = model_session(m.relay, "dev-a", m.a);
    ASSERT_FALSE(ta.empty());
    const std::string initiator = model_device_record("dev-a", m.a);
    const ModelToken token;
    // The furthest expiry the relay takes: 600 seconds ahead is accepted below, while 601 is
    // refused as beyond the window. At the other end, an expiry equal to the present time already
    // counts as expired.
    const std::int64_t exp = kModelNow + 600;

    // Offers the relay refuses, none of them registered.
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> session;
        std::string answer;
    } refused[] = {
        {"no session", pair_start_body(token.hash, initiator, exp), std::nullopt, "relay_http_401"},
        {"another device's record", pair_start_body(token.hash, model_device_record("dev-b", m.b), exp), ta,
         "relay_http_403"},
        {"already expired", pair_start_body(token.hash, initiator, kModelNow), ta, "relay_http_400"},
        {"beyond the pairing window", pair_start_body(token.hash, initiator, kModelNow + 601), ta, "relay_http_400"},
        {"an uppercase hash", pair_start_body(ct::base::ascii_upper(token.hash), initiator, exp), ta, "relay_http_400"},
        {"a short hash", pair_start_body(token.hash.substr(1), initiator, exp), ta, "relay_http_400"},
        {"no initiator", R"({"token_hash":")" + token.hash + R"(","exp":)" + std::to_string(exp) + "}", ta,
         "relay_http_400"},
    };
    // The rows share the token hash that the good offer uses next. Had one of them been
    // registered, that offer would meet a conflict instead of getting its id.
    for (const auto& c : refused)
        EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/start", c.body, c.session), c.answer) << c.name;

    // The id is pair-1, so the refused offers did not use up a number either.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/start", pair_start_body(token.hash, initiator, exp), ta),
              R"({"pairing_id":"pair-1"})");
    EXPECT_EQ(m.relay.pairing_state("pair-1"), "offered");
    // The same hash cannot be offered twice, even by the same device with the same body.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/start", pair_start_body(token.hash, initiator, exp), ta),
              "relay_http_409");
    // Finishing needs a joiner first, so for an offer still open it is a conflict even when the
    // initiator asks.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/finish", pair_finish_body("pair-1"), ta), "relay_http_409");

    // A joiner the relay does not hold comes without a session; one it holds needs its own.
    ModelDevice joiner;
    const std::string joiner_record = model_device_record("dev-new", joiner);
    // A fresh random token is well formed but matches no offer, hence 404. The next call's token
    // cannot be decoded at all, hence 400.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/complete", pair_complete_body(ModelToken().text, joiner_record)),
              "relay_http_404");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/complete", pair_complete_body("not base64url!", joiner_record)),
              "relay_http_400");
    // dev-c is already registered, so its record alone does not prove who is asking and the call
    // needs a session. Without one it gets 401; with the session of dev-b, which is not the joiner
    // named, it gets 403.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/complete",
                         pair_complete_body(token.text, model_device_record("dev-c", m.c))),
              "relay_http_401");
    const std::string tb = model_session(m.relay, "dev-b", m.b);
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/complete",
                         pair_complete_body(token.text, model_device_record("dev-c", m.c)), tb),
              "relay_http_403");
    // The initiator cannot join its own offer.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/complete", pair_complete_body(token.text, initiator)),
              "relay_http_409");
    // A refused join does not spend the offer. The initiator's attempt came without a session
    // although dev-a is registered, and got 409 rather than 401, so the relay checks for a device
    // joining its own offer before it asks for the session.
    EXPECT_EQ(m.relay.pairing_state("pair-1"), "offered");

    const std::string completed =
        model_call(m.relay, "POST", "v1/pair/complete", pair_complete_body(token.text, joiner_record));
    // Compared as exact text, so the order of the members counts. The initiator's record comes
    // back as it was sent, with its members in their original order.
    EXPECT_EQ(completed, R"({"account_id":"acc-1","expires_at":)" + std::to_string(exp) + R"(,"initiator":)" +
                             initiator + R"(,"pairing_id":"pair-1"})");
    EXPECT_EQ(m.relay.account_of("dev-new"), "acc-1");
    EXPECT_EQ(m.relay.pairing_state("pair-1"), "joined");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/complete", pair_complete_body(token.text, joiner_record)),
              "relay_http_409");

    // The joiner signs in under the account it joined; each side finishes once it confirmed,
    // and no other device of the account can.
    const std::string tn = model_session(m.relay, "dev-new", joiner);
    ASSERT_FALSE(tn.empty());
    // dev-b belongs to the same account but is no side of this pairing. It gets the same 404 as an
    // unknown pairing id.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/finish", pair_finish_body("pair-1"), tb), "relay_http_404");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/finish", pair_finish_body("pair-9"), ta), "relay_http_404");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/finish", R"({"pairing_id":"pair-1"})", ta), "relay_http_400");
    // One side's confirmation is accepted but leaves the state at joined; only the second side's
    // moves it to finished.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/finish", pair_finish_body("pair-1"), ta), R"({"ok":true})");
    EXPECT_EQ(m.relay.pairing_state("pair-1"), "joined");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/finish", pair_finish_body("pair-1"), tn), R"({"ok":true})");
    EXPECT_EQ(m.relay.pairing_state("pair-1"), "finished");
}

TEST(TestRelay, APairingOfferLapsesAtItsExpiryAndAHeldJoinerMovesByItsOwnSession) {
    ModelRelay m;
    const std::string ta = model_session(m.relay, "dev-a", m.a);
    // Two offers that differ in lifetime, 60 and 600 seconds. One step of the clock can then end
    // the first while the second stays open.
    const ModelToken lapsing, held;
    ASSERT_EQ(model_call(m.relay, "POST", "v1/pair/start",
                         pair_start_body(lapsing.hash, model_device_record("dev-a", m.a), kModelNow + 60), ta),
              R"({"pairing_id":"pair-1"})");
    ASSERT_EQ(model_call(m.relay, "POST", "v1/pair/start",
                         pair_start_body(held.hash, model_device_record("dev-a", m.a), kModelNow + 600), ta),
              R"({"pairing_id":"pair-2"})");
    // Lands exactly on the first offer's expiry, which already counts as lapsed: the answer is
    // 410. The second offer still has 540 seconds left.
    m.clock.advance(60'000);
    EXPECT_EQ(model_call(m.relay, "POST", "v1/pair/complete",
                         pair_complete_body(lapsing.text, model_device_record("dev-new", ModelDevice()))),
              "relay_http_410");
    // dev-c of acc-2 joins acc-1 under its own session.
    const std::string tc = model_session(m.relay, "dev-c", m.c);
    // Allowed because the session belongs to the joiner named in the record. The device is not
    // registered a second time; it leaves acc-2, as account_of shows below.
    const auto joined = nlohmann::json::parse(model_call(m.relay, "POST", "v1/pair/complete",
                                                         pair_complete_body(held.text, model_device_record("dev-c", m.c)),
                                                         tc),
                                              nullptr, false);
    EXPECT_EQ(joined.value("account_id", ""), "acc-1") << joined;
    EXPECT_EQ(m.relay.account_of("dev-c"), "acc-1");
}

// A recovery request of `device` for `account_id`, signed by `signer` (the device's own key
// unless another is given).
std::string recovery_body(const std::string& account_id, const std::string& code, const std::string& new_code,
                          const std::string& device_id, const ModelDevice& device, const ModelDevice* signer = nullptr) {
    const std::string record = model_device_record(device_id, device);
    // The signature covers the account, the device record, the nonce and a hash of the new code.
    // The old recovery code is not part of it, so a body with a wrong code still carries a valid
    // signature and must be refused for the code alone.
    ct::records::RecoverAccountProof proof;
    proof.account_id = account_id;
    proof.device = ct::records::from_json<ct::records::DeviceRecord>(record).value();
    // The same nonce is written into the body below. The two must stay equal, or the relay would
    // check the signature over a different proof.
    proof.nonce = "bm9uY2U";
    proof.new_recovery_code_hash = ct::records::recovery_code_hash(new_code);
    // Signer and relay must arrive at the same bytes, which is why the canonical form is signed
    // and not the record as it was typed. The bytes are handed to sign() as base64url text.
    const std::string input = ct::records::to_canonical_json(proof).value();
    const std::string sig = (signer ? *signer : device)
                                .sign(ct::base::base64url_encode(std::span(
                                    reinterpret_cast<const std::uint8_t*>(input.data()), input.size())));
    return R"({"account_id":")" + account_id + R"(","recovery_code":")" + code + R"(","new_recovery_code":")" +
           new_code + R"(","device":)" + record + R"(,"nonce":"bm9uY2U","sig":")" + sig + R"("})";
}

// The account is opened over HTTP, because that is where a recovery code is given out. Refusals
// are tried first, then the code is used once, and then its replacement.
TEST(TestRelay, ARecoveryCodeHandsItsAccountToANewDeviceOnceAndIsReplaced) {
    ModelRelay m;
    ModelDevice opener;
    const auto opened = nlohmann::json::parse(
        model_call(m.relay, "POST", "v1/devices", R"({"device_id":"dev-o","dk_pub":)" + opener.dk_pub() + "}"));
    const std::string account = opened.value("account_id", "");
    const std::string code = opened.value("recovery_code", "");
    ASSERT_FALSE(code.empty()) << opened;
    const std::string fresh = ModelToken().text;
    const std::string other = ModelToken().text;
    ModelDevice recovering, stranger;

    // Each row departs from the good request in one way. acc-1 was set up by register_device and
    // holds no recovery code, and it answers 403 just as a wrong code does. dev-a exists under
    // another key, so taking its id is a conflict.
    const struct {
        const char* name;
        std::string body;
        std::string answer;
    } refused[] = {
        {"a wrong code", recovery_body(account, other, fresh, "dev-r", recovering), "relay_http_403"},
        {"an account of no code", recovery_body("acc-1", code, fresh, "dev-r", recovering), "relay_http_403"},
        {"signed by another key", recovery_body(account, code, fresh, "dev-r", recovering, &stranger), "relay_http_401"},
        {"a short replacement", recovery_body(account, code, "AAAA", "dev-r", recovering), "relay_http_400"},
        {"a held device's id with another key", recovery_body(account, code, fresh, "dev-a", recovering),
         "relay_http_409"},
        {"a member missing", R"({"account_id":")" + account + R"("})", "relay_http_400"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(model_call(m.relay, "POST", "v1/recovery", c.body), c.answer) << c.name;
    // No refused request left the new device registered, not even those that presented the right
    // code.
    EXPECT_FALSE(m.relay.account_of("dev-r").has_value());

    // The same code still works after the refusals, so a failed attempt does not spend it. The
    // answer repeats the replacement the device chose.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/recovery", recovery_body(account, code, fresh, "dev-r", recovering)),
              R"({"account_id":")" + account + R"(","device_id":"dev-r","ok":true,"recovery_code":")" + fresh + R"("})");
    EXPECT_EQ(m.relay.account_of("dev-r"), account);
    EXPECT_FALSE(model_session(m.relay, "dev-r", recovering).empty());
    // The old code is spent; the replacement now recovers.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/recovery", recovery_body(account, code, other, "dev-s", stranger)),
              "relay_http_403");
    // This line only rules out the refusal the old code got. That the recovery went through is
    // shown by the account check after it.
    EXPECT_NE(model_call(m.relay, "POST", "v1/recovery", recovery_body(account, fresh, other, "dev-s", stranger)),
              "relay_http_403");
    EXPECT_EQ(m.relay.account_of("dev-s"), account);
}

// Deletion is limited to the caller's account, and it takes the device's session and its sign-in
// away with it.
TEST(TestRelay, ADeviceIsDeletedByADeviceOfItsAccountOnly) {
    ModelRelay m;
    const std::string ta = model_session(m.relay, "dev-a", m.a);
    const std::string tb = model_session(m.relay, "dev-b", m.b);
    // A device of another account and one that does not exist give the same 404, so the answer
    // does not tell the caller which of the two it met.
    EXPECT_EQ(model_call(m.relay, "DELETE", "v1/devices/dev-c", std::string("{}"), ta), "relay_http_404");
    EXPECT_EQ(model_call(m.relay, "DELETE", "v1/devices/dev-nobody", std::string("{}"), ta), "relay_http_404");
    EXPECT_EQ(model_call(m.relay, "DELETE", "v1/devices/dev-b", std::string("{}")), "relay_http_401");
    EXPECT_EQ(m.relay.account_of("dev-c"), "acc-2");
    // %2D is an encoded hyphen, so the relay must decode the path segment before looking up dev-b.
    EXPECT_EQ(model_call(m.relay, "DELETE", "v1/devices/dev%2Db", std::string("{}"), ta), R"({"ok":true})");
    EXPECT_FALSE(m.relay.account_of("dev-b").has_value());
    // Its session ends with it, and it no longer signs in.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", link_ack_body("none", "grant"), tb), "relay_http_401");
    EXPECT_TRUE(model_session(m.relay, "dev-b", m.b).empty());
    EXPECT_EQ(model_call(m.relay, "DELETE", "v1/devices/dev-b", std::string("{}"), ta), "relay_http_404");
}

// The device registers two keys. Once dk_sig is given, a challenge signed with the dk_pub key is
// refused and only the separate signing key opens a session.
TEST(TestRelay, ADeviceWithASeparateIdentitySigningKeySignsInWithThatKey) {
    ModelRelay m;
    ModelDevice agreement, signing;
    const std::string registered = model_call(m.relay, "POST", "v1/devices",
                                              R"({"device_id":"dev-s","dk_pub":)" + agreement.dk_pub() +
                                                  R"(,"dk_sig":{"pub":)" + signing.dk_pub() + R"(,"alg":"ES256"}})");
    // Only a part of the answer is checked, since the answer also carries values that are not
    // known beforehand.
    ASSERT_NE(registered.find("\"device_id\":\"dev-s\""), std::string::npos) << registered;
    EXPECT_TRUE(model_session(m.relay, "dev-s", agreement).empty());
    EXPECT_FALSE(model_session(m.relay, "dev-s", signing).empty());
}

TEST(TestRelay, TheModelAnswersOverTlsAsOverPlainHttp) {
    const auto& ca = ct::test::shared_test_ca();
    TestRelay relay(ca.issue_leaf({"relay.test"}));
    const ModelDevice device;
    ASSERT_TRUE(relay.register_device("dev-1", "acc-1", device.dk_pub()).ok());
    // No manual clock is set, so the envelope is judged against real time. A fixed expiry far
    // ahead keeps it waiting; the default of kModelNow + 600 would stop working once real time has
    // passed it.
    const std::string envelope = model_envelope("approval_request", "ap-1", "dev-1", 4'102'444'800);
    ASSERT_TRUE(relay.push_envelope("dev-1", envelope).ok());
    RelayHttpSettings tls{std::chrono::seconds(2), std::chrono::seconds(4)};
    // The leaf was issued by the test's own authority, so the client accepts it only if that
    // authority is given as its trust anchor.
    tls.trust_anchors_pem = ca.certificate_pem();
    // Sends connections meant for relay.test on port 443 to the relay's actual port. The URL and
    // the certificate check keep the name relay.test, and the name does not have to resolve.
    tls.connect_to = {{"relay.test", 443, relay.port()}};
    const std::string base = "https://relay.test/";
    const auto challenge =
        read_challenge(model_call(relay, "POST", "v1/auth/challenge", link_challenge_body("dev-1"), std::nullopt, tls, base));
    ASSERT_TRUE(challenge.ok());
    const auto verify = read_verify(model_call(relay, "POST", "v1/auth/verify",
                                               link_verify_body(challenge->challenge, "dev-1",
                                                                device.sign(challenge->challenge)),
                                               std::nullopt, tls, base));
    ASSERT_TRUE(verify.ok());
    const auto pulled = read_envelopes(model_call(relay, "GET", "v1/approvals?state=waiting", std::nullopt,
                                                  std::string(verify->session_token.view()), tls, base));
    ASSERT_TRUE(pulled.ok());
    // The envelope's spaces survive here too, so the text is the same over TLS as over plain HTTP.
    EXPECT_EQ(pulled->envelopes, std::vector<std::string>{envelope});
}

TEST(TestRelay, SessionTokensOpenTheRoutesOfTheirDeviceUntilTheyExpire) {
    ModelRelay m;
    // Set before signing in, so that the token issued next lives 120 seconds and not the 3600 of
    // the first test.
    m.relay.set_token_lifetime(std::chrono::seconds(120));
    const std::string token = model_session(m.relay, "dev-a", m.a);
    ASSERT_FALSE(token.empty());
    // Names an envelope that does not exist. Acknowledging it is still answered with ok, so the
    // answers below depend only on the session.
    const std::string ack = link_ack_body("none", "grant");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", ack, token), R"({"ok":true})");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", ack), "relay_http_401");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", ack, "not-a-token"), "relay_http_401");
    // At 119 seconds the token still opens the route. One second later the time equals its expiry
    // and it is refused, the same edge as for challenges.
    m.clock.advance(119'000);
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", ack, token), R"({"ok":true})");
    m.clock.advance(1'000);
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", ack, token), "relay_http_401");
    // Every route but the two of authentication asks for a session.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "v1/approvals?state=waiting"}, {"POST", "v1/messages"}, {"POST", "v1/approvals"},
             {"POST", "v1/approvals/ap-1/reply"}, {"POST", "v1/approvals/ap-1/cancel"}})
        EXPECT_EQ(model_call(m.relay, method, path, method == "GET" ? std::nullopt : std::optional<std::string>("{}"),
                             token),
                  "relay_http_401")
            << path;
}

// Takes approval ap-1 through filing, acknowledgement, escalation and reply, checking at each step
// who can see it. A second approval then covers expiry and cancelling.
TEST(TestRelay, ApprovalsWaitForTheirDevicesUntilDecidedOrAcknowledged) {
    ModelRelay m;
    const std::string ta = model_session(m.relay, "dev-a", m.a);
    const std::string tb = model_session(m.relay, "dev-b", m.b);
    const std::string tc = model_session(m.relay, "dev-c", m.c);
    ASSERT_FALSE(ta.empty() || tb.empty() || tc.empty());

    // One approval id with one envelope for each recipient. The envelopes are accepted or dropped
    // one by one, so a foreign recipient lowers the count instead of failing the upload.
    const std::vector<std::string> filed = {model_envelope("approval_request", "ap-1", "dev-b"),
                                            model_envelope("approval_request", "ap-1", "dev-c")};
    const std::string accepted =
        model_call(m.relay, "POST", "v1/approvals", approval_envelopes_body("ap-1", kModelNow + 600, filed), ta);
    EXPECT_EQ(accepted, R"({"accepted":1})");  // dev-c is of another account
    EXPECT_EQ(m.relay.approval_state("ap-1"), "waiting");
    EXPECT_EQ(waiting_for(m.relay, tb), std::vector<std::string>{filed[0]});  // byte for byte
    EXPECT_TRUE(waiting_for(m.relay, ta).empty());
    EXPECT_TRUE(waiting_for(m.relay, tc).empty());
    // A connected approver is sent it at once, beside its mailbox; nobody else is.
    ASSERT_TRUE(m.relay.push_envelope("dev-b", model_envelope("approval_cancel", "ap-0", "dev-b")).ok());
    // The mailbox comes before the waiting approvals: the cancel was pushed after ap-1 was filed
    // and is still listed first.
    EXPECT_EQ(m.relay.presence_envelopes("dev-b"),
              (std::vector<std::string>{model_envelope("approval_cancel", "ap-0", "dev-b"), filed[0]}));
    EXPECT_TRUE(m.relay.presence_envelopes("dev-a").empty());
    EXPECT_TRUE(m.relay.presence_envelopes("dev-c").empty());
    // The route takes the waiting state only; asking for another one is a malformed request and
    // not an empty list.
    EXPECT_EQ(model_call(m.relay, "GET", "v1/approvals?state=decided", std::nullopt, tb), "relay_http_400");

    // Acknowledged, it is not pulled again; an escalation files it anew.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", link_ack_body("ap-1", "approval_request"), tb),
              R"({"ok":true})");
    // The acknowledgement hides the approval from both the pull and the presence connection, while
    // the unrelated cancel stays in the mailbox.
    EXPECT_TRUE(waiting_for(m.relay, tb).empty());
    EXPECT_EQ(m.relay.presence_envelopes("dev-b"),
              std::vector<std::string>{model_envelope("approval_cancel", "ap-0", "dev-b")});
    const std::vector<std::string> escalated = {model_envelope("approval_escalate", "ap-1", "dev-b")};
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals", approval_envelopes_body("ap-1", kModelNow + 900, escalated), ta),
              R"({"accepted":1})");
    // The escalation does not replace the request. It brings the acknowledged one back, and both
    // are pulled in the order they were filed.
    EXPECT_EQ(waiting_for(m.relay, tb), (std::vector<std::string>{filed[0], escalated[0]}));

    // Another account can neither see nor decide it; the decision reaches the requester.
    const std::string decision = model_envelope("approval_decision", "ap-1", "dev-a");
    // An approval of another account looks like one that does not exist: both give 404. None of
    // these refusals decides the approval, since the good reply after them is still accepted.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals/ap-1/reply", link_envelope_body(decision), tc), "relay_http_404");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals/ap-9/reply", link_envelope_body(decision), tb), "relay_http_404");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals/ap-1/reply", std::string(R"({"envelope":1})"), tb),
              "relay_http_400");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals/ap-1/reply", link_envelope_body(decision), tb), R"({"ok":true})");
    EXPECT_EQ(m.relay.approval_state("ap-1"), "replied");
    // The decision goes to the device named in its to member, here the requester dev-a. It arrives
    // as ordinary mail and not as a waiting approval.
    EXPECT_EQ(m.relay.mailbox("dev-a"), std::vector<std::string>{decision});
    EXPECT_TRUE(waiting_for(m.relay, tb).empty());
    EXPECT_EQ(m.relay.presence_envelopes("dev-a"), std::vector<std::string>{decision});
    // An approval is decided once; repeating even the identical decision is a conflict.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals/ap-1/reply", link_envelope_body(decision), tb), "relay_http_409");
    // The requester's cancel after the reply conflicts and reaches nobody; the reply stands.
    const auto b_mail = m.relay.mailbox("dev-b");
    const std::string late_cancel = model_envelope("approval_cancel", "ap-1", "dev-b");
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals/ap-1/cancel", link_envelope_body(late_cancel), ta),
              "relay_http_409");
    EXPECT_EQ(m.relay.approval_state("ap-1"), "replied");
    EXPECT_EQ(m.relay.mailbox("dev-b"), b_mail);
    // Filing the same id again after the reply is refused as well, so a decided approval cannot be
    // opened anew.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals", approval_envelopes_body("ap-1", kModelNow + 600, filed), ta),
              "relay_http_409");

    // An approval id travels as one encoded path segment; one past its expiry is not pulled.
    const std::vector<std::string> odd = {model_envelope("approval_request", "a/b c", "dev-b")};
    // The expiry that counts is the one in the request body. It is 60 seconds ahead, while the
    // envelope's own exp is 600, and after 60 seconds the approval is gone from the pull.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals", approval_envelopes_body("a/b c", kModelNow + 60, odd), ta),
              R"({"accepted":1})");
    EXPECT_EQ(waiting_for(m.relay, tb), odd);
    m.clock.advance(60'000);
    EXPECT_TRUE(waiting_for(m.relay, tb).empty());
    // The slash in the id must be sent as %2F, or it would split the path into two segments.
    // Expiry only ends the pull: the requester can still cancel the approval afterwards.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/approvals/a%2Fb%20c/cancel",
                         link_envelope_body(model_envelope("approval_cancel", "a/b c", "dev-b")), ta),
              R"({"ok":true})");
    EXPECT_EQ(m.relay.approval_state("a/b c"), "cancelled");
    // The two are the cancel pushed for ap-0 and the one for "a/b c". The late cancel of ap-1 was
    // never delivered.
    EXPECT_EQ(m.relay.mailbox("dev-b").size(), 2u);
}

TEST(TestRelay, MessagesGoToTheMailboxesOfTheSendersAccountUntilAcknowledged) {
    ModelRelay m;
    const std::string ta = model_session(m.relay, "dev-a", m.a);
    const std::string tb = model_session(m.relay, "dev-b", m.b);
    ASSERT_FALSE(ta.empty() || tb.empty());
    // Two of the four can be delivered. dev-c belongs to another account and dev-nobody does not
    // exist; both are skipped without an error, so the count is 2 and the upload still succeeds.
    const std::vector<std::string> sent = {model_envelope("grant", "g-1", "dev-b"), model_envelope("grant", "g-2", "dev-c"),
                                           model_envelope("directive", "d-1", "dev-b"),
                                           model_envelope("grant", "g-3", "dev-nobody")};
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages", envelopes_body(sent), ta), R"({"accepted":2})");
    EXPECT_EQ(m.relay.mailbox("dev-b"), (std::vector<std::string>{sent[0], sent[2]}));
    EXPECT_TRUE(m.relay.mailbox("dev-c").empty());
    // Messages are not approvals: the initial pull does not hand them out.
    EXPECT_TRUE(waiting_for(m.relay, tb).empty());

    // An acknowledgement of another type leaves the envelope; the right one removes it.
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", link_ack_body("g-1", "directive"), tb), R"({"ok":true})");
    // The acknowledgement was answered with ok although it matched nothing, so only the mailbox
    // shows whether an envelope was removed.
    EXPECT_EQ(m.relay.mailbox("dev-b").size(), 2u);
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", link_ack_body("g-1", "grant"), tb), R"({"ok":true})");
    EXPECT_EQ(m.relay.mailbox("dev-b"), std::vector<std::string>{sent[2]});

    const struct {
        const char* name;
        std::string path;
        std::string body;
    } refused[] = {
        {"not JSON", "v1/messages", "envelopes"},
        {"no envelopes", "v1/messages", "{}"},
        {"an envelope without to", "v1/messages", R"({"envelopes":[{"id":"x","type":"grant"}]})"},
        {"an envelope that is no object", "v1/messages", R"({"envelopes":[1]})"},
        {"an approval without exp", "v1/approvals", R"({"id":"x","envelopes":[]})"},
        {"ids that are no texts", "v1/messages/ack", R"({"ids":[1],"type":"grant"})"},
    };
    // The session is valid throughout, so the 400 comes from the body alone.
    for (const auto& c : refused)
        EXPECT_EQ(model_call(m.relay, "POST", c.path, c.body, ta), "relay_http_400") << c.name;
    EXPECT_EQ(m.relay.mailbox("dev-b"), std::vector<std::string>{sent[2]});
}

TEST(TestRelay, AScriptedStatusOrBodyAnswersInPlaceOfTheModel) {
    ModelRelay m;
    const std::string tb = model_session(m.relay, "dev-b", m.b);
    ASSERT_FALSE(tb.empty());
    ASSERT_TRUE(m.relay.push_envelope("dev-b", model_envelope("grant", "g-1", "dev-b")).ok());
    // The key is the method and the full path with its leading slash, unlike the paths given to
    // model_call.
    m.relay.script("POST /v1/messages/ack", {503, "5"});
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", link_ack_body("g-1", "grant"), tb), "relay_http_503");
    // With a body but no status, the body is returned as a success, and its text reaches the
    // caller unchanged.
    m.relay.script("POST /v1/messages/ack", {std::nullopt, std::nullopt, R"({"ok":false})"});
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", link_ack_body("g-1", "grant"), tb), R"({"ok":false})");
    // Both acknowledgements named the right envelope, yet it is still there: a scripted answer
    // keeps the request from acting on the model.
    EXPECT_EQ(m.relay.mailbox("dev-b").size(), 1u);
    // Without a status or a body the model answers, shaped by the rest of the script.
    m.relay.script("POST /v1/messages/ack", {});
    EXPECT_EQ(model_call(m.relay, "POST", "v1/messages/ack", link_ack_body("g-1", "grant"), tb), R"({"ok":true})");
    EXPECT_TRUE(m.relay.mailbox("dev-b").empty());
}

// A push is sorted by the envelope's type, as an upload is: an approval_request waits as an
// approval, while a grant goes to the mailbox.
TEST(TestRelay, PushedEnvelopesAreFiledAsAPeersUploadWouldBe) {
    ModelRelay m;
    const std::string tb = model_session(m.relay, "dev-b", m.b);
    ASSERT_FALSE(tb.empty());
    const std::string request = model_envelope("approval_request", "ap-7", "dev-b");
    const std::string grant = model_envelope("grant", "g-7", "dev-b");
    EXPECT_TRUE(m.relay.push_envelope("dev-b", request).ok());
    EXPECT_TRUE(m.relay.push_envelope("dev-b", grant).ok());
    EXPECT_EQ(waiting_for(m.relay, tb), std::vector<std::string>{request});
    EXPECT_EQ(m.relay.mailbox("dev-b"), std::vector<std::string>{grant});
    // Pushing needs a registered device and an envelope with a type. For an approval_request, an
    // id and a type are still not enough.
    EXPECT_FALSE(m.relay.push_envelope("dev-nobody", grant).ok());
    EXPECT_FALSE(m.relay.push_envelope("dev-b", R"({"id":"x"})").ok());
    EXPECT_FALSE(m.relay.push_envelope("dev-b", R"({"id":"x","type":"approval_request"})").ok());
    // Direct registration checks the key as the HTTP route does: one-byte coordinates are no P-256
    // point.
    EXPECT_FALSE(m.relay.register_device("dev-d", "acc-1", R"({"kty":"EC","crv":"P-256","x":"AA","y":"AA"})").ok());
    EXPECT_FALSE(m.relay.register_device("dev-d", "acc-1", R"({"kty":"EC","crv":"P-256","x":"AA","y":"AA","d":"AA"})").ok());
}

TEST(TestRelay, TestCommandsAndRequestLines) {
    TestRelay relay;
    const ModelDevice device;
    // The relay runs on the system clock here.
    const std::string envelope = model_envelope("approval_request", "ap-1", "dev-1", 4'102'444'800);
    // The rows share one relay and run in order: dev-1 must be registered before the push to it
    // can succeed. Input that is not a single JSON object has no command to name, so its answer
    // carries null there.
    const struct {
        std::string line;
        std::string answer;
    } cases[] = {
        {R"({"op":"register_device","device_id":"dev-1","account_id":"acc-1","dk_pub":)" + device.dk_pub() + "}",
         R"({"command":"register_device","ok":true})"},
        {R"({"op":"push_envelope","device_id":"dev-1","envelope":)" + envelope + "}",
         R"({"command":"push_envelope","ok":true})"},
        {R"({"op":"push_envelope","device_id":"dev-2","envelope":)" + envelope + "}",
         R"({"command":"push_envelope","ok":false,"error":"no such device"})"},
        {R"({"op":"register_device","device_id":"dev-1"})",
         R"({"command":"register_device","ok":false,"error":"needs device_id, account_id and dk_pub"})"},
        {R"({"op":"forget"})", R"({"command":"forget","ok":false,"error":"unknown command"})"},
        {R"(["op"])", R"({"command":null,"ok":false,"error":"a command is one JSON object"})"},
        {R"({"op":)", R"({"command":null,"ok":false,"error":"a command is one JSON object"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ct::test::run_relay_command(relay, c.line), c.answer) << c.line;
    // Signing in shows that the commands changed the relay and did not just report success. The
    // pull then finds the pushed envelope with its spaces kept, so the command passes the envelope
    // on as the text it was given.
    const std::string token = model_session(relay, "dev-1", device);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(waiting_for(relay, token), std::vector<std::string>{envelope});

    TestRelay::Recorded request{"POST", "/v1/messages/ack", {{"Host", "127.0.0.1"}, {"Authorization", "Device t"}},
                                "{\"ids\":[\"a\"]}"};
    // Headers are written as a list of pairs, which keeps their order and could hold a repeated
    // name. The body becomes one JSON string, with its quotes escaped.
    EXPECT_EQ(ct::test::request_line(request),
              R"({"method":"POST","target":"/v1/messages/ack","headers":[["Host","127.0.0.1"],["Authorization","Device t"]],"body":"{\"ids\":[\"a\"]}"})");
}

}  // namespace
}  // namespace ct::relay_client
