// The joining side's completion exchange over real runtimes and approvals databases: the relay's
// completion answer given by the test, the authentication and the delivery of the sealed accept
// through the real relay control queue and pipe, and the accept opened by the offering helper.
#include "ct-remote/pairing/finish_relay.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "ct-records/device_keys.hpp"
#include "ct-records/relay_bodies.hpp"
#include "ct-remote/relay/inbound_envelopes.hpp"
#include "ct-remote/pairing/offer_relay.hpp"
#include "ct-remote/pairing/sas.hpp"
#include "relay_pairing_fixture.hpp"

namespace ct::remote::testing {
namespace {

using ct::records::RelayControlOp;
using ct::test::relay_code;

// Device a plays the offering side and b the joining side in every test here: finish() runs on b's
// runtime, and a's record is the initiator named in the completion.
class PairFinishRelay : public RelayPairingTest {
  protected:
    void SetUp() override {
        RelayPairingTest::SetUp();
        // The id pr-7 ties the pieces together: completion() repeats it, and the sealed accept
        // must carry it as its envelope id.
        relay.answer(RelayControlOp::pair_start, {pair_started_answer("pr-7")});
        relay.answer(RelayControlOp::messages, {accepted_envelopes(1)});
        make_pairing_peer(a, "dev-a");
        make_pairing_peer(b, "dev-b");
        report_relay_connected(a);
        report_relay_connected(b);
    }

    // The expiry is taken as raw Json so that a case can pass a fraction, a string or an oversized
    // integer. With a typed parameter those values would be converted before the code under test
    // saw them.
    ct::records::PairCompleteResponse completion(Json expires_at) const {
        ct::records::PairCompleteResponse response;
        response.pairing_id = "pr-7";
        response.initiator = a.record;
        response.account_id = std::string("acct-1");
        response.extra_fields["expires_at"] = std::move(expires_at);
        return response;
    }

    // The default token is a fixed 16 bytes, so a test can recompute the expected code from the
    // same bytes. A test that needs device a to open the accept must pass the token of a's real
    // offer instead.
    ct::base::Result<Json> finish(ct::records::PairCompleteResponse response,
                                  const std::vector<std::uint8_t>& token = std::vector<std::uint8_t>(16, 0x42)) {
        RelayPullOptions options;
        options.started = [this] { ++tasks_started; };
        return run(finish_pairing_with_relay(b.rt->runtime, link(), ct::base::SecretBuffer(std::span(token)),
                                             std::move(response), options));
    }

    // Counts calls of the started callback: one after a delivered accept, none after a failed
    // delivery.
    std::atomic<int> tasks_started{0};
};

TEST_F(PairFinishRelay, TheJoinerSendsItsSealedAcceptAndBothHelpersShowTheSameCode) {
    // The offering helper registers its offer at the same relay.
    const auto offer = run(register_pair_offer_at_relay(a.rt->runtime, link()));
    ASSERT_TRUE(offer.ok()) << relay_code(offer);
    // The token must be the one device a holds for its offer; with the default token the two
    // helpers would not arrive at the same code.
    const auto token = ct::base::base64url_decode(offer->at("token").get<ct::base::json::String>()).value();

    const auto reply = finish(completion(kIssueNow + 600), token);
    ASSERT_TRUE(reply.ok()) << relay_code(reply);
    // The offering record goes first and the joining one second, whichever helper computes the
    // code. Both sides have to keep that order to compare like with like.
    const std::string sas = compute_pairing_sas(token, a.record, b.record).value();
    Json expected = Json::object();
    expected["sas"] = ct::base::json::text(sas);
    expected["expires_at"] = kIssueNow + 600;
    expected["state"] = "waiting";
    EXPECT_EQ(*reply, expected);

    const auto messages = jobs_of(RelayControlOp::messages);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].device_id, std::optional<std::string>("dev-b"));
    const auto& envelopes = std::get<ct::records::SendMessagesRequest>(messages[0].command.params).envelopes;
    ASSERT_EQ(envelopes.size(), 1u);
    const ct::records::Envelope& accept = envelopes[0];
    EXPECT_EQ(accept.type.text(), "pair_accept");
    EXPECT_EQ(accept.id, "pr-7");
    EXPECT_EQ(accept.exp, kIssueNow + 600);
    EXPECT_EQ(accept.from, "dev-b");
    EXPECT_EQ(accept.to, "dev-a");
    // The token travels only inside the sealed accept.
    const std::string token_text = ct::base::base64url_encode(token);
    // The accept envelope is passed in as one more place to search, so a token readable in its
    // outer fields would also fail the check.
    EXPECT_FALSE(anywhere(b, token_text, {ct::records::to_value(accept)}));
    // The authentication ran first, without a session, as dev-b.
    EXPECT_EQ(relay.ops(), (std::vector<std::string>{"authenticate", "pair_start", "authenticate", "messages"}));
    // Jobs 0 and 1 come from a's offer registration, so index 2 is b's own authentication. It has
    // no device id, unlike the messages job after it, which is sent as dev-b.
    EXPECT_FALSE(relay.jobs()[2].device_id.has_value());

