// Approval status results: recognising status objects, the marked error text, the rendered
// text an agent reads, the approval bits of the tool list, the call slots, and the purpose
// every tool request carries.
#include "ct-mcp/approval.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/tools/common.hpp"
#include "session_support.hpp"

namespace ct::mcp {
namespace {

using ct::test::compact;
using ct::test::parsed;

// Spelled out in full so that any change of wording shows up. Both pending statuses share this
// text.
constexpr std::string_view kPendingEn =
    "The user has not decided; this is not a denial. Continue work that does not need this credential. Call "
    "credential_wait_approval(approval_id) when you need the result; after approval it returns this request's result "
    "directly. If no independent work remains, call the wait tool before finishing this turn. Do not repeat the "
    "original request or ask the user for a key.";

// The text of a rendered tool result, after checking its shape.
std::string rendered_text(const Json& result) {
    // Exactly two members are expected, `isError` and `content`. `isError` is false even for a
    // denial, because a status is delivered as an ordinary result whose single text item holds the
    // JSON.
    EXPECT_EQ(result.size(), 2u);
    EXPECT_EQ(compact(result["isError"]), "false");
    const Json& content = result["content"];
    EXPECT_TRUE(content.is_array() && content.size() == 1);
    EXPECT_EQ(compact(content[0]["type"]), R"("text")");
    return ct::base::json::to_std(content[0]["text"].get<ct::base::json::String>());
}

// The pair holds Chinese first and English second. Rows built with this helper take their wording
// from the function itself, so they check where the text is placed and which status it belongs to,
// not what it says.
std::string next_steps_en(std::string_view status) { return std::string(approval_next_steps(status).second); }

// To count as a status, a value must be an object whose `status` is one of the known strings in
// exact case. A bare "ok", an array holding it, a number and "OK" are all refused.
TEST(ApprovalResults, StatusObjectsAreRecognisedByTheirStatusText) {
    for (const char* status : {"ok", "no_approver", "still_pending", "approval_denied", "approval_pending",
                               "approval_expired", "already_consumed", "approval_cancelled", "approved_retry_required"}) {
        EXPECT_TRUE(is_approval_status(parsed(std::string(R"({"status":")") + status + "\"}"))) << status;
        const auto [zh, en] = approval_next_steps(status);
        EXPECT_FALSE(zh.empty()) << status;
        EXPECT_FALSE(en.empty()) << status;
    }
    for (const char* value : {R"({"status":"granted"})", R"({"status":1})", R"({"result":1})", R"("ok")",
                              R"(["ok"])", R"({"status":"OK"})"})
        EXPECT_FALSE(is_approval_status(parsed(value))) << value;
    // An unknown status gives two empty texts rather than a failure, which is why the `made_up`
    // row of the rendering test expects an empty `next_steps`.
    EXPECT_EQ(approval_next_steps("granted"), (std::pair<std::string_view, std::string_view>{}));
    EXPECT_EQ(approval_next_steps("still_pending"), approval_next_steps("approval_pending"));
    EXPECT_EQ(next_steps_en("approval_pending"), kPendingEn);
    EXPECT_EQ(approval_next_steps("approval_denied").first,
              "用户拒绝了这次请求。不要重试或绕过审批，不要让用户粘贴密钥。将拒绝原因告诉用户。");
}

TEST(ApprovalResults, RenderedStatusesAddNextStepsAndKeepResultsOnlyWhenApproved) {
    // For `already_consumed` the instructions depend on the reason: `continuation_unavailable`
    // gets this text, while the reason `other` gets the general one.
    const std::string consumed_unavailable =
        "The original tool context was cleared; its result cannot be safely restored. Do not repeat the original "
        "request.";
    struct Case {
        std::string in;
        std::string out;
    };
    // Among these rows a text status gains `next_steps`, replacing an old one, and loses `result`
    // unless it is `ok`. Details such as `approver` and `reason` stay, and the two pending
    // statuses also name the wait tool. A value whose status is absent or not text passes through
    // unchanged, result included.
    const std::vector<Case> cases = {
        {R"({"approval_id":"A","expires_at":5,"status":"approval_pending"})",
         R"({"approval_id":"A","expires_at":5,"next_steps":")" + std::string(kPendingEn) +
             R"(","status":"approval_pending","wait_tool":"credential_wait_approval"})"},
        {R"({"status":"still_pending","next_steps":"old","result":1})",
         R"({"next_steps":")" + std::string(kPendingEn) + R"(","status":"still_pending","wait_tool":"credential_wait_approval"})"},
        {R"({"result":{"k":1},"status":"ok"})",
         R"({"next_steps":")" + next_steps_en("ok") + R"(","result":{"k":1},"status":"ok"})"},
        {R"({"approver":{"online":true},"reason":"no","result":1,"status":"approval_denied"})",
         R"({"approver":{"online":true},"next_steps":")" + next_steps_en("approval_denied") +
             R"(","reason":"no","status":"approval_denied"})"},
        {R"({"reason":"continuation_unavailable","status":"already_consumed"})",
         R"({"next_steps":")" + consumed_unavailable + R"(","reason":"continuation_unavailable","status":"already_consumed"})"},
        {R"({"reason":"other","status":"already_consumed"})",
         R"({"next_steps":")" + next_steps_en("already_consumed") + R"(","reason":"other","status":"already_consumed"})"},
        {R"({"result":1,"status":"made_up"})", R"({"next_steps":"","status":"made_up"})"},
        {R"({"result":1,"status":7})", R"({"result":1,"status":7})"},
        {R"({"result":1})", R"({"result":1})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rendered_text(render_approval_status(parsed(c.in))), c.out) << c.in;

    // A cancelled expiry reads as a cancelled approval, with its own instructions.
    const Json cancelled = normalize_cancelled_approval(parsed(R"({"reason":"cancelled","status":"approval_expired"})"));
    // The rename needs both the expired status and the reason `cancelled`; with the reason `late`
    // the object below stays as it was.
    EXPECT_EQ(compact(cancelled), R"({"reason":"cancelled","status":"approval_cancelled"})");
    EXPECT_NE(rendered_text(render_approval_status(cancelled)).find(next_steps_en("approval_cancelled")),
              std::string::npos);
    EXPECT_EQ(compact(normalize_cancelled_approval(parsed(R"({"reason":"late","status":"approval_expired"})"))),
              R"({"reason":"late","status":"approval_expired"})");

    ct::i18n::set_language("zh");
    const std::string zh = rendered_text(render_approval_status(parsed(R"({"status":"no_approver"})")));
    // The language is set back before anything else is rendered, because the other expectations
    // are in English. The Chinese text is already held in a string by then.
    ct::i18n::set_language("en");
    EXPECT_EQ(zh, R"({"next_steps":"没有可用的审批通道。请告诉用户配置审批设备，或通过 SSH 在执行端本地审批；不要索要密钥。","status":"no_approver"})");
}

