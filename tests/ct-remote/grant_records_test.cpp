// The JSON objects stored beside every grant row: their canonical texts and their readers.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/record.hpp"
#include "ct-records/value_text.hpp"
#include "ct-remote/grants/grant_records.hpp"
#include "store_fixture.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;
using store::testing::code_of;
using store::testing::json_of;

// A missing byte allowance is written as an explicit null rather than left out. The reader relies
// on that: a text without the "bytes_left" key is refused, while one holding null is accepted.
TEST(GrantRecords, BudgetLeftIsWrittenCanonicallyAndReadBack) {
    BudgetLeft left{.bucket = 3, .bytes_left = std::nullopt, .calls_left = 2};
    EXPECT_EQ(ct::records::to_canonical_json(left).value(), R"({"bucket":3,"bytes_left":null,"calls_left":2})");
    left.bytes_left = 4096;
    const std::string text = ct::records::to_canonical_json(left).value();
    EXPECT_EQ(text, R"({"bucket":3,"bytes_left":4096,"calls_left":2})");
    EXPECT_EQ(ct::records::from_value<BudgetLeft>(parse_canonical_json(text).value()).value(), left);
    // A stored text with a member of no meaning here, or without one, is no budget left.
    for (const char* bad : {R"({"bucket":3,"bytes_left":null,"calls_left":2,"x":1})",
                            R"({"bucket":3,"calls_left":2})", R"({"bucket":3,"bytes_left":null,"calls_left":-1})"})
        EXPECT_FALSE(ct::records::from_value<BudgetLeft>(parse_canonical_json(bad).value()).ok()) << bad;
}

// A lenient parser would keep one of two duplicate keys, ignore trailing text or skip a byte order
// mark. Here these fail, as do empty and cut-off texts, with a single code, so a damaged row
// cannot be read in two ways.
TEST(GrantRecords, StoredTextsHaveOneStrictReader) {
    for (const char* bad : {R"({"a":1,"a":2})", R"({"a":1} x)", "", R"({"a":)", "\xEF\xBB\xBF{}"})
        EXPECT_EQ(code_of(parse_canonical_json(bad)), "invalid_json") << bad;
    EXPECT_EQ(parse_canonical_json(R"({"b":[1,2]})").value(), json_of(R"({"b":[1,2]})"));
}

// The lengths are plain seconds: 24 * 3600 = 86400 for a day and 7 * 86400 = 604800 for seven
// days.
TEST(GrantRecords, PeriodLengths) {
    EXPECT_EQ(budget_period_secs(ct::records::BudgetPeriod::one_hour), 3600);
    EXPECT_EQ(budget_period_secs(ct::records::BudgetPeriod::one_day), 86400);
    EXPECT_EQ(budget_period_secs(ct::records::BudgetPeriod::seven_days), 604800);
}

// The kind reader requires an object with a text "kind" but does not check that the kind is known.
// "other" comes back as it is, so callers must compare the result themselves.
TEST(GrantRecords, AuthorityForms) {
    const Json signed_form = grant_authority_value(SignedGrantAuthority{ct::records::ApprovalLevel::strong});
    EXPECT_EQ(ct::records::canonical_json_bytes(signed_form).value(), R"({"kind":"grant","level":"strong"})");
    EXPECT_EQ(grant_authority_kind(signed_form).value(), "grant");
    EXPECT_EQ(code_of(grant_authority_kind(json_of("[]"))), "invalid_json");
    EXPECT_EQ(code_of(grant_authority_kind(json_of(R"({"kind":1})"))), "invalid_json");
    EXPECT_EQ(grant_authority_kind(json_of(R"({"kind":"other"})")).value(), "other");
}

// One good authority is built and read back, and then each case damages a single member of it.
// Damage to one of the three records gives invalid_json, while a bad verified_at gives
// invalid_grant.
TEST(GrantRecords, DecisionAuthorityReaderTable) {
    ct::records::ApprovalDecision decision;
    decision.approval_id = "ap-1";
    decision.digest = std::string(64, 'a');
    decision.nonce = "n";
    decision.approver = "dev-phone";
    decision.approver_kind = ct::records::DecisionApproverKind::parse("device");
    decision.issued_at = 10;
    // No key produced this text, and the read below still succeeds: the reader checks the shape of
    // the records, not the signature.
    decision.sig = "AAAA";
    DecisionGrantAuthority authority;
    authority.decision = decision;
    authority.request.approval_id = "ap-1";
    authority.request.requester.device_id = "dev-own";
    authority.canonical.v = 1;
    authority.canonical.requester = "dev-own";
    authority.verified_at = 1718000000;
    const Json good = grant_authority_value(authority);
    // The kind written here tells this form apart from the "grant" form, which carries just a
    // level.
    ASSERT_EQ(grant_authority_kind(good).value(), "approval_decision");
    const auto read = read_decision_authority(good);
    ASSERT_TRUE(read.ok()) << code_of(read);
    EXPECT_EQ(read->decision, authority.decision);
    EXPECT_EQ(read->request, authority.request);
    EXPECT_EQ(read->canonical, authority.canonical);
    EXPECT_EQ(read->verified_at, authority.verified_at);

    struct Case {
        const char* name;
        const char* member;
        const char* value;  // null: removed
        const char* code;
    };
    // The time is a signed 64-bit integer. 9223372036854775807 is its largest value, and one more
    // is refused rather than wrapped to a negative number. Negative times are accepted, so a
    // caller cannot take the value to be positive.
    const Case cases[] = {
        {"no decision", "decision", nullptr, "invalid_json"},
        {"decision not a record", "decision", "7", "invalid_json"},
        {"request not a record", "request", R"({"x":1})", "invalid_json"},
        {"canonical not a record", "canonical", "null", "invalid_json"},
        {"verified_at a fraction", "verified_at", "1.5", "invalid_grant"},
        {"verified_at past 64 bits", "verified_at", "9223372036854775808", "invalid_grant"},
        {"verified_at a text", "verified_at", R"("1")", "invalid_grant"},
        {"no verified_at", "verified_at", nullptr, "invalid_grant"},
        {"verified_at the largest", "verified_at", "9223372036854775807", "ok"},
        {"verified_at negative", "verified_at", "-5", "ok"},
    };
    for (const Case& c : cases) {
        // Every case starts from a fresh copy of the good value, so its code comes from its own
        // change alone.
        Json value = good;
        if (c.value)
            value[c.member] = json_of(c.value);
        else
            value.erase(c.member);
        EXPECT_EQ(code_of(read_decision_authority(value)), c.code) << c.name;
    }
    // The records are read before the time: a broken decision and time give the decision's code.
    Json both = good;
    both.erase("decision");
    // Alone, this fraction would give invalid_grant, as in the table, so the code returned shows
    // which check came first.
    both["verified_at"] = 1.5;
    EXPECT_EQ(code_of(read_decision_authority(both)), "invalid_json");
}

}  // namespace
}  // namespace ct::remote
