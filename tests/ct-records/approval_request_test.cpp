// The approval request: its written forms, the null members, the reading faults of the request
// and of its nested records.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ct-records/approval_request.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::removed;
using test::text_of;
using test::tree;

const std::string kDigest(64, 'a');
// The members stand in the exact order of the compact writer, without spaces, because the
// round-trip test compares this text character by character. Moving a member here breaks that test
// even though the record would read the same.
const std::string kRequest =
    R"({"approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","kind":"use","digest":")" + kDigest +
    R"(","nonce":"n0nce","exp":1718000000,)"
    R"("requester":{"device_id":"dev-a","label":"Desk","os":"linux","protection":{"kind":"tpm2"}},)"
    R"("agent":{"runtime":"codex","cwd":"/w","user":"1000","pid":42},)"
    R"("credential":{"ref":"gh/main","kind":"static","display":"GitHub","proxy_only":true},)"
    R"("operation":{"summary":"GET /user","method":"GET","host":"api.github.com","path":"/user","query_keys":["a"],"body_bytes":0},)"
    R"("purpose":"look","tier":"T1","min_level":"quick","scope_options":["per_use","per_session"],)"
    R"("requested_scope":"per_use","merged_count":1,"delivery":{"mode":"banner","escalate_after_s":30}})";

// Takes one request through text and value and back. The compact text must equal the input
// exactly, while the value forms are compared as trees.
TEST(ApprovalRequestRecord, FixtureRoundTripsInEveryForm) {
    const auto request = from_json<ApprovalRequest>(kRequest);
    ASSERT_TRUE(request.ok()) << request.error().message;
    EXPECT_EQ(text_of(to_json(*request)), kRequest);
    EXPECT_EQ(to_value(*request), tree(kRequest));
    EXPECT_EQ(from_value<ApprovalRequest>(to_value(*request)).value(), *request);
    EXPECT_EQ(request->agent.runtime.text(), "codex");
    ASSERT_TRUE(request->credential);
    EXPECT_TRUE(request->credential->proxy_only);
    // The separate writers for the nested records must give the same value as the one found inside
    // the whole request.
    EXPECT_EQ(credential_ref_to_value(*request->credential), tree(kRequest)["credential"]);
    EXPECT_EQ(operation_summary_to_value(*request->operation), tree(kRequest)["operation"]);
}

// An empty credential or operation is written as null instead of being left out. The reader needs
// this, since a request without the credential key fails with a missing field, as the table below
// shows.
TEST(ApprovalRequestRecord, NullCredentialAndOperation) {
    auto request = from_json<ApprovalRequest>(kRequest).value();
    request.credential.reset();
    request.operation.reset();
    const std::string compact = text_of(to_json(request));
    EXPECT_NE(compact.find(R"("pid":42},"credential":null,"operation":null,"purpose":"look")"), std::string::npos)
        << compact;
    const auto back = from_json<ApprovalRequest>(compact);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->credential);
    EXPECT_FALSE(back->operation);
    const auto canonical = approval_request_canonical_text(request);
    ASSERT_TRUE(canonical.ok());
    // The canonical text sorts its members by name, so credential and delivery come right after
    // approval_id. In the compact text approval_id is followed by kind, so this match also tells
    // the two orders apart.
    EXPECT_NE(canonical->find(R"("approval_id":"01J9ZQ4V7KX3M2N8P5R6S0T1W4","credential":null,"delivery":)"),
              std::string::npos)
        << *canonical;
}