// The status travels inside an error string: the marker, then compact JSON with nothing between
// them. Reading it back gives the rendered tool result, not the bare status object.
TEST(ApprovalResults, OnlyTheMarkerFollowedByAStatusIsAnApprovalResult) {
    const Json denied = parsed(R"({"status":"approval_denied"})");
    const std::string text = approval_result_text(denied);
    EXPECT_EQ(text, R"([CORSANTH_APPROVAL_RESULT]{"status":"approval_denied"})");
    const auto rendered = approval_result_from_error(text);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(compact(*rendered), compact(render_approval_status(denied)));

    EXPECT_EQ(kApprovalResultMarker.size(), 26u);
    // Near misses that must stay ordinary errors: the marker alone, a space and an empty object
    // after it, text that is not JSON, an unknown status, a space before the marker, and a plain
    // message. The marker has to be the very first thing in the text.
    for (const std::string& ordinary : {std::string(kApprovalResultMarker), std::string("[CORSANTH_APPROVAL_RESULT] {}"),
                                       std::string(kApprovalResultMarker) + "not json",
                                       std::string(kApprovalResultMarker) + R"({"status":"granted"})",
                                       std::string(" ") + text, std::string("Helper response timed out")})
        EXPECT_FALSE(approval_result_from_error(ordinary)) << ordinary;
}

TEST(ApprovalResults, TheToolListCarriesTheWaitBoundsAndTheRetryArgument) {
    const std::string id_property =
        R"("approval_id":{"description":"Only for approved_retry_required: resume the approved original request )"
        R"(with identical arguments, without creating a new approval.","type":"string"})";
    // Builds the same schema for whatever name it is given, so any difference in the adjusted
    // output comes from the tool's name alone.
    const auto tool = [](std::string name) {
        return parsed(R"({"description":"d","inputSchema":{"properties":{"max_wait_s":{"type":"number"},"name":)"
                      R"({"type":"string"}},"required":["name"],"type":"object"},"name":")" + name + "\"}");
    };
    // The retry argument is added to `properties` but not to `required`, so a first call can leave
    // it out. It is expected ahead of `max_wait_s` because the compact text lists members
    // alphabetically.
    for (const char* name : {"credential_get", "credential_export_file"}) {
        EXPECT_EQ(compact(adjust_approval_schemas(tool(name))),
                  R"({"description":"d","inputSchema":{"properties":{)" + id_property +
                      R"(,"max_wait_s":{"type":"number"},"name":{"type":"string"}},"required":["name"],"type":"object"},"name":")" +
                      name + "\"}");
    }
    EXPECT_EQ(compact(adjust_approval_schemas(tool("credential_list"))), compact(tool("credential_list")));
    // The whole `max_wait_s` schema is replaced: a plain number becomes an integer from 5 to 600.
    EXPECT_EQ(compact(adjust_approval_schemas(tool("credential_wait_approval"))["inputSchema"]["properties"]["max_wait_s"]),
              R"({"maximum":600,"minimum":5,"type":"integer"})");
    // A schema without properties is left alone.
    const Json bare = parsed(R"({"inputSchema":{"type":"object"},"name":"credential_get"})");
    EXPECT_EQ(compact(adjust_approval_schemas(bare)), compact(bare));

    // Ten of these fourteen names are expected to accept a retry. The last one differs from the
    // first only in its capital letter, so names are matched by case. A new retry tool added to
    // this list also raises the expected total.
    int retry_tools = 0;
    for (const char* name : {"credential_get", "credential_test", "credential_gateway", "credential_totp_code",
                             "credential_imap_test", "credential_export_file", "credential_http_request",
                             "credential_access_token", "credential_aws_credentials", "credential_graph_mail_test",
                             "credential_list", "credential_wait_approval", "credential_status", "Credential_get"})
        retry_tools += accepts_approval_retry(name) ? 1 : 0;
    EXPECT_EQ(retry_tools, 10);
}

