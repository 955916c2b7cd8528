// The reply objects of remote requests and the audit entry of a refused request line.
#include "ct-remote/state/remote_answer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "support/in_memory_remote.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;

// Flattens a reply or its refusal into one string, so that both kinds compare in the same way. A
// reply object's text begins with a brace and so cannot be mistaken for a refusal's "error: "
// prefix.
std::string reply_text(RemoteAnswer answer) {
    const auto reply = finish_remote_reply(std::move(answer));
    if (!reply)
        return "error: " + reply.error().code.value_or("?");
    return ct::base::json::to_std(ct::base::json::write_compact(*reply));
}

TEST(RemoteReplies, SuccessAndFailureObjectsWithTheirExtrasInByteOrder) {
    struct Case {
        RemoteAnswer answer;
        const char* text;
    };
    // The expected texts hold their members sorted by key, whatever order they were given in: a
    // result of {"b":1,"a":2} comes out as {"a":2,"b":1}, and the extras "done" and "id" sort in
    // among "ok" and "result".
    const Case cases[] = {
        {RemoteAnswer::failure("forbidden", "forbidden"), R"({"error":{"code":"forbidden","message":"forbidden"},"ok":false})"},
        {RemoteAnswer::success(Json::object()), R"({"ok":true,"result":{}})"},
        {RemoteAnswer::success(Json::parse(R"({"b":1,"a":2})"), Json::parse(R"({"id":7,"done":true})")),
         R"({"done":true,"id":7,"ok":true,"result":{"a":2,"b":1}})"},
        {RemoteAnswer::failure("expired", "the approval expired", Json::parse(R"({"approval_id":"a1"})"),
                               Json::parse(R"({"id":3})")),
         R"({"error":{"approval_id":"a1","code":"expired","message":"the approval expired"},"id":3,"ok":false})"},
        // An extra never takes the place of the reply's own members.
        {RemoteAnswer::success(Json(1), Json::parse(R"({"ok":false,"result":2,"z":0})")),
         R"({"ok":true,"result":1,"z":0})"},
        {RemoteAnswer::failure("c", "m", Json::parse(R"({"code":"other","message":"x"})"),
                               Json::parse(R"({"error":null})")),
         R"({"error":{"code":"c","message":"m"},"ok":false})"},
        {RemoteAnswer::success(Json(nullptr)), R"({"ok":true,"result":null})"},
    };
    // c.answer is copied here, because reply_text takes its argument by value and moves it into
    // finish_remote_reply.
    for (const Case& c : cases)
        EXPECT_EQ(reply_text(c.answer), c.text);
}

TEST(RemoteReplies, AMemberNoJsonTextCanCarryFailsTheReply) {
    // Neither 0xFF nor 0xFE can occur in UTF-8, so this string has no JSON text.
    Json bad_text = Json::object();
    bad_text["v"] = ct::base::json::String("\xff\xfe");
    EXPECT_EQ(reply_text(RemoteAnswer::success(bad_text)), "error: invalid_json");
    // JSON has no NaN. The value sits inside an array, so looking at the outermost value alone
    // would miss it.
    EXPECT_EQ(reply_text(RemoteAnswer::success(Json::array({1.5, std::numeric_limits<double>::quiet_NaN()}))),
              "error: invalid_json");
    // The result is fine here and the bad value is in the extras, which must fail the reply just
    // the same.
    EXPECT_EQ(reply_text(RemoteAnswer::success(Json(1), Json{{"e", std::numeric_limits<double>::infinity()}})),
              "error: invalid_json");
    // 0xC3 opens a two-byte character that is not continued. It stands in a key this time, and in
    // the extras of the error object.
    Json bad_key = Json::object();
    bad_key[ct::base::json::String("\xc3")] = 1;
    EXPECT_EQ(reply_text(RemoteAnswer::failure("c", "m", bad_key)), "error: invalid_json");
}

TEST(RemoteReplies, ARefusedLineIsAuditedOnlyWithARuntime) {
    // Without a runtime there is no store to write to, and that counts as success.
    EXPECT_TRUE(ct::test::run_task(audit_ipc_rejection(nullptr, "invalid_json")).ok());

    auto test = ct::test::make_test_runtime(1000, Json::parse(R"({"device_id":"dev-h"})"));
    ASSERT_TRUE(ct::test::run_task(audit_ipc_rejection(test.runtime, "invalid_remote_op")).ok());
    ASSERT_EQ(test.store->audit.size(), 1u);
    EXPECT_EQ(test.store->audit[0].op, "ipc_rejected");
    // The account and approval ids are present as empty strings, and the source device is the id
    // the runtime was made with.
    EXPECT_EQ(test.store->audit[0].fields,
              Json::parse(R"({"account_id":"","approval_id":"","ok":false,"reason":"invalid_remote_op",)"
                          R"("source_device":"dev-h"})"));

    test.store->fail_audit = true;
    const auto refused = ct::test::run_task(audit_ipc_rejection(test.runtime, "invalid_json"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, "audit_unavailable");
    // The store is still set to fail, so the code expected next shows that a changed identity is
    // reported ahead of an audit failure.
    ASSERT_TRUE(test.runtime->mark_identity_changed().ok());
    const auto replaced = ct::test::run_task(audit_ipc_rejection(test.runtime, "invalid_json"));
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().code, "remote_identity_changed");
    // Still the one entry from the first call: neither refused call added another.
    EXPECT_EQ(test.store->audit.size(), 1u);
}

}  // namespace
}  // namespace ct::remote