// Most rows change one place of the valid request, so the expected message can only come from that
// change. Faults in nested records are reported with the name of the nested struct, not that of
// the request.
TEST(ApprovalRequestRecord, ReadingTable) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads
    };
    // The limits follow each member's type: merged_count and pid stop at 4294967295, so 4294967296
    // is refused, and body_bytes takes no negative number, while exp is signed and reads -5. A
    // whole number written as `1.0` still counts as floating point. With an empty scope_options, a
    // requested_scope of per_session reads, so the reader does not tie the two together.
    const Case cases[] = {
        {"no credential key", edit(kRequest, "/credential", removed), "missing field `credential`"},
        {"no proxy_only", edit(kRequest, "/credential/proxy_only", removed), "missing field `proxy_only`"},
        {"no body_bytes", edit(kRequest, "/operation/body_bytes", removed), "missing field `body_bytes`"},
        {"merged_count -1", edit(kRequest, "/merged_count", "-1"), "invalid value: integer `-1`, expected u32"},
        {"merged_count 2^32", edit(kRequest, "/merged_count", "4294967296"),
         "invalid value: integer `4294967296`, expected u32"},
        {"merged_count 1.0", edit(kRequest, "/merged_count", "1.0"),
         "invalid type: floating point `1.0`, expected u32"},
        {"pid 2^32", edit(kRequest, "/agent/pid", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {"body_bytes -1", edit(kRequest, "/operation/body_bytes", "-1"), "invalid value: integer `-1`, expected u64"},
        {"negative exp", edit(kRequest, "/exp", "-5"), ""},
        {"empty scope options", edit(edit(kRequest, "/scope_options", "[]"), "/requested_scope", R"("per_session")"),
         ""},
        {"a remember span of 2h", edit(kRequest, "/scope_options", R"(["per_use","remember:2h"])"),
         "unknown variant `remember:2h`, expected one of `per_use`, `per_credential`, `per_session`, `remember:1h`, "
         "`remember:8h`, `remember:24h`, `standing:credential`, `standing:device`"},
        {"delivery with mode only", edit(kRequest, "/delivery", R"({"mode":"silent"})"),
         "missing field `escalate_after_s`"},
        {"agent as array", edit(kRequest, "/agent", "[]"), "invalid type: sequence, expected struct Agent"},
        {"credential as array", edit(kRequest, "/credential", "[]"),
         "invalid type: sequence, expected struct Credential"},
        {"operation as text", edit(kRequest, "/operation", R"("x")"),
         "invalid type: string (value not shown), expected struct Operation"},
        {"delivery null", edit(kRequest, "/delivery", "null"), "invalid type: null, expected struct Delivery"},
        {"requester as array", edit(kRequest, "/requester", "[]"),
         "invalid type: sequence, expected struct Requester"},
        {"query key not text", edit(kRequest, "/operation/query_keys", "[1]"),
         "invalid type: integer `1`, expected a string"},
        {"unknown tier", edit(kRequest, "/tier", R"("T3")"), "unknown variant `T3`, expected one of `T0`, `T1`, `T2`"},
        {"retained runtime", edit(kRequest, "/agent/runtime", R"("aider")"), ""},
        {"array", "[]", "invalid type: sequence, expected struct ApprovalRequest"},
    };
    for (const auto& c : cases) {
        const auto request = from_json<ApprovalRequest>(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(request.ok()) << c.name << ": " << request.error().message;
            // A row that reads must also write back as given, so values such as the negative exp,
            // the empty list or the runtime "aider" may not be altered or dropped on the way.
            EXPECT_EQ(to_value(*request), tree(c.input)) << c.name;
        } else {
            ASSERT_FALSE(request.ok()) << c.name;
            EXPECT_EQ(request.error().message, c.error) << c.name;
        }
    }
}

// Members the reader does not know are kept in the record where they stood and written after its
// known members, sorted by name.
TEST(ApprovalRequestRecord, UnknownMembersStayWithTheirRecord) {
    std::string input = edit(kRequest, "/zeta", "1");
    input = edit(input, "/alpha", R"({"b":1,"a":2})");
    // `zz` is added before `aa` in each nested record, just as `zeta` is added before `alpha`
    // above, so the sorted output cannot simply follow the order of adding.
    for (const char* nested : {"/agent", "/credential", "/operation", "/delivery"})
        input = edit(edit(input, std::string(nested) + "/zz", "true"), std::string(nested) + "/aa", "null");
    const auto request = from_json<ApprovalRequest>(input);
    ASSERT_TRUE(request.ok()) << request.error().message;
    // Whole trees are compared, so an extra of a nested record that ended up at the top level, or
    // the other way round, would fail here.
    EXPECT_EQ(request->extra_fields, tree(R"({"alpha":{"a":2,"b":1},"zeta":1})"));
    EXPECT_EQ(request->agent.extra_fields, tree(R"({"aa":null,"zz":true})"));
    EXPECT_EQ(request->delivery.extra_fields, tree(R"({"aa":null,"zz":true})"));
    const std::string compact = text_of(to_json(*request));
    EXPECT_NE(compact.find(R"("pid":42,"aa":null,"zz":true})"), std::string::npos) << compact;
    EXPECT_NE(compact.find(R"("proxy_only":true,"aa":null,"zz":true})"), std::string::npos) << compact;
    EXPECT_NE(compact.find(R"("body_bytes":0,"aa":null,"zz":true})"), std::string::npos) << compact;
    // delivery is the last known member, so its own extras close first and those of the request
    // follow. Sorting reaches into the kept values too: `{"b":1,"a":2}` comes out with `a` first.
    EXPECT_TRUE(compact.ends_with(R"("escalate_after_s":30,"aa":null,"zz":true},"alpha":{"a":2,"b":1},"zeta":1})"))
        << compact;
}

// Reading and compact writing keep an exp of 2^53 exactly, and only the canonical text refuses it.
// A request can therefore be read and still have no canonical text, so callers must check that
// result separately.
TEST(ApprovalRequestRecord, CanonicalTextRange) {
    const auto big = from_json<ApprovalRequest>(edit(kRequest, "/exp", "9007199254740992"));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(text_of(to_json(*big)).find(R"("exp":9007199254740992)") != std::string::npos, true);
    EXPECT_EQ(to_value(*big)["exp"], Json(std::uint64_t{9007199254740992}));
    const auto canonical = approval_request_canonical_text(*big);
    ASSERT_FALSE(canonical.ok());
    EXPECT_EQ(canonical.error().code, "invalid_json");
    // 9007199254740991, one less than the refused value, is still accepted, which fixes the limit
    // at 2^53 - 1.
    const auto fits = from_json<ApprovalRequest>(edit(kRequest, "/exp", "9007199254740991"));
    EXPECT_TRUE(approval_request_canonical_text(*fits).ok());
}

// The map is ordered by its keys, so the array comes out in order of approval id. The two ids
// differ only in the last character, 4 and 5, which puts the first request at index 0.
TEST(ApprovalRequestRecord, HeldRequestsAsValues) {
    std::map<std::string, ApprovalRequest> held;
    auto first = from_json<ApprovalRequest>(kRequest).value();
    auto second = first;
    second.approval_id = "01J9ZQ4V7KX3M2N8P5R6S0T1W5";
    // Without a credential the second request differs in more than its id, and its null must
    // survive in the list as it does in a single request.
    second.credential.reset();
    held.emplace(first.approval_id, first);
    held.emplace(second.approval_id, second);
    const Json values = inbound_requests_to_values(held);
    ASSERT_TRUE(values.is_array());
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], to_value(first));
    EXPECT_EQ(values[1], to_value(second));
    EXPECT_TRUE(values[1]["credential"].is_null());
    // With nothing held the result is an empty array, not null, so a reader of the list can treat
    // both cases alike.
    EXPECT_EQ(inbound_requests_to_values({}), Json::array());
}

}  // namespace
}  // namespace ct::records
