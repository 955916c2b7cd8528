// The pairing code against fixtures computed once outside the project, and its rules: item
// order, approval-key source, the split-identity form, the digits step and the confirmation.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-records/record.hpp"
#include "ct-remote/pairing/sas.hpp"
#include "support/key_signer.hpp"
#include "support/pairing_test_device.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using ct::records::ApprovalKey;
using ct::records::DeviceRecord;

// Turns a result into one comparable text: "ok" for success, the error's code for a failure, and
// "?" for an error that carries no code.
template <class R>
std::string sas_code_of(const R& result) {
    return result.ok() ? "ok" : result.error().code.value_or("?");
}

// Parses from the view's own range, since a string_view need not end in a null. Malformed text
// throws and so fails the test that uses it.
Json sas_json(std::string_view text) { return Json::parse(text.begin(), text.end()); }

// Golden inputs: keys derived from fixed seeds, the token 0x10..0x1f; the codes were computed
// with Python's hashlib and big integers from the same bytes.
constexpr std::string_view kInitiatorDkPub =
    R"({"kty":"EC","crv":"P-256","x":"wJ4ymUe8X-NMmd99g2BszhVmzy5V34ACl6ur6pTsW6I","y":"avnshlqKlVw8N1RyBf3EeXIfb2zFm70uWvN9VijbeOI"})";
constexpr std::string_view kInitiatorDkSig =
    R"({"kty":"EC","crv":"P-256","x":"JKbkdQCnxfZ_KHfnxk4DEq1Didm7Xi0iNCPftLKLYqI","y":"8y2vhwW9O8w2LyAENs-06NjOwwd04LNjXgNso6G_fI8"})";
constexpr std::string_view kJoinerDkPub =
    R"({"kty":"EC","crv":"P-256","x":"FLMOsKWIq0ptuGn_l3aHFHjsHsU3p3SYaWJmFrp_4n8","y":"-ClbU1NTmSJRWa8y6jXjDPvENKLIir4CyB8UNWoaD5w"})";
constexpr std::string_view kJoinerAkQ =
    R"({"pub":{"kty":"EC","crv":"P-256","x":"mYooKJrO8aid9RlP8f3cSHzsC2Tl_O8llK0u6gfCbls","y":"zdXvoh0nrvXBduwHNh8VxrAqIyHI000xgQp7yaL-p14"},"alg":"ES256"})";
constexpr std::string_view kJoinerAkS =
    R"({"pub":{"kty":"EC","crv":"P-256","x":"l12jutwpXDfBCFL-LWTGFYq9Dl8aGOhZ3uWSU28qVJE","y":"Ox499okx8rsrsC2eVgHLOhWI_Zu2WJrYNmPrXswv2V0"},"alg":"ES256"})";
constexpr std::string_view kStandardSas = "443084";
// The code for the same token and devices once kInitiatorDkSig is added to the initiator's record;
// nothing else differs from the input of kStandardSas.
constexpr std::string_view kSplitSas = "816714";

// The end value 0x20 is left out, which gives exactly the 16 bytes a token must have.
std::vector<std::uint8_t> golden_token() {
    std::vector<std::uint8_t> token;
    for (std::uint8_t b = 0x10; b < 0x20; ++b)
        token.push_back(b);
    return token;
}

// Starts from the shared test record and replaces only the identity key. It has no dk_sig and no
// strong approval key unless a test adds them.
Json device_value(std::string_view id, std::string_view dk_pub) {
    Json device = ct::test::device_record_value(id);
    device["dk_pub"] = sas_json(dk_pub);
    return device;
}

DeviceRecord read_device(const Json& value) { return ct::records::from_value<DeviceRecord>(value).value(); }

DeviceRecord golden_initiator() { return read_device(device_value("dev-init", kInitiatorDkPub)); }

// Carries both a quick and a strong approval key, so a code can be computed from the joiner's side
// alone when the initiator has neither.
DeviceRecord golden_joiner() {
    Json device = device_value("dev-join", kJoinerDkPub);
    device["ak_q"] = sas_json(kJoinerAkQ);
    device["ak_s"] = sas_json(kJoinerAkS);
    device["caps"] = Json::array({"approve_quick", "approve_strong"});
    return read_device(device);
}

TEST(PairingSas, TheGoldenFixturesMatchInBothForms) {
    const auto token = golden_token();
    EXPECT_EQ(compute_pairing_sas(token, golden_initiator(), golden_joiner()).value(), kStandardSas);

    Json split = device_value("dev-init", kInitiatorDkPub);
    split["dk_sig"] = Json::object({{"pub", sas_json(kInitiatorDkSig)}, {"alg", "ES256"}});
    EXPECT_EQ(compute_pairing_sas(token, read_device(split), golden_joiner()).value(), kSplitSas);
}

