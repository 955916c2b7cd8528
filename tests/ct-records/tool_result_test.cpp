// The tool result, its approver, and the approval notices.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ct-records/approval_notice.hpp"
#include "ct-records/tool_result.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::text_of;
using test::tree;

TEST(ToolResultRecord, EdgeTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads and writes back as given
    };
    // Absent and null members both read, and status is the only required one at the top level.
    // expires_at takes -1 but not 9223372036854775808, which is one above the largest i64. The
    // message for a string there leaves the value out, while an unknown status is quoted.
    const Case cases[] = {
        {"status only", R"({"status":"ok"})", ""},
        {"approval id null", R"({"status":"approval_pending","approval_id":null})", ""},
        {"expires_at null", R"({"status":"approval_pending","expires_at":null})", ""},
        {"every member", R"({"status":"approval_pending","approval_id":"a","expires_at":-1,)"
                         R"("approver":{"label":"Phone","online":true,"x":1},"wait_tool":"credential_wait_approval",)"
                         R"("next_steps":"wait","result":{"v":[1]}})",
         ""},
        {"waiting members null", R"({"status":"still_pending","wait_tool":null,"next_steps":null})", ""},
        {"expires_at text", R"({"status":"ok","expires_at":"x"})",
         "invalid type: string (value not shown), expected i64"},
        {"expires_at 2^63", R"({"status":"ok","expires_at":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"approver empty", R"({"status":"ok","approver":{}})", "missing field `label`"},
        {"approver without online", R"({"status":"ok","approver":{"label":"P"}})", "missing field `online`"},
        {"approver null", R"({"status":"ok","approver":null})", ""},
        {"result null", R"({"status":"ok","result":null})", ""},
        {"no status", R"({"approval_id":"a","expires_at":1,"approver":null,"wait_tool":"w","next_steps":"n",)"
                      R"("result":1})",
         "missing field `status`"},
        {"unknown status", R"({"status":"maybe"})", "unknown variant `maybe`, expected one of `ok`, `approval_pending`, "
         "`approval_denied`, `approval_expired`, `no_approver`, `approved_retry_required`, `still_pending`, "
         "`already_consumed`"},
        {"local outcome", R"({"status":"approval_denied","reason":"r"})", ""},
        {"array", R"(["ok"])", "invalid type: sequence, expected struct ToolResult"},
    };
    for (const auto& c : cases) {
        // The reader takes an already parsed tree, so these cases cover the record's own checks
        // and not JSON syntax.
        const auto result = tool_result_from_value(tree(c.input));
        if (!c.error.empty()) {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error().message, c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
        // Compared as trees, so member order is free, but a dropped null or an absent member
        // written as null would fail.
        EXPECT_EQ(tool_result_to_value(*result), tree(c.input)) << c.name;
    }
    const auto absent = tool_result_from_value(tree(R"({"status":"ok"})")).value();
    EXPECT_TRUE(absent.approval_id.absent());
    EXPECT_FALSE(absent.result);
    const auto null_result = tool_result_from_value(tree(R"({"status":"ok","result":null})")).value();
    // For result, null is a value of its own: the holder is set and the JSON inside it is null,
    // whereas the absent result above leaves the holder empty.
    ASSERT_TRUE(null_result.result);
    EXPECT_TRUE((**null_result.result).is_null());
    const auto local = tool_result_from_value(tree(R"({"status":"approval_denied","reason":"r"})")).value();
    EXPECT_EQ(local.status, ToolStatus::approval_denied);
    // reason is not a named member of the record, so it is kept as the single extra and can be
    // written back under its own key.
    ASSERT_EQ(local.extra.size(), 1u);
    EXPECT_EQ(local.extra[0].first, "reason");
}

TEST(ToolResultRecord, BuiltResultsAndCollidingExtras) {
    ToolResult built;
    built.status = ToolStatus::approval_pending;
    built.approval_id = "ap-1";
    built.expires_at = std::int64_t{1718000000};
    built.approver = std::optional<ToolApprover>(ToolApprover{"Phone", true});
    built.wait_tool = std::optional<std::string>();  // none stays absent
    // Keys come out in alphabetical order, not in the order they were set above. wait_tool was
    // given an empty optional and is missing from the text instead of being null.
    EXPECT_EQ(text_of(tool_result_to_value(built)),
              R"({"approval_id":"ap-1","approver":{"label":"Phone","online":true},"expires_at":1718000000,)"
              R"("status":"approval_pending"})");
    EXPECT_EQ(built.approval_id, std::string("ap-1"));
    // The value form has every result: an extra that repeats a named member or an earlier
    // extra gives the key its value.
    const struct {
        // Each extra is a key and the JSON text of its value. Their order matters, because the
        // last value given for a key wins.
        std::vector<std::pair<std::string, std::string>> extras;
        std::string value;
    } cases[] = {
        {{{"frontend", R"("mcp")"}},
         R"({"approval_id":"ap-1","approver":{"label":"Phone","online":true},"expires_at":1718000000,)"
         R"("frontend":"mcp","status":"approval_pending"})"},
        {{{"status", R"("ok")"}, {"approval_id", "null"}},
         R"({"approval_id":null,"approver":{"label":"Phone","online":true},"expires_at":1718000000,"status":"ok"})"},
        {{{"zz", "1"}, {"zz", "[2]"}},
         R"({"approval_id":"ap-1","approver":{"label":"Phone","online":true},"expires_at":1718000000,)"
         R"("status":"approval_pending","zz":[2]})"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one case's extras out of the next.
        ToolResult with = built;
        // Extras are appended even when the key is taken, and the clash is settled on writing. So
        // status ends as "ok" instead of "approval_pending", approval_id as null instead of
        // "ap-1", and zz, given as 1 and then [2], is written once as [2].
        for (const auto& [key, value] : c.extras)
            with.extra.emplace_back(key, ct::base::json::JsonBox(tree(value)));
        EXPECT_EQ(text_of(tool_result_to_value(with)), c.value) << c.value;
    }
}

TEST(ToolResultRecord, ApprovalNotices) {
    // Keys are out of order at both levels, zz before aa and b before a, so the ordering rules of
    // the two written forms show in the output.
    const std::string text = R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","zz":[2,1],"aa":{"b":1,"a":2}})";
    const auto escalate = from_json<ApprovalEscalate>(text);
    ASSERT_TRUE(escalate.ok());
    // The named member leads and the extras follow, sorted by key inside aa as well. The array
    // keeps its order, since position is part of its value.
    EXPECT_EQ(text_of(to_json(*escalate)),
              R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","aa":{"a":2,"b":1},"zz":[2,1]})");
    // The canonical form sorts named members and extras together, so aa now comes before
    // approval_id.
    EXPECT_EQ(to_canonical_json(*escalate).value(),
              R"({"aa":{"a":2,"b":1},"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","zz":[2,1]})");
    const auto cancel = from_json<ApprovalCancel>(text);
    ASSERT_TRUE(cancel.ok());
    // Both notices have the same canonical text for the same input, so nothing in that text tells
    // a cancel from an escalate.
    EXPECT_EQ(to_canonical_json(*cancel).value(), to_canonical_json(*escalate).value());
    // An unknown member does not stand in for the required one, and the message names what is
    // missing.
    EXPECT_EQ(from_json<ApprovalCancel>(R"({"id":"x"})").error().message, "missing field `approval_id`");
    EXPECT_EQ(from_json<ApprovalEscalate>(R"({"approval_id":1})").error().message,
              "invalid type: integer `1`, expected a string");
    EXPECT_EQ(from_json<ApprovalEscalate>("[]").error().message, "invalid type: sequence, expected struct ApprovalEscalate");
}

}  // namespace
}  // namespace ct::records
