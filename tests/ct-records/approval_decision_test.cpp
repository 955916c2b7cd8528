// Decisions, their scope and quorum, and the decide intent in its two read forms.
#include <gtest/gtest.h>

#include <string>

#include "ct-base/protocol_error.hpp"
#include "ct-records/approval_decision.hpp"
#include "ct-records/remote_params.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::removed;
using test::text_of;
using test::tree;

// Base input for the rows below, which change one place of it by path. It has neither quorum nor
// reason, so the rows for those two add the member rather than replace it.
const std::string kDecision =
    R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","digest":"d","nonce":"n0nce","decision":"allow","level":"quick",)"
    R"("scope":{"mode":"per_use","level":"credential","until":0},"approver":"dev-b","approver_kind":"device",)"
    R"("issued_at":1718000000,"sig":"AAAA"})";
// The scope as bare text, so that it can be spliced into both the object and the array form of the
// intent.
const std::string kScope = R"({"mode":"per_use","level":"credential","until":0})";

// A row that reads is then written three ways, as a value, as compact text and as canonical text,
// and each must hold the same members as the input. This keeps a missing member apart from a null
// one: "plain" must come back without quorum, "quorum null" with `"quorum":null`.
TEST(ApprovalDecisionRecord, ReadingAndWritingTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads and writes back as given
    };
    // The elements of sigs may be of mixed types and come back unchanged, as does the unknown
    // member `x` inside the quorum. For m, 4294967296 is one more than a u32 can hold, so it is
    // refused as a value, whereas 1.5 for issued_at is refused as a type.
    const Case cases[] = {
        {"plain", kDecision, ""},
        {"quorum null", edit(kDecision, "/quorum", "null"), ""},
        {"quorum object", edit(kDecision, "/quorum", R"({"m":2,"n":3,"sigs":[{"k":1},"s",null],"x":[]})"), ""},
        {"quorum without sigs", edit(kDecision, "/quorum", R"({"m":2,"n":3})"), "missing field `sigs`"},
        {"quorum m -1", edit(kDecision, "/quorum", R"({"m":-1,"n":3,"sigs":[]})"),
         "invalid value: integer `-1`, expected u32"},
        {"quorum m 2^32", edit(kDecision, "/quorum", R"({"m":4294967296,"n":3,"sigs":[]})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"quorum as array", edit(kDecision, "/quorum", "[]"), "invalid type: sequence, expected struct Quorum"},
        {"reason null", edit(kDecision, "/reason", "null"), ""},
        {"reason text", edit(kDecision, "/reason", R"("fine")"), ""},
        {"approver kind org", edit(kDecision, "/approver_kind", R"("org")"), ""},
        {"issued_at 1.5", edit(kDecision, "/issued_at", "1.5"), "invalid type: floating point `1.5`, expected i64"},
        {"issued_at 2^53", edit(kDecision, "/issued_at", "9007199254740992"), ""},
        {"no sig", edit(kDecision, "/sig", removed), "missing field `sig`"},
        {"no scope", edit(kDecision, "/scope", removed), "missing field `scope`"},
        {"scope without until", edit(kDecision, "/scope/until", removed), "missing field `until`"},
        {"scope level global", edit(kDecision, "/scope/level", R"("global")"),
         "unknown variant `global`, expected `credential` or `device`"},
        {"extra", edit(kDecision, "/zz", "[1]"), ""},
        {"array", "[]", "invalid type: sequence, expected struct ApprovalDecision"},
    };
    for (const auto& c : cases) {
        const auto decision = from_json<ApprovalDecision>(c.input);
        if (!c.error.empty()) {
            ASSERT_FALSE(decision.ok()) << c.name;
            EXPECT_EQ(decision.error().message, c.error) << c.name;
            // A failed read holds no record, so the writing checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(decision.ok()) << c.name << ": " << decision.error().message;
        EXPECT_EQ(to_value(*decision), tree(c.input)) << c.name;
        // The text is parsed again before comparing, so this checks members and values but not
        // their order. The order is checked after the loop.
        EXPECT_EQ(tree(text_of(to_json(*decision))), tree(c.input)) << c.name;
        const auto canonical = decision_canonical_text(*decision);
        // 9007199254740992 is 2^53, from where a double can no longer tell every integer from its
        // neighbour. Reading and plain writing keep it, but the canonical text refuses it. The row
        // is recognised by its digits, so a new row with this number anywhere in its input takes
        // this branch too.
        if (c.input.find("9007199254740992") != std::string::npos) {
            ASSERT_FALSE(canonical.ok()) << c.name;
            EXPECT_EQ(canonical.error().code, "invalid_json");
        } else {
            ASSERT_TRUE(canonical.ok()) << c.name;
            EXPECT_EQ(tree(*canonical), tree(c.input)) << c.name;
        }
    }
    // Compact order: quorum before issued_at, reason before sig, extras last.
    const auto full = from_json<ApprovalDecision>(
        edit(edit(edit(kDecision, "/reason", "null"), "/quorum", "null"), "/a", "1"));
    // The extra member is called `a`, which would come first if all members were sorted together;
    // finding it after sig shows that extras follow the known members. Both nulls must be written,
    // not dropped.
    EXPECT_TRUE(text_of(to_json(*full)).ends_with(
        R"("approver_kind":"device","quorum":null,"issued_at":1718000000,"reason":null,"sig":"AAAA","a":1})"));
    EXPECT_EQ(from_json<ApprovalDecision>(edit(kDecision, "/approver_kind", R"("org")"))->approver_kind.text(), "org");
}

// The array form takes approval_id, decision, scope, scope_option, level and reason by position.
// The first three are required, and the rest may be left off the end or given as null.
TEST(ApprovalDecisionRecord, IntentTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads
        // These say which optional members should hold a value after reading. In "array of 4,
        // null" all three stay false, because a null counts the same as an element that is not
        // there.
        bool option = false, level = false, reason = false;
    };
    const std::string object = R"({"approval_id":"a1","decision":"allow","scope":)" + kScope + "}";
    // Arrays of three to six elements read. Two fall short of the required members and seven are
    // too many, and the message for two names the full count of 6, not the minimum of 3.
    const Case cases[] = {
        {"object", object, ""},
        {"object with all", edit(edit(edit(object, "/scope_option", R"("per_session")"), "/level", R"("strong")"),
                                 "/reason", R"("r")"),
         "", true, true, true},
        {"level null", edit(object, "/level", "null"), ""},
        {"object with x", edit(object, "/x", "1"),
         "unknown field `x`, expected one of `approval_id`, `decision`, `scope`, `scope_option`, `level`, `reason`"},
        {"option without scope", R"({"approval_id":"a1","decision":"allow","scope_option":"per_use"})",
         "missing field `scope`"},
        {"array of 3", R"(["a1","allow",)" + kScope + "]", ""},
        {"array of 4, null", R"(["a1","allow",)" + kScope + ",null]", ""},
        {"array of 6", R"(["a1","deny",)" + kScope + R"(,"remember:1h","quick","why"])", "", true, true, true},
        {"array of 2", R"(["a1","allow"])", "invalid length 2, expected struct DecideIntent with 6 elements"},
        {"array of 7", R"(["a1","allow",)" + kScope + ",null,null,null,1]",
         "invalid length 7, expected fewer elements in array"},
        {"text", R"("a1")", "invalid type: string (value not shown), expected struct DecideIntent"},
    };
    for (const auto& c : cases) {
        const auto intent = from_json<DecideIntent>(c.input);
        if (!c.error.empty()) {
            ASSERT_FALSE(intent.ok()) << c.name;
            EXPECT_EQ(intent.error().message, c.error) << c.name;
            // Through the params road the same input is refused as invalid_json.
            const auto params = read_params<DecideIntent>(tree(c.input));
            ASSERT_FALSE(params.ok()) << c.name;
            // Only the code is compared on this road, since the exact message was already checked
            // above.
            EXPECT_EQ(params.error().code, "invalid_json") << c.name;
            continue;
        }
        ASSERT_TRUE(intent.ok()) << c.name << ": " << intent.error().message;
        EXPECT_EQ(intent->approval_id, "a1") << c.name;
        EXPECT_EQ(intent->scope_option.has_value(), c.option) << c.name;
        EXPECT_EQ(intent->level.has_value(), c.level) << c.name;
        EXPECT_EQ(intent->reason.has_value(), c.reason) << c.name;
        const auto params = read_params<DecideIntent>(tree(c.input));
        ASSERT_TRUE(params.ok()) << c.name << ": " << params.error().message;
        // Both roads must build equal records from the same input, so a change to one reader that
        // the other does not follow fails here.
        EXPECT_EQ(*params, *intent) << c.name;
    }
}

// Bare JSON values that are neither object nor array must give the same error code as a malformed
// intent.
TEST(ApprovalDecisionRecord, DecideParamsOfOtherTypesAndRanges) {
    for (const char* input : {R"("allow")", "5", "null", "true"}) {
        const auto intent = read_params<DecideIntent>(tree(input));
        ASSERT_FALSE(intent.ok()) << input;
        EXPECT_EQ(intent.error().code, "invalid_json") << input;
    }
    // Everything here is valid except until, which is 2^53 and sits inside the nested scope. The
    // refusal therefore shows that the number range is checked below the top level as well.
    const auto big = read_params<DecideIntent>(
        tree(R"({"approval_id":"a1","decision":"allow","scope":{"mode":"remember","level":"device","until":9007199254740992}})"));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().code, "invalid_json");
}

}  // namespace
}  // namespace ct::records
