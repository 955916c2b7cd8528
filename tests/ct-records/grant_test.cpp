// Grants, their scope and budget, the unsigned form and the grant intent.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/grant.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::removed;
using test::text_of;
using test::tree;

// Base text that the cases below vary by JSON pointer. Confirm, the budget's bytes, the scope
// lists and extra members are left out, so an edit on those pointers adds a member instead of
// replacing one. The text must keep sig as its last member and a plain closing brace at the end,
// because later tests match on that tail or cut it off.
const std::string kGrant =
    R"({"kind":"grant","jti":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","iss":"dev-a","iss_alg":"ES256","iss_kind":"device",)"
    R"("aud":"dev-b","scope":{"level":"credential","credential":"gh/main","max_tier":"T1"},)"
    R"("budget":{"calls":10,"per":"24h"},"nbf":1718000000,"exp":1718086400,"origin":"settings","sig":"AAAA"})";
// Holds neither budget, confirm nor confirmation_token, and does hold exp. That is the shape an
// intent is written back in, so this text can serve both as input and as expected output.
const std::string kIntent =
    R"({"source":"settings","kind":"grant","aud":"dev-b","scope":{"level":"device","max_tier":"T0"},)"
    R"("nbf":1718000000,"exp":1718086400,"origin":"settings"})";