// Only the two identity keys trade places while the approval keys stay the same. Equal codes
// therefore show that the function sorts the identity items itself, and that both devices reach
// one code whichever they call first.
TEST(PairingSas, TheIdentityItemsAreOrderedBytewiseWhicheverDeviceComesFirst) {
    const auto token = golden_token();
    const DeviceRecord a = golden_initiator();
    const DeviceRecord b = golden_joiner();
    const auto one = pairing_sas_from_keys(token, a.dk_pub, b.dk_pub, &*b.ak_q, *b.ak_s);
    const auto other = pairing_sas_from_keys(token, b.dk_pub, a.dk_pub, &*b.ak_q, *b.ak_s);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(one.value(), kStandardSas);
    EXPECT_EQ(other.value(), kStandardSas);
}

// The identity items are sorted, so swapping the roles alone cannot change them. What changes is
// whose approval keys go in: the joiner's are preferred, and the initiator now has a strong key of
// its own.
TEST(PairingSas, SwappingRolesChangesTheCodeOnlyThroughTheApprovalKeySource) {
    const auto token = golden_token();
    ct::test::KeySigner initiator_strong;
    Json initiator_value = device_value("dev-init", kInitiatorDkPub);
    initiator_value["ak_s"] = initiator_strong.approval_key();
    initiator_value["caps"] = Json::array({"approve_strong"});
    const DeviceRecord initiator = read_device(initiator_value);
    const DeviceRecord joiner = golden_joiner();

    // The joiner's keys while it joins; the initiator's once the roles are swapped.
    EXPECT_EQ(compute_pairing_sas(token, initiator, joiner).value(), kStandardSas);
    const auto swapped = compute_pairing_sas(token, joiner, initiator).value();
    EXPECT_NE(swapped, kStandardSas);
    // The initiator's strong key is made by the test signer, so no fixed code exists for it and
    // the expected value is computed from the keys. The quick key is nullptr because this
    // initiator has none.
    EXPECT_EQ(swapped, pairing_sas_from_keys(token, initiator.dk_pub, joiner.dk_pub, nullptr, *initiator.ak_s).value());

    // A joiner without a strong key takes the initiator's keys; neither: no code.
    const DeviceRecord weak_joiner = read_device(device_value("dev-join", kJoinerDkPub));
    // The weak joiner has the same identity key as the golden one and no approval keys, so the
    // initiator's strong key is used and the code equals the swapped one.
    EXPECT_EQ(compute_pairing_sas(token, initiator, weak_joiner).value(), swapped);
    EXPECT_EQ(sas_code_of(compute_pairing_sas(token, golden_initiator(), weak_joiner)), "insufficient_level");
}

TEST(PairingSas, ADkSigInEitherRecordSelectsTheSplitIdentityForm) {
    const auto token = golden_token();
    const Json signing = Json::object({{"pub", sas_json(kInitiatorDkSig)}, {"alg", "ES256"}});
    for (const bool on_joiner : {false, true}) {
        SCOPED_TRACE(on_joiner ? "joiner" : "initiator");
        Json initiator = device_value("dev-init", kInitiatorDkPub);
        // Built from the full golden joiner, so its approval keys stay the same in both rounds and
        // only the place of the dk_sig varies.
        Json joiner = ct::records::to_value(golden_joiner());
        (on_joiner ? joiner : initiator)["dk_sig"] = signing;
        const auto split = compute_pairing_sas(token, read_device(initiator), read_device(joiner));
        ASSERT_TRUE(split.ok()) << sas_code_of(split);
        EXPECT_NE(split.value(), kStandardSas);
        // Searching backwards from position 0 can only match at the start, so this checks that
        // dk_pub is the first member of the item.
        EXPECT_EQ(split_identity_item(read_device(on_joiner ? joiner : initiator)).value().rfind("{\"dk_pub\":", 0), 0U);
    }
    // A device without a dk_sig still yields an item of the same shape, with an explicit null in
    // place of the missing key.
    EXPECT_EQ(split_identity_item(golden_joiner()).value(),
              "{\"dk_pub\":" + ct::records::to_canonical_json(golden_joiner().dk_pub).value() + ",\"dk_sig\":null}");
}