    const auto joined = pending_view(b);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->sas, std::optional<std::string>(sas));
    EXPECT_EQ(joined->candidate, std::optional<std::string>("dev-a"));
    EXPECT_EQ(joined->pairing_id, std::optional<std::string>("pr-7"));
    // This flag tells the two ends apart: b holds a pairing it joined, and its candidate is the
    // offering device.
    EXPECT_TRUE(joined->joining);
    EXPECT_EQ(joined->link_url, std::optional<std::string>("http://127.0.0.1:8787/"));
    EXPECT_EQ(joined->expires_at, kIssueNow + 600);
    EXPECT_EQ(tasks_started.load(), 1);

    // The offering helper opens the accept and computes the same six digits.
    ASSERT_EQ(ct::test::code_of(handle_inbound_envelope(a.runtime(), accept)), "ok");
    const auto offered = pending_view(a);
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->candidate, std::optional<std::string>("dev-b"));
    EXPECT_EQ(offered->sas, std::optional<std::string>(sas));
    // No grants for all peers were issued: the accept announces none.
    EXPECT_EQ(a.with_db([](store::RemoteStore&, StateGuard& state) {
        return state.maps().pairing.pending->global_grants;
    }),
              0u);
}

// An expiry is accepted when it lies after now and at most 600 seconds ahead. With 600 the call
// succeeds, with 601 or 0 it ends as expired. Account, initiator and key checks also come before
// the first relay job.
TEST_F(PairFinishRelay, TheCompletionIsCheckedBeforeAnyRelayJob) {
    ct::records::DeviceRecord incoherent = a.record;
    incoherent.ak_s.reset();
    // The expected code is taken from the key check itself, so the case requires that
    // finish_pairing_with_relay passes that code on unchanged. The assertion below makes sure the
    // altered record really is refused.
    const std::string incoherent_code = ct::test::code_of(ct::records::check_device_approval_keys(incoherent));
    ASSERT_NE(incoherent_code, "ok");

    struct Case {
        const char* name;
        std::function<ct::records::PairCompleteResponse()> response;
        std::string code;
    };
    // The JSON type counts as well as the value: now plus 300 is inside the window, yet it is
    // refused when stored as a double or a string. The largest unsigned 64-bit number is an
    // integer but does not fit a signed one.
    const std::vector<Case> cases = {
        {"expires now", [&] { return completion(kIssueNow); }, "expired"},
        {"expires in 601 s", [&] { return completion(kIssueNow + 601); }, "expired"},
        {"expired a second ago", [&] { return completion(kIssueNow - 1); }, "expired"},
        {"a fraction", [&] { return completion(Json(static_cast<double>(kIssueNow) + 300.5)); },
         "invalid_remote_response"},
        {"a whole number written as a fraction", [&] { return completion(Json(static_cast<double>(kIssueNow + 300))); },
         "invalid_remote_response"},
        {"a quoted number", [&] { return completion(Json(std::to_string(kIssueNow + 300).c_str())); },
         "invalid_remote_response"},
        {"beyond 64 bits", [&] { return completion(Json(std::numeric_limits<std::uint64_t>::max())); },
         "invalid_remote_response"},
        {"no expiry",
         [&] {
             auto response = completion(kIssueNow + 300);
             response.extra_fields.erase("expires_at");
             return response;
         },
         "invalid_remote_response"},
        {"no account",
         [&] {
             auto response = completion(kIssueNow + 300);
             response.account_id.reset();
             return response;
         },
         "wrong_account"},
        {"another account",
         [&] {
             auto response = completion(kIssueNow + 300);
             response.account_id = std::string("acct-2");
             return response;
         },
         "wrong_account"},
        {"an offering device with this device's id",
         [&] {
             auto response = completion(kIssueNow + 300);
             // The initiator is replaced by b's own record, so the device would be pairing with
             // itself; this is reported with the same code as a foreign account.
             response.initiator = b.record;
             return response;
         },
         "wrong_account"},
        {"an offering device whose keys do not fit its capabilities",
         [&] {
             auto response = completion(kIssueNow + 300);
             response.initiator = incoherent;
             return response;
         },
         incoherent_code},
    };
    // The cases share one runtime and one relay. The job list is never cleared, so finding it
    // empty after each case shows that no case so far has reached the relay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relay_code(finish(c.response())), c.code);
        EXPECT_TRUE(relay.jobs().empty());
        EXPECT_FALSE(pending_view(b).has_value());
    }
    // The upper bound itself is accepted.
    EXPECT_EQ(relay_code(finish(completion(kIssueNow + 600))), "ok");
}

TEST_F(PairFinishRelay, AFailedDeliveryKeepsThePendingPairingWithItsCode) {
    // This answer is used instead of the accepted one from SetUp, so authentication succeeds and
    // only the sending of the accept fails.
    relay.answer(RelayControlOp::messages, {relay_failure("rate_limited")});
    EXPECT_EQ(relay_code(finish(completion(kIssueNow + 300))), "rate_limited");
    // The pairing is recorded once authentication has succeeded, and a failed delivery does not
    // take it back. The owner can still see the code and the pairing id.
    const auto pending = pending_view(b);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->sas,
              std::optional<std::string>(
                  compute_pairing_sas(std::vector<std::uint8_t>(16, 0x42), a.record, b.record).value()));
    EXPECT_EQ(pending->pairing_id, std::optional<std::string>("pr-7"));
    EXPECT_EQ(tasks_started.load(), 0);

    // A failed authentication records nothing: the earlier pairing is still the one pending.
    relay.answer(RelayControlOp::authenticate, {relay_failure("unauthorized")});
    auto other = completion(kIssueNow + 300);
    // A different id makes the last check meaningful: had the refused attempt been recorded, pr-8
    // would have replaced pr-7.
    other.pairing_id = "pr-8";
    EXPECT_EQ(relay_code(finish(other)), "unauthorized");
    EXPECT_EQ(pending_view(b)->pairing_id, std::optional<std::string>("pr-7"));
}

}  // namespace
}  // namespace ct::remote::testing
