// Making a pairing offer: the relay URL rule, the token forms, the reply, the lifetime and the
// replacement of an older offer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "pairing_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

// The cases call create_pair_offer directly on the fixture's runtime and slot, with no relay and
// no owner's confirmation in between, and then read the slot and the audit entries.
class PairingOffer : public PairingTest {};

TEST_F(PairingOffer, OnlyHttpsWithAPlainHostIsARelayUrl) {
    auto accepted = create_pair_offer(runtime, slot, "https://relay.example:8443");
    ASSERT_TRUE(accepted.ok());
    EXPECT_TRUE(accepted->at("uri").get<ct::base::json::String>().starts_with("ct-pair://relay.example:8443/"));
    // The accepted offer is dropped so that the loop can show that a refused URL leaves the slot
    // empty.
    slot.drop();
    // Only a bare origin passes: even a lone trailing slash is refused, and the scheme must be in
    // lower case.
    for (const char* url : {"https://relay.example/path", "https://relay.example/", "https://relay.example?q=1",
                            "https://relay.example#f", "https://user@relay.example", "https://relay example",
                            "https://relay\\example", "http://relay.example", "HTTPS://relay.example", "https://",
                            ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(pairing_code_of(create_pair_offer(runtime, slot, url)), "invalid_relay_url");
        EXPECT_FALSE(slot.pending.has_value());
    }
    // The single entry comes from the accepted offer; a refused URL is turned down before anything
    // is written.
    EXPECT_EQ(chain_ops(), std::vector<std::string>{"pair_started"});
}

TEST_F(PairingOffer, TheReplyCarriesTheOfferTokenUriAndExpiry) {
    auto reply = create_pair_offer(runtime, slot, "https://relay.example");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->at("sas"), "");
    const std::string token(reply->at("token").get<ct::base::json::String>());
    // 16 bytes are 128 bits, which take 22 base64url characters of 6 bits without padding.
    ASSERT_EQ(token.size(), 22U);
    const auto raw = ct::base::base64url_decode(token).value();
    ASSERT_EQ(raw.size(), 16U);
    EXPECT_EQ(reply->at("offer").at("token_hash"), ct::base::json::text(ct::base::to_hex(ct::base::crypto::sha256(raw))));
    EXPECT_EQ(reply->at("offer").at("initiator"), ct::records::to_value(own));
    const std::string uri(reply->at("uri").get<ct::base::json::String>());
    // The URI holds the same 16 bytes as `token`, but in base32.
    EXPECT_EQ(uri, "ct-pair://relay.example/" + base32_encode(raw));
    EXPECT_EQ(uri.size(), std::string("ct-pair://relay.example/").size() + 26);
    EXPECT_EQ(reply->at("qr_data"), reply->at("uri"));
    EXPECT_EQ(reply->at("expires_at"), 1600);
    ASSERT_TRUE(slot.pending.has_value());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), slot.pending->token.data()));
    EXPECT_EQ(slot.pending->expires_at, 1600);
    EXPECT_FALSE(slot.pending->candidate || slot.pending->sas || slot.pending->relay);
    // The audit entry must give the same expiry as the reply and the slot.
    EXPECT_EQ(number("SELECT json_extract(entry_json,'$.expires_at') FROM remote_audit"), 1600);
}

TEST_F(PairingOffer, Base32IsTheRfc4648AlphabetWithoutPadding) {
    auto bytes = [](std::string_view s) {
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    EXPECT_EQ(base32_encode(bytes("")), "");
    // "f" is 01100110: the first five bits, 01100, are 12 or M, and the other three are filled
    // with zeros to 11000, which is 24 or Y.
    EXPECT_EQ(base32_encode(bytes("f")), "MY");
    EXPECT_EQ(base32_encode(bytes("fo")), "MZXQ");
    EXPECT_EQ(base32_encode(bytes("foobar")), "MZXW6YTBOI");
    // 128 one bits give 25 groups of 11111 (31, written 7); the last three become 11100, which is
    // 28, written 4.
    EXPECT_EQ(base32_encode(std::vector<std::uint8_t>(16, 0xff)), std::string(25, '7') + "4");
}

TEST_F(PairingOffer, AConfirmationIsCheckedUntilTheExpirySecondAndRefusedAfter) {
    offer();
    clock.now = 1600;
    // The expiry second still counts as in time, so the refusal is for the missing joiner and not
    // for the time.
    EXPECT_EQ(pairing_code_of(apply_pair_confirm(runtime, slot, {})), "pair_not_accepted");
    clock.now = 1601;
    EXPECT_EQ(pairing_code_of(apply_pair_confirm(runtime, slot, {})), "expired");
    bool changed = false;
    EXPECT_EQ(pairing_code_of(expire_pairing(runtime, slot, 1600, changed)), "ok");
    // Neither refused confirmation cleared the slot, and expiring at 1600 itself ends nothing.
    EXPECT_TRUE(slot.pending.has_value());
    EXPECT_FALSE(changed);
}

TEST_F(PairingOffer, ANewOfferReplacesTheOldOneAndClearsTheLastOutcome) {
    const std::string first = offer();
    slot.last_outcome = Json::object({{"state", "failed"}});
    const std::string second = offer();
    EXPECT_NE(first, second);
    EXPECT_TRUE(slot.last_outcome.is_null());
    ct::test::PairingTestDevice phone("dev-phone");
    // A join with the old token is refused without harm to the new offer, which the next line
    // still joins.
    EXPECT_EQ(pairing_code_of(record_pair_join(runtime, slot, phone.accept(first))), "unknown_token");
    EXPECT_EQ(pairing_code_of(record_pair_join(runtime, slot, phone.accept(second))), "ok");
}

TEST_F(PairingOffer, AFailedStartedEntryIsReturnedAndTheOfferStays) {
    failing_audit_ops = {"pair_started"};
    // The slot is filled although the entry cannot be written, so a caller that gets this error
    // still finds a pending offer.
    EXPECT_EQ(pairing_code_of(create_pair_offer(runtime, slot, "https://relay.example")), "audit_unavailable");
    ASSERT_TRUE(slot.pending.has_value());
    EXPECT_EQ(slot.pending->token.size(), 16U);
}

}  // namespace
}  // namespace ct::remote::store::testing