TEST(PairingSas, RefusesBadIdentityKeysAndTokensOfTheWrongLength) {
    ct::test::RsaKeySigner rsa;
    struct Case {
        const char* name;
        // An unset optional leaves the member out of the record, while a Json null writes
        // "dk_sig":null. The difference matters: a missing key means the standard form, a null one
        // is refused as invalid_key.
        std::optional<Json> dk_sig;
        std::size_t token_size;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"dk_sig null", Json(nullptr), 16, "invalid_key"},
        {"RS256 dk_sig", rsa.approval_key(), 16, "unsupported_algorithm"},
        {"token of 15 bytes", std::nullopt, 15, "invalid_encoding"},
        {"token of 17 bytes", std::nullopt, 17, "invalid_encoding"},
        {"split form, token of 15 bytes", Json::object({{"pub", sas_json(kInitiatorDkSig)}, {"alg", "ES256"}}), 15,
         "invalid_encoding"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json initiator = device_value("dev-init", kInitiatorDkPub);
        if (c.dk_sig)
            initiator["dk_sig"] = *c.dk_sig;
        std::vector<std::uint8_t> sized(c.token_size, 0x42);
        // The record reader accepts all of these records, so the code compared here comes from the
        // SAS computation.
        EXPECT_EQ(sas_code_of(compute_pairing_sas(sized, read_device(initiator), golden_joiner())), c.code);
    }
    const DeviceRecord joiner = golden_joiner();
    // The function that takes bare keys checks the token length as well, so a caller who goes past
    // the device records gets the same refusal.
    for (const std::size_t size : {15U, 17U}) {
        std::vector<std::uint8_t> sized(size, 1);
        EXPECT_EQ(sas_code_of(pairing_sas_from_keys(sized, joiner.dk_pub, joiner.dk_pub, nullptr, *joiner.ak_s)),
                  "invalid_encoding");
    }
}

// The digest is read as one big-endian number. Shorter numbers are padded with zeros on the left
// to six digits; longer ones keep their first six. 1234567 gives "123456" and not "234567", which
// a remainder by a million would give.
TEST(PairingSas, TheDigitsAreTheSixLeadingDecimalDigitsOfTheDigest) {
    auto digest_of = [](std::uint64_t low) {
        ct::base::crypto::Sha256Digest d{};
        // Writes the value into the last eight bytes, lowest byte last. For 12345, which is
        // 0x3039, byte 31 becomes 0x39 and byte 30 becomes 0x30, and the rest stay zero.
        for (int i = 0; i < 8; ++i)
            d[31 - i] = static_cast<std::uint8_t>(low >> (8 * i));
        return d;
    };
    ct::base::crypto::Sha256Digest all_ones{};
    all_ones.fill(0xff);
    EXPECT_EQ(sas_digits(digest_of(0)), "000000");
    EXPECT_EQ(sas_digits(digest_of(12345)), "012345");
    EXPECT_EQ(sas_digits(digest_of(99999)), "099999");
    EXPECT_EQ(sas_digits(digest_of(999999)), "999999");
    EXPECT_EQ(sas_digits(digest_of(1234567)), "123456");
    EXPECT_EQ(sas_digits(all_ones), "115792");  // 2^256 - 1 = 115792089…
}

// The checks run in a fixed order, and each group below gets past one more of them: the form of
// the digits, equality with the expected code, reading the key, then the signature.
TEST(PairingSas, AConfirmationIsSixDigitsEqualToTheCodeThenItsSignature) {
    ct::test::PairingTestDevice phone("dev-phone");
    const ApprovalKey strong = *phone.record().ak_s;
    for (const char* sas : {"12345", "1234567", "12a456", ""}) {
        SCOPED_TRACE(sas);
        EXPECT_EQ(sas_code_of(verify_pair_confirmation(phone.confirm(sas), "123456", strong)), "invalid_encoding");
    }
    // A key that cannot even be read: a mismatch answers before any key or signature work.
    ApprovalKey unreadable;
    EXPECT_EQ(sas_code_of(verify_pair_confirmation(phone.confirm("654321"), "123456", unreadable)), "digest_mismatch");
    // The same unreadable key as above, now with matching digits: only at this point is the key
    // looked at, so the error changes from digest_mismatch to invalid_key.
    EXPECT_EQ(sas_code_of(verify_pair_confirmation(phone.confirm("123456"), "123456", unreadable)), "invalid_key");

    EXPECT_EQ(sas_code_of(verify_pair_confirmation(phone.confirm("123456"), "123456", strong)), "ok");
    // Members beyond the known ones are covered by the signature too. They are accepted as signed,
    // and changing one of them afterwards breaks the signature.
    auto extra = phone.confirm("123456", Json::object({{"exclude_global", true}, {"note", "kept"}}));
    EXPECT_EQ(sas_code_of(verify_pair_confirmation(extra, "123456", strong)), "ok");
    auto altered = extra;
    altered.extra_fields["note"] = "changed";
    EXPECT_EQ(sas_code_of(verify_pair_confirmation(altered, "123456", strong)), "invalid_signature");
    auto bad_sig = extra;
    bad_sig.sig = "not base64url!";
    EXPECT_EQ(sas_code_of(verify_pair_confirmation(bad_sig, "123456", strong)), "invalid_encoding");

    // The RSA key goes through the same check, and the code's leading zeros have to survive, as
    // the digits are handled as text and not as a number.
    ct::test::PairingTestDevice rsa_phone("dev-rsa", {.rsa_strong = true});
    EXPECT_EQ(rsa_phone.record().ak_s->alg, ct::records::SignatureAlgorithm::RS256);
    EXPECT_EQ(sas_code_of(verify_pair_confirmation(rsa_phone.confirm("000123"), "000123", *rsa_phone.record().ak_s)),
              "ok");
}

}  // namespace
}  // namespace ct::remote