// A grant keeps three states apart for its optional members: absent, null and a value. Each
// accepted row must come back in the state it was given, so a null budget stays null and a missing
// one stays missing. The member exp is stricter: null is accepted, but leaving it out is an error.
TEST(GrantRecord, GrantReadingAndWritingTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads and writes back exactly as given
    };
    // The number rows sit on type edges: calls is unsigned, so -1 is refused, and nbf is signed
    // 64-bit, so 9223372036854775808 is one past its largest value. Unknown members are kept at
    // the top level, in the scope and in the budget alike.
    const Case cases[] = {
        {"plain", kGrant, ""},
        {"exp null", edit(kGrant, "/exp", "null"), ""},
        {"no exp", edit(kGrant, "/exp", removed), "missing field `exp`"},
        {"budget null", edit(kGrant, "/budget", "null"), ""},
        {"no budget", edit(kGrant, "/budget", removed), ""},
        {"confirm null", edit(kGrant, "/confirm", "null"), ""},
        {"confirm text", edit(kGrant, "/confirm", R"("Phone")"), ""},
        {"bytes null", edit(kGrant, "/budget/bytes", "null"), ""},
        {"bytes 0", edit(kGrant, "/budget/bytes", "0"), ""},
        {"scope lists null", edit(edit(edit(kGrant, "/scope/hosts", "null"), "/scope/methods", "null"), "/scope/paths",
                                  "null"),
         ""},
        {"scope lists", edit(edit(edit(kGrant, "/scope/hosts", R"(["h"])"), "/scope/methods", "[]"), "/scope/paths",
                             R"(["/a","/b"])"),
         ""},
        {"scope credential and agent null", edit(edit(kGrant, "/scope/credential", "null"), "/scope/agent", "null"),
         ""},
        {"scope without credential", edit(kGrant, "/scope/credential", removed), ""},
        {"extras everywhere", edit(edit(edit(kGrant, "/zz", "1"), "/scope/yy", "[]"), "/budget/xx", R"({"b":1,"a":0})"),
         ""},
        {"calls -1", edit(kGrant, "/budget/calls", "-1"), "invalid value: integer `-1`, expected u64"},
        {"calls 2.5", edit(kGrant, "/budget/calls", "2.5"), "invalid type: floating point `2.5`, expected u64"},
        {"nbf 2^63", edit(kGrant, "/nbf", "9223372036854775808"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"kind directive", edit(kGrant, "/kind", R"("directive")"), "unknown variant `directive`, expected `grant`"},
        {"no max_tier", edit(kGrant, "/scope/max_tier", removed), "missing field `max_tier`"},
        {"hosts text", edit(kGrant, "/scope/hosts", R"("h")"),
         "invalid type: string (value not shown), expected a sequence"},
        {"scope as array", edit(kGrant, "/scope", "[]"), "invalid type: sequence, expected struct GrantScope"},
        {"budget as array", edit(kGrant, "/budget", "[]"), "invalid type: sequence, expected struct Budget"},
        {"array", "[]", "invalid type: sequence, expected struct Grant"},
    };
    // Refused rows stop after the message check, since there is no record to write.
    for (const auto& c : cases) {
        const auto grant = from_json<Grant>(c.input);
        if (!c.error.empty()) {
            ASSERT_FALSE(grant.ok()) << c.name;
            EXPECT_EQ(grant.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(grant.ok()) << c.name << ": " << grant.error().message;
        // The written forms are compared as trees, not as texts: canonical text sorts its names
        // and compact text moves extra members behind the named ones, so neither has to match the
        // input character by character.
        EXPECT_EQ(to_value(*grant), tree(c.input)) << c.name;
        EXPECT_EQ(tree(text_of(to_json(*grant))), tree(c.input)) << c.name;
        EXPECT_EQ(tree(to_canonical_json(*grant).value()), tree(c.input)) << c.name;
        // The second entry point must yield an equal record, extras and null states included, not
        // merely succeed.
        const auto stored = parse_grant_json(c.input);
        ASSERT_TRUE(stored.ok()) << c.name;
        EXPECT_EQ(*stored, *grant) << c.name;
    }
}

// The extra zz is added before aa, yet the compact text ends with aa and then zz, both after sig.
// Extras in the scope and the budget likewise follow the last named member written there, which is
// max_tier or per.
TEST(GrantRecord, ExtrasFollowTheNamedMembersAndAreSigned) {
    const std::string input = edit(edit(edit(edit(kGrant, "/zz", "1"), "/aa", "2"), "/scope/yy", "[]"), "/budget/xx", "0");
    const auto grant = from_json<Grant>(input);
    ASSERT_TRUE(grant.ok());
    const std::string compact = text_of(to_json(*grant));
    EXPECT_NE(compact.find(R"("max_tier":"T1","yy":[]})"), std::string::npos) << compact;
    EXPECT_NE(compact.find(R"("per":"24h","xx":0})"), std::string::npos) << compact;
    EXPECT_TRUE(compact.ends_with(R"("sig":"AAAA","aa":2,"zz":1})")) << compact;
    const auto plain = from_json<Grant>(kGrant).value();
    // Clearing the extras at all three levels must restore the signing bytes of the plain grant,
    // which shows that nothing else differs. The budget can be dereferenced here because the base
    // text has one.
    auto without = *grant;
    without.extra_fields = Json::object();
    without.scope.extra_fields = Json::object();
    (*without.budget).extra_fields = Json::object();
    EXPECT_EQ(grant_signing_bytes(without).value(), grant_signing_bytes(plain).value());
    // One extra at a time, so that a level whose extras were left out of the signing bytes could
    // not hide behind the other two.
    for (const char* pointer : {"/zz", "/scope/yy", "/budget/xx"}) {
        const auto one = from_json<Grant>(edit(kGrant, pointer, "0")).value();
        EXPECT_NE(grant_signing_bytes(one).value(), grant_signing_bytes(plain).value()) << pointer;
    }
}

// The signature covers what was written, not only what it means: a null member and an absent one
// give different bytes. Folding the two together anywhere between reading and signing would change
// the bytes of a grant that is already signed.
TEST(GrantRecord, SigningBytesKeepEveryState) {
    const auto plain = from_json<Grant>(kGrant).value();
    auto resigned = plain;
    resigned.sig = "BBBB";
    EXPECT_EQ(grant_signing_bytes(resigned).value(), grant_signing_bytes(plain).value());
    // A plain substring search is enough, because no other name or value in the base grant
    // contains these three letters.
    EXPECT_EQ(grant_signing_bytes(plain)->find("sig"), std::string::npos);
    const auto confirm_null = from_json<Grant>(edit(kGrant, "/confirm", "null")).value();
    EXPECT_NE(grant_signing_bytes(confirm_null).value(), grant_signing_bytes(plain).value());
    const auto budget_null = from_json<Grant>(edit(kGrant, "/budget", "null")).value();
    const auto budget_absent = from_json<Grant>(edit(kGrant, "/budget", removed)).value();
    EXPECT_NE(grant_signing_bytes(budget_null).value(), grant_signing_bytes(budget_absent).value());
    // 9007199254740992 is 2^53. It fits the signed 64-bit exp and reads without error, but the
    // canonical form stops at 2^53 - 1, so the failure appears only when signing bytes are asked
    // for.
    const auto far = from_json<Grant>(edit(kGrant, "/exp", "9007199254740992")).value();
    const auto bytes = grant_signing_bytes(far);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error().code, "invalid_json");
}

// This reader takes a parsed tree and insists that sig is absent. Errors in single members are
// folded into one general message, unlike from_json, which names the member or the type.
TEST(GrantRecord, UnsignedForm) {
    const std::string unsigned_text = edit(kGrant, "/sig", removed);
    struct Case {
        const char* name;
        std::string input;
        std::string error;
    };
    const Case cases[] = {
        {"good", unsigned_text, ""},
        {"holds sig", kGrant, "unsigned input contains sig"},
        {"array", "[]", "expected unsigned object"},
        {"broken member", edit(unsigned_text, "/nbf", R"("soon")"), "invalid unsigned object"},
        {"missing member", edit(unsigned_text, "/aud", removed), "invalid unsigned object"},
    };
    for (const auto& c : cases) {
        const auto grant = unsigned_grant_from_json(tree(c.input));
        if (!c.error.empty()) {
            ASSERT_FALSE(grant.ok()) << c.name;
            EXPECT_EQ(grant.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(grant.ok()) << c.name << ": " << grant.error().message;
        EXPECT_EQ(grant->sig, "");
        // The comparison uses the fixed text and not the row's input, which holds as long as the
        // good row is the only one that reads. The empty sig set on reading must not reappear as a
        // member when written.
        EXPECT_EQ(unsigned_grant_to_value(*grant), tree(unsigned_text));
    }
}

// Four different causes end in the same code: a wrong top-level type, cut-off text, a member of
// the wrong type, and a repeated name. The last input is built by dropping the closing brace and
// appending a second aud.
TEST(GrantRecord, ParseGrantJsonFailsAsInvalidJson) {
    for (const std::string& input : {std::string("[]"), std::string("{"), edit(kGrant, "/iss", "1"),
                                    kGrant.substr(0, kGrant.size() - 1) + R"(,"aud":"x"})"}) {
        const auto grant = parse_grant_json(input);
        ASSERT_FALSE(grant.ok()) << input;
        EXPECT_EQ(grant.error().code, "invalid_json") << input;
    }
}

// An intent follows other rules than a grant. Unknown members are refused, an array form is
// accepted, a null budget, confirm or token is dropped on writing, and a missing exp is accepted
// and written as null.
TEST(GrantRecord, IntentTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;   // empty: reads
        std::string written;  // the compact text it is written as; empty: as given
    };
    const std::string scope = R"({"level":"device","max_tier":"T0"})";
    // The first eight members by position, with null for budget and exp. The closing bracket is
    // left off so that rows can add confirm, the token and a surplus element.
    const std::string eight = R"(["settings","grant","dev-b",)" + scope + R"(,null,1718000000,null,"settings")";
    const std::string no_exp = edit(kIntent, "/exp", removed);
    // For short arrays the reported length is the position of the first required member that is
    // missing, not the size of the input. With four elements, budget may be absent at index 4 but
    // nbf at index 5 may not, giving 5. With six, exp at index 6 may be absent but origin at index
    // 7 may not, giving 7.
    const Case cases[] = {
        {"object", kIntent, "", ""},
        {"no exp", no_exp, "", edit(no_exp, "/exp", "null")},
        {"budget, confirm and token null",
         edit(edit(edit(kIntent, "/budget", "null"), "/confirm", "null"), "/confirmation_token", "null"), "", kIntent},
        {"with confirmation", edit(edit(kIntent, "/confirm", R"("Phone")"), "/confirmation_token", R"("t")"), "", ""},
        {"label", edit(kIntent, "/label", R"("x")"),
         "unknown field `label`, expected one of `source`, `kind`, `aud`, `scope`, `budget`, `nbf`, `exp`, `origin`, "
         "`confirm`, `confirmation_token`",
         ""},
        {"array of 8", eight + "]", "", edit(kIntent, "/exp", "null")},
        {"array of 10", eight + R"(,"Phone","t"])", "",
         edit(edit(edit(kIntent, "/exp", "null"), "/confirm", R"("Phone")"), "/confirmation_token", R"("t")")},
        {"array of 4", R"(["settings","grant","dev-b",)" + scope + "]",
         "invalid length 5, expected struct GrantIntent with 10 elements", ""},
        {"array of 6", R"(["settings","grant","dev-b",)" + scope + ",null,1]",
         "invalid length 7, expected struct GrantIntent with 10 elements", ""},
        {"array of 11", eight + R"(,null,null,1])", "invalid length 11, expected fewer elements in array", ""},
        {"kind directive", edit(kIntent, "/kind", R"("directive")"), "unknown variant `directive`, expected `grant`",
         ""},
    };
    for (const auto& c : cases) {
        const auto intent = from_json<GrantIntent>(c.input);
        if (!c.error.empty()) {
            ASSERT_FALSE(intent.ok()) << c.name;
            EXPECT_EQ(intent.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(intent.ok()) << c.name << ": " << intent.error().message;
        const std::string expected = c.written.empty() ? c.input : c.written;
        EXPECT_EQ(to_value(*intent), tree(expected)) << c.name;
        EXPECT_EQ(tree(text_of(to_json(*intent))), tree(expected)) << c.name;
    }
}

// An answer with a label and token signs different text from the first request. Once both are
// reset, the text must equal the first one exactly, so the two rounds can be matched by it. This
// works only because empty optionals leave no null behind.
TEST(GrantRecord, IntentSigningTextAcrossConfirmationRounds) {
    const auto first = from_json<GrantIntent>(kIntent).value();
    auto answer = from_json<GrantIntent>(
                      edit(edit(kIntent, "/confirm", R"("Phone")"), "/confirmation_token", R"("tok")"))
                      .value();
    EXPECT_NE(grant_intent_signing_json(answer).value(), grant_intent_signing_json(first).value());
    answer.confirm.reset();
    answer.confirmation_token.reset();
    EXPECT_EQ(grant_intent_signing_json(answer).value(), grant_intent_signing_json(first).value());
    EXPECT_EQ(grant_intent_signing_json(first).value(),
              R"({"aud":"dev-b","exp":1718086400,"kind":"grant","nbf":1718000000,"origin":"settings",)"
              R"("scope":{"level":"device","max_tier":"T0"},"source":"settings"})");
}

TEST(GrantRecord, ConfirmationValue) {
    // The values are given by position, and the device id and label are neighbouring texts, so
    // swapping them would still compile and show up only in the text compared below.
    const GrantConfirmation confirmation{"tok", 1718000300, "dev-b", "Phone", 1};
    EXPECT_EQ(text_of(to_json(confirmation)),
              R"({"confirmation_token":"tok","expires_at":1718000300,"device_id":"dev-b","label":"Phone",)"
              R"("confirmations_left":1})");
    EXPECT_EQ(to_value(confirmation), tree(text_of(to_json(confirmation))));
}

}  // namespace
}  // namespace ct::records
