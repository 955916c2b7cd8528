// The approval replies of the gateway: the approval id rule, the in-call wait, how the
// service's answers are read and which HTTP reply each gives.
#include "ct-proxy/gateway_approval_replies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-proxy/gateway_recovery.hpp"
#include "support/json_text.hpp"

namespace ct::proxy {
namespace {

using base::json::Json;
using std::chrono::seconds;

// Well-formed id that the whole file leans on: 26 characters from digits and capital letters,
// beginning with 0. The invalid ids in the first test are mostly this one with a single character
// changed, added or dropped, so each refusal points to one rule.
constexpr std::string_view kId = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// A malformed text is recorded with EXPECT because ASSERT cannot return from a function that
// yields a value. The null document that follows keeps the test running without dereferencing a
// failed result.
Json parse(std::string_view text) {
    auto doc = base::json::parse(text);
    EXPECT_TRUE(doc) << text;
    return doc ? doc->release() : Json();
}

using ct::test::compact;

// Names are compared exactly, case included, and the first match wins. The "<absent>" marker lets
// a test tell a missing header from one sent with an empty value.
std::string header(const GatewayReply& reply, std::string_view name) {
    for (const auto& [n, v] : reply.headers)
        if (n == name)
            return v;
    return "<absent>";
}

TEST(ApprovalReplies, ApprovalIdsAndTheInCallWait) {
    // The rows pin the edges of the id rule: exactly 26 characters, none of the letters I, L, O or
    // U, no lower case, and a first character no higher than 7. Twenty-six base-32 digits carry
    // 130 bits, so that last limit keeps the value within 128 bits.
    const std::vector<std::pair<std::string, bool>> ids = {
        {std::string(kId), true},
        {"71ARZ3NDEKTSV4RRFFQ69G5FAV", true},
        {"81ARZ3NDEKTSV4RRFFQ69G5FAV", false},  // first above "7"
        {"01IRZ3NDEKTSV4RRFFQ69G5FAV", false},  {"01LRZ3NDEKTSV4RRFFQ69G5FAV", false},
        {"01ORZ3NDEKTSV4RRFFQ69G5FAV", false},  {"01URZ3NDEKTSV4RRFFQ69G5FAV", false},
        {"01aRZ3NDEKTSV4RRFFQ69G5FAV", false},  // lower case
        {"01ARZ3NDEKTSV4RRFFQ69G5FA", false},   // 25
        {"01ARZ3NDEKTSV4RRFFQ69G5FAVV", false}, // 27
        {"", false},
    };
    for (const auto& [id, valid] : ids)
        EXPECT_EQ(is_valid_approval_id(id), valid) << id;

    // The expected waits fit one rule: the smaller of the budget and a limit, where the limit is
    // 55 seconds without a hint and otherwise the hint less 60, never below zero. A budget of 600
    // with a hint of 600 gives 540, while a budget of 10 with the same hint gives 10. The hint is
    // unsigned, so the row with 30 would catch a subtraction that wraps round.
    struct Wait {
        seconds budget;
        std::optional<std::uint64_t> hint;
        seconds expected;
    };
    for (const Wait& w : {Wait{seconds(120), std::nullopt, seconds(55)}, Wait{seconds(120), 30, seconds(0)},
                          Wait{seconds(120), 60, seconds(0)}, Wait{seconds(600), 600, seconds(540)},
                          Wait{seconds(10), 600, seconds(10)}, Wait{seconds(0), std::nullopt, seconds(0)}})
        EXPECT_EQ(in_call_wait(w.budget, w.hint), w.expected) << w.budget.count() << " " << w.hint.value_or(0);
    // Here the hint decides and the budget does not: 120 less 60 leaves 60, far below the 600
    // available.
    EXPECT_EQ(in_call_wait(seconds(600), 120), seconds(60));
}

TEST(ApprovalReplies, TheServicesAnswersAreNormalised) {
    // The clock is passed in, so the expiry rows do not depend on when the test runs. An expiry of
    // 1800000030 lies 30 seconds ahead and stays pending; 1800000000 equals the clock and already
    // counts as expired.
    const std::int64_t now = 1'800'000'000;
    const std::string id(kId);
    // With is_error set, the input is handed over as the message of an error; otherwise it is
    // parsed and handed over as a document.
    struct Case {
        std::string name;
        bool is_error;
        std::string input;
        std::string expected;  // an object, or the error text
        bool expect_error;
    };
    // A known code is taken from the top level if it is text there, else from the error object,
    // and becomes a status. The id and expiry travel along when given. A timeout needs both a
    // valid id and a whole-number expiry; lacking either, the error comes back with its text
    // unchanged, as it does for unknown codes and for text that is not JSON.
    const std::vector<Case> cases = {
        {"denied inside error", true, R"({"error":{"code":"local_approval_denied"}})", R"({"status":"approval_denied"})", false},
        {"expired top-level code", true, R"({"code":"local_approval_expired","approval_id":")" + id + R"("})",
         R"({"approval_id":")" + id + R"(","status":"approval_expired"})", false},
        {"cancelled", true, R"({"code":"local_approval_cancelled","expires_at":5})",
         R"({"expires_at":5,"status":"approval_cancelled"})", false},
        {"timeout, later expiry", true,
         R"({"code":"local_approval_timeout","approval_id":")" + id + R"(","expires_at":1800000030})",
         R"({"approval_id":")" + id + R"(","expires_at":1800000030,"status":"approval_pending"})", false},
        {"timeout, earlier expiry", true,
         R"({"code":"local_approval_timeout","approval_id":")" + id + R"(","expires_at":1800000000})",
         R"({"approval_id":")" + id + R"(","expires_at":1800000000,"status":"approval_expired"})", false},
        {"timeout without a valid id", true, R"({"code":"local_approval_timeout","approval_id":"abc","expires_at":1800000030})",
         R"({"code":"local_approval_timeout","approval_id":"abc","expires_at":1800000030})", true},
        {"timeout with a fractional expiry", true,
         R"({"code":"local_approval_timeout","approval_id":")" + id + R"(","expires_at":1.5})",
         R"({"code":"local_approval_timeout","approval_id":")" + id + R"(","expires_at":1.5})", true},
        {"unknown code", true, R"({"code":"other"})", R"({"code":"other"})", true},
        {"not JSON", true, "remote_unavailable", "remote_unavailable", true},
        {"code not text falls to error.code", true, R"({"code":7,"error":{"code":"local_approval_denied"}})",
         R"({"status":"approval_denied"})", false},
        {"cancelled expiry", false, R"({"status":"approval_expired","reason":"cancelled"})",
         R"({"reason":"cancelled","status":"approval_cancelled"})", false},
        {"plain expiry", false, R"({"status":"approval_expired"})", R"({"status":"approval_expired"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both arms are wrapped because an error and a document share no common type for the
        // conditional. Only the chosen arm runs, so the row whose input is not JSON never reaches
        // the parser.
        ApprovalAnswer input = c.is_error ? ApprovalAnswer(base::Error::other(c.input))
                                          : ApprovalAnswer(base::json::JsonBox(parse(c.input)));
        // The input is moved from here and must not be read again afterwards.
        const ApprovalAnswer out = normalize_approval_result(std::move(input), now);
        // This has to be an ASSERT: the lines below read either the error or the value, and the
        // wrong choice would touch a result that holds the other.
        ASSERT_EQ(!out, c.expect_error);
        if (c.expect_error)
            EXPECT_EQ(out.error().message, c.expected);
        else
            EXPECT_EQ(compact(out->get()), c.expected);
    }
}

TEST(ApprovalReplies, ResultsAreClassified) {
    const std::string id(kId);
    // Real HTTP statuses are positive, which leaves 0 and -1 free to mark the two outcomes that
    // carry no reply.
    struct Case {
        std::string result;
        int status;  // 0: forward, -1: failure
        std::string body_or_failure;
    };
    // An "ok" without a result, or with null, means forward. An invalid id is merely left out of a
    // denial, which stays a 403, but it makes a pending answer fail, since that answer is of no
    // use without one. The encoding name must match exactly: "base64" turns aGk= into hi, "BASE64"
    // passes the text through, and missing padding is refused. A header value with a line break
    // would begin a second header line, so it is refused too.
    const std::vector<Case> cases = {
        {R"({"status":"ok","result":null})", 0, ""},
        {R"({"status":"ok"})", 0, ""},
        {R"({"status":"approval_cancelled","approval_id":")" + id + R"("})", 409,
         R"({"error":{"approval_id":")" + id +
             R"(","message":"The local approval was cancelled. A new request requires a new approval.","type":"corsanth_approval_cancelled"}})"},
        {R"({"status":"approval_expired"})", 410,
         R"({"error":{"message":"The approval expired without a decision","type":"corsanth_approval_expired"}})"},
        {R"({"status":"approval_denied","approval_id":"abc"})", 403,
         R"({"error":{"message":"The user denied this request. Do not bypass approval or ask for a key.","type":"corsanth_approval_denied"}})"},
        {R"({"status":"no_approver"})", 503,
         R"({"error":{"message":"No approval channel is available","type":"corsanth_no_approver"}})"},
        {R"({"status":"still_pending","approval_id":")" + id + R"("})", 429,
         R"({"error":{"approval_id":")" + id + R"(","type":"corsanth_approval_pending"}})"},
        {R"({"status":"approval_pending"})", -1, "Invalid approval ID"},
        {R"({"status":"maybe"})", -1, "Invalid helper approval result"},
        {R"({"status":1})", -1, "Invalid helper approval result"},
        {R"({"status":"ok","result":{"status":99,"body":""}})", -1, "Invalid approved HTTP status"},
        {R"({"status":"ok","result":{"status":1000,"body":""}})", -1, "Invalid approved HTTP status"},
        {R"({"status":"ok","result":{"status":-1,"body":""}})", -1, "Invalid approved HTTP status"},
        {R"({"status":"ok","result":{"status":200.5,"body":""}})", -1, "Invalid approved HTTP status"},
        {R"({"status":"ok","result":{"status":200,"body":5}})", -1, "Invalid approved HTTP body"},
        {R"({"status":"ok","result":{"status":200,"body":"aGk=","body_encoding":"BASE64"}})", 200, "aGk="},
        {R"({"status":"ok","result":{"status":201,"body":"aGk=","body_encoding":"base64"}})", 201, "hi"},
        {R"({"status":"ok","result":{"status":200,"body":"aGk","body_encoding":"base64"}})", -1,
         "Invalid base64 in the approved HTTP body"},
        {R"({"status":"ok","result":{"status":200,"body":"x","headers":{"Bad Name":"v"}}})", -1,
         "Invalid approved HTTP header"},
        {R"({"status":"ok","result":{"status":200,"body":"x","headers":{"x-a":"v\r\nx-b: w"}}})", -1,
         "Invalid approved HTTP header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const ApprovalOutcome outcome = classify_approval_result(parse(c.result));
        if (c.status == 0) {
            EXPECT_TRUE(std::holds_alternative<ForwardApproved>(outcome));
        } else if (c.status < 0) {
            // The held type is asserted first because std::get throws on the wrong alternative,
            // which would hide the real mismatch behind an exception.
            ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
            EXPECT_EQ(std::get<std::string>(outcome), c.body_or_failure);
        } else {
            ASSERT_TRUE(std::holds_alternative<GatewayReply>(outcome));
            EXPECT_EQ(std::get<GatewayReply>(outcome).status, c.status);
            EXPECT_EQ(std::get<GatewayReply>(outcome).body, c.body_or_failure);
        }
    }
}

TEST(ApprovalReplies, ReplayedHeadersAndTheReplyHeads) {
    // Cookies, framing headers and the access-control family are dropped whatever their letter
    // case, and so is X-Num, whose value is not text. The stored content-length of 9 shows why
    // framing cannot be replayed: the body "{}" is two bytes long.
    const ApprovalOutcome replay = classify_approval_result(parse(
        R"({"status":"ok","result":{"status":200,"body":"{}","headers":{"Set-Cookie":"a=b","content-length":"9",)"
        R"("Transfer-Encoding":"chunked","Access-Control-Allow-Origin":"*","access-control-max-age":"5","X-Num":5,)"
        R"("X-Request-Id":"r1","Content-Type":"application/json"}}})"));
    ASSERT_TRUE(std::holds_alternative<GatewayReply>(replay));
    // The survivors keep their spelling but come out by name, not in the order of the input, where
    // X-Request-Id stood first.
    const GatewayHeaders expected = {{"Content-Type", "application/json"}, {"X-Request-Id", "r1"}};
    EXPECT_EQ(std::get<GatewayReply>(replay).headers, expected);

    const auto pending = approval_pending_reply(kId);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->status, 429);
    // The id appears in a header as well as in the body, so a caller can pick it up from either.
    // No x-should-retry is sent, because this reply invites a later attempt.
    const GatewayHeaders pending_heads = {{"content-type", "application/json; charset=utf-8"},
                                          {"retry-after", "30"},
                                          {"x-corsanth-approval", "pending; id=" + std::string(kId)}};
    EXPECT_EQ(pending->headers, pending_heads);
    EXPECT_EQ(pending->body, R"({"error":{"approval_id":")" + std::string(kId) + R"(","type":"corsanth_approval_pending"}})");
    EXPECT_EQ(approval_pending_reply("abc").error().message, "Invalid approval ID");

    // A final error tells the client not to retry and gives no waiting time. The id is optional
    // and reaches the body only when passed, as it is here.
    const GatewayReply error = approval_error_reply(410, "corsanth_approval_expired", "gone", kId);
    EXPECT_EQ(header(error, "x-should-retry"), "false");
    EXPECT_EQ(header(error, "retry-after"), "<absent>");
    EXPECT_EQ(error.body, R"({"error":{"approval_id":")" + std::string(kId) + R"(","message":"gone","type":"corsanth_approval_expired"}})");

    // For a retry, a 429 says when to come back instead of not to.
    const GatewayReply busy = approval_error_with_retry(429, "corsanth_gateway_busy", "The approval recovery cache is full");
    EXPECT_EQ(header(busy, "x-should-retry"), "<absent>");
    EXPECT_EQ(header(busy, "retry-after"), "30");
    // The same function with a 404 falls back to the final form, so the status alone switches
    // between the two sets of headers.
    const GatewayReply unknown = approval_error_with_retry(404, "corsanth_approval_unknown", "x", kId);
    EXPECT_EQ(header(unknown, "x-should-retry"), "false");
    EXPECT_EQ(header(unknown, "retry-after"), "<absent>");
}

}  // namespace
}  // namespace ct::proxy