TEST(ApprovalResults, TheCallSlotsRememberPendingCallsAndReplayOnlyEqualRequests) {
    // Without a call nothing happens.
    remember_pending_call(nullptr, parsed(R"({"status":"approval_pending"})"), "get", parsed("{}"));
    forget_pending_call(nullptr);
    EXPECT_FALSE(take_replay_result(nullptr, "get", parsed("{}")));

    // The call brings the tool name and the client's arguments; the operation and its parameters
    // are passed separately with each pending answer. The entry keeps both pairs, which is why
    // different names, `k` and `t`, are used below.
    ToolCallContext call{"credential_get", JsonBox(parsed(R"({"name":"k"})")), std::nullopt};
    remember_pending_call(&call, parsed(R"({"approval_id":"A","expires_at":1.5,"status":"approval_pending"})"), "get",
                          parsed(R"({"name":"k"})"));
    // The slot holds one entry, so this second pending answer replaces the first, and the checks
    // after the take see `totp` and 77 only.
    remember_pending_call(&call, parsed(R"({"approval_id":"B","expires_at":77,"status":"approval_pending"})"), "totp",
                          parsed(R"({"name":"t"})"));
    auto kept = call.pending.take();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->tool, "credential_get");
    EXPECT_EQ(compact(**kept->arguments), R"({"name":"k"})");
    EXPECT_EQ(kept->op, "totp");
    EXPECT_EQ(compact(*kept->params), R"({"name":"t"})");
    EXPECT_EQ(kept->expires_at, 77);
    // An answer without a status is still remembered. Its expiry of 1.5 is not a whole number and
    // is stored as 0, not rounded to 1 or 2.
    remember_pending_call(&call, parsed(R"({"approval_id":"A","expires_at":1.5})"), "get", parsed("{}"));
    EXPECT_EQ(call.pending.take()->expires_at, 0);
    remember_pending_call(&call, parsed(R"({"approval_id":"A"})"), "get", parsed("{}"));
    // Forgetting empties the slot, so the take that follows finds nothing.
    forget_pending_call(&call);
    EXPECT_FALSE(call.pending.take());

    call.replay.put(ReplayEntry{"get", JsonBox(parsed(R"({"n":1,"name":"k"})")), JsonBox(parsed(R"({"v":1})"))});
    // Each row differs from the stored request in one way: 1.0 instead of 1, an extra null member,
    // another value, or the operation's case. A miss must leave the entry in place, since the
    // matching request after the loop still has to find it.
    for (const auto& [op, params] : std::vector<std::pair<std::string, std::string>>{
             {"get", R"({"n":1.0,"name":"k"})"},
             {"get", R"({"n":1,"name":"k","x":null})"},
             {"get", R"({"n":2,"name":"k"})"},
             {"Get", R"({"n":1,"name":"k"})"},
         })
        EXPECT_FALSE(take_replay_result(&call, op, parsed(params))) << op << params;
    // The order of members does not matter: `name` before `n` still equals the stored parameters.
    const auto replayed = take_replay_result(&call, "get", parsed(R"({"name":"k","n":1})"));
    ASSERT_TRUE(replayed);
    EXPECT_EQ(compact(**replayed), R"({"v":1})");
    // A hit uses up the entry, so the same request gets the stored result once and then has to go
    // the normal way.
    EXPECT_FALSE(take_replay_result(&call, "get", parsed(R"({"name":"k","n":1})")));
}

TEST(ApprovalResults, ThePurposeParamReplacesAnyEarlierOne) {
    EXPECT_EQ(compact(add_purpose_param(parsed(R"({"name":"k","purpose":"old"})"), "new")),
              R"({"name":"k","purpose":"new"})");
    // An empty purpose is still written, so the member is present even when there is nothing to
    // say.
    EXPECT_EQ(compact(add_purpose_param(parsed("{}"), "")), R"({"purpose":""})");
    // A default-constructed value is null, not an object; it is turned into an object that holds
    // just the purpose.
    EXPECT_EQ(compact(add_purpose_param(Json(), "p")), R"({"purpose":"p"})");
}

}  // namespace
}  // namespace ct::mcp
