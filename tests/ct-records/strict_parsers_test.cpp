// The strict record parsers of message payloads and stored texts: one refusal code, no detail.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ct-records/strict_parsers.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::kDecisionText;
using test::kDeviceText;
using test::text_of;
using test::tree;

const std::string kRequestStrictParsers =
    R"({"approval_id":"a","kind":"use","digest":"d","nonce":"n","exp":1,)"
    R"("requester":{"device_id":"dev-a","label":"Desk","os":"linux","protection":{"kind":"tpm2"}},)"
    R"("agent":{"runtime":"codex","cwd":"/w","user":"1000","pid":42},"credential":null,"operation":null,)"
    R"("purpose":"look","tier":"T1","min_level":"quick","scope_options":["per_use"],"requested_scope":"per_use",)"
    R"("merged_count":1,"delivery":{"mode":"banner","escalate_after_s":30}})";

// One parser: whether it read, and the code when it did not.
using Parser = std::function<std::string(std::string_view)>;

template <class R>
Parser parser(Result<R> (*parse)(std::string_view)) {
    return [parse](std::string_view bytes) {
        const auto r = parse(bytes);
        return r.ok() ? std::string("ok") : r.error().code.value_or("no code") + ":" + r.error().message;
    };
}

TEST(StrictRecordParsers, EachParserReadsItsRecordAndRefusesWithOneCode) {
    const struct {
        const char* name;
        Parser parse;
        std::string valid;
    } parsers[] = {
        {"pair accept", parser(&parse_pair_accept_json), R"({"token":"dG9r","joiner":)" + kDeviceText + "}"},
        {"pair confirm", parser(&parse_pair_confirm_json), R"({"sas":"123456","sig":"c2ln"})"},
        {"device revoke", parser(&parse_device_revoke_json), R"({"device_id":"d2"})"},
        {"presence hint", parser(&parse_presence_hint_json),
         R"({"device_id":"d1","state":"away","since":1,"sent_at":2})"},
        {"approval cancel", parser(&parse_approval_cancel_json), R"({"approval_id":"a"})"},
        {"approval escalate", parser(&parse_approval_escalate_json), R"({"approval_id":"a"})"},
        {"stored request", parser(&parse_stored_approval_request), kRequestStrictParsers},
        {"stored decision", parser(&parse_stored_approval_decision), kDecisionText},
        {"directive result", parser(&parse_directive_result_json), R"({"id":"i","ok":true,"error":null,"state":{}})"},
    };
    for (const auto& p : parsers) {
        EXPECT_EQ(p.parse(p.valid), "ok") << p.name;
        // Trailing text, an array, a repeated member and a missing member: the one code, no detail.
        for (const std::string& bad : {std::string(R"({"approval_id":"a"} trailing)"), "[" + p.valid + "]",
                                       p.valid.substr(0, p.valid.size() - 1) + R"(,"x":1,"x":2})", std::string("{}"),
                                       std::string("")}) {
            EXPECT_EQ(p.parse(bad), "invalid_json:invalid_json") << p.name << ": " << bad;
        }
    }
}

TEST(StrictRecordParsers, ExtraMembersAreKeptAndWrittenBack) {
    const std::string text = R"({"token":"dG9r","joiner":)" + kDeviceText + R"(,"x":{"y":[1]}})";
    const auto accept = parse_pair_accept_json(text);
    ASSERT_TRUE(accept.ok());
    EXPECT_EQ(accept->extra_fields, tree(R"({"x":{"y":[1]}})"));
    // The receiver answers with the same payload as a complete request.
    PairCompleteRequest echoed{accept->token, accept->joiner, accept->extra_fields};
    EXPECT_EQ(text_of(to_json(echoed)), text);
    const auto array = parse_pair_accept_json(R"(["dG9r",)" + kDeviceText + "]");
    ASSERT_FALSE(array.ok());
    EXPECT_EQ(array.error().code, "invalid_json");
}

}  // namespace
}  // namespace ct::records
