// Approval-bound gateway requests end to end: the gateway on 127.0.0.1 with curl as the
// client, the TLS stub as the upstream and a scripted approval service.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-base/clock.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-protocols/env.hpp"
#include "ct-proxy/gateway_approval_task.hpp"
#include "ct-proxy/gateway_http.hpp"
#include "ct-proxy/gateway_recovery.hpp"
#include "gateway_kit.hpp"
#include "raw_h2_client.hpp"
#include "support/manual_clock.hpp"
#include "support/scripted_gateway_approvals.hpp"

namespace ct::proxy {
namespace {

namespace asio = boost::asio;
using proxy_test::CurlReply;
using proxy_test::GatewayKit;
using proxy_test::RawH2;
using test::ScriptedGatewayApprovals;
using test::StubAnswer;
using namespace std::chrono_literals;
using Step = ScriptedGatewayApprovals::Step;

// Two well-formed ids. Sent in the id header while no entry is held, kIdA gets a 404, whereas
// "abc" is refused with a 400 for its form. Two of them let a reply show which of two approvals it
// belongs to.
constexpr std::string_view kIdA = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kIdB = "01BX5ZZKBKACTAV9WEVGEMMVRZ";

// Real wall-clock seconds, read afresh at each call, because the expiry times in the scripted
// answers are absolute.
std::int64_t now_s() { return base::unix_now_secs(base::SystemClock()); }

// A scripted "pending" answer that expires 600 s from now, so the entry does not lapse while a
// test runs. extra is spliced in as further JSON members, such as "relay":"offline".
std::string pending(std::string_view id, std::string_view extra = "") {
    return test::pending_result(id, now_s() + 600, extra);
}

// Gives a marker text instead of failing when the body is not JSON or the member is missing, so a
// failed comparison prints what the gateway really sent. The text is copied into a string before
// it is returned because it is read out of doc, which ends with this function.
std::string error_field(const CurlReply& reply, const char* field) {
    auto doc = base::json::parse(reply.body);
    if (!doc.ok())
        return "(not JSON) " + reply.body;
    const auto* error = base::json::find_member(doc->root(), "error");
    const auto text = error ? base::json::text_member(*error, field) : std::nullopt;
    return text ? std::string(*text) : "<absent>";
}

// Each test gets its own gateway, upstream stub and approval service. The service is shared with
// the gateway through the approval context, so a test can change the script while requests are
// waiting.
class Approvals : public ::testing::Test {
  protected:
    // The 2 MiB response limit is enough for the small answers of most tests. DetachedRecovery
    // passes a larger one so that this limit does not hide the separate limit on retained answers.
    explicit Approvals(std::uint64_t response_limit = 2 * 1024 * 1024)
        : kit(std::nullopt, std::chrono::seconds(600), response_limit) {
        kit.stub.route("/v1/chat", StubAnswer{200, {{"Content-Type", "application/json"}}, R"({"answer":42})"});
    }

    // With a budget of zero a pending approval is answered with 429 at once and goes on in the
    // background. Tests that need the caller to wait for the decision call use_budget() again with
    // a longer time.
    void SetUp() override {
        use_budget(0s);
        std::tie(token, base) = kit.open("key", "tests");
    }

    // The notice callback captures this fixture, and the members declared after kit are destroyed
    // before it. A task still running at that point could touch mutex and notices after their end,
    // so the teardown waits until the full number of permits is back.
    void TearDown() override {
        // Every task has ended and given its permit back once the list is emptied.
        revoke_gateway_tokens(*kit.gateway);
        EXPECT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == kGatewayRequestsInFlight; }));
    }

    // Installs the approval context, replacing the one set before. Notices are stored as "label
    // id", for example "Phone 01ARZ3NDEKTSV4RRFFQ69G5FAV", under the mutex because the gateway
    // calls in while the test thread is busy with curl.
    void use_budget(std::chrono::seconds budget) {
        kit.gateway->with_approval_context(GatewayApprovalContext{
            [this](std::string label, std::string id) {
                std::lock_guard lock(mutex);
                notices.push_back(label + " " + id);
            },
            service, budget});
    }

    // path starts with the target host, as in "//api.echo.test/v1/chat", and is appended to the
    // URL the gateway gave out with the token. limit bounds the curl call itself, not the
    // gateway's wait, so a short one plays a client that gives up.
    CurlReply call(const std::string& path, std::vector<std::string> extra = {}, std::chrono::seconds limit = 30s) {
        std::vector<std::string> args = {"-H", "Authorization: Bearer " + token};
        if (http2)
            args.insert(args.begin(), "--http2-prior-knowledge");
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(base + path);
        return kit.curl(args, limit);
    }

    // The standard approval-bound request of these tests, with more curl arguments.
    CurlReply post(std::vector<std::string> extra = {}, std::chrono::seconds limit = 30s) {
        // Retries are matched by URL, headers and body, so two plain post() calls are the same
        // request, while one more header such as "X-N: 3" in extra makes a separate one with its
        // own entry.
        std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary", R"({"q":1})"};
        args.insert(args.end(), extra.begin(), extra.end());
        return call("//api.echo.test/v1/chat", args, limit);
    }

    // The id header is no part of the match: adding it to an otherwise equal request still finds
    // the same entry.
    static std::vector<std::string> with_id(std::string_view id) {
        return {"-H", "x-corsanth-approval-id: " + std::string(id)};
    }

    // Copies the list under the gateway's lock. The copied pointers keep entries alive, so a test
    // can still read the state of one that has since left the list.
    std::vector<std::shared_ptr<RecoveryEntry>> entries() {
        std::lock_guard lock(kit.gateway->recovery()->mutex);
        return kit.gateway->recovery()->entries;
    }

    // Looks at the first entry alone and is false for an empty list, so it can be polled before
    // the entry exists. A test with several entries has to search the list itself or revoke the
    // tokens first to start from an empty one.
    bool entry_state(RecoveryState state) {
        const auto list = entries();
        return !list.empty() && list.front()->state() == state;
    }

    // Counts requests to this one path. Tests that use another upstream path count with
    // kit.stub.requests() or check the replies.
    std::size_t upstream_hits() { return kit.stub.hits("/v1/chat"); }

    // Declared first and so destroyed last, after the service pointer, the mutex and the notices
    // below it.
    GatewayKit kit;
    std::shared_ptr<ScriptedGatewayApprovals> service = std::make_shared<ScriptedGatewayApprovals>();
    std::mutex mutex;
    std::vector<std::string> notices;
    std::string token, base;
    bool http2 = false;  // the client speaks HTTP/2 with prior knowledge
};

// ---- Routing: what makes a request approval-bound and how retries are matched ----

class ApprovalRoute : public Approvals {};

TEST_F(ApprovalRoute, BodiesHeadersAndIdsAreCheckedBeforeAnApprovalIsAsked) {
    // A single scripted step also answers the later requests of this test, so each request that
    // gets as far as the service is approved at once.
    service->script_requests({ScriptedGatewayApprovals::answer(R"({"status":"ok"})")});
    // A GET with an empty body is approval-bound too; approved at once it is forwarded.
    kit.stub.route("/get", StubAnswer{200, {}, "got"});
    const CurlReply got = call("//api.echo.test/get");
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "got");
    EXPECT_EQ(service->count("request"), 1u);

    const std::string mib = (kit.tmp.path() / "mib").string();
    const std::string over = (kit.tmp.path() / "over").string();
    // The temporary stream closes at the end of the statement, so the file is complete before curl
    // reads it.
    std::ofstream(mib) << std::string(1024 * 1024, 'a');
    std::ofstream(over) << std::string(1024 * 1024 + 1, 'a');
    // Exactly 1 MiB (1,048,576 bytes) is still accepted, and the next check shows that the whole
    // body reached the approval service. The file with one byte more gets a 413 in the table
    // below.
    EXPECT_EQ(call("//api.echo.test/v1/chat", {"--data-binary", "@" + mib}).status, 200u);
    EXPECT_EQ(service->calls().back().request.body.size(), 1024u * 1024u);

    struct Case {
        std::vector<std::string> args;
        unsigned status;
        std::string type;
        std::string message;
    };
    // Each row breaks one rule. The three id rows fail at different stages: a non-ASCII value is
    // refused as a header, "abc" as an id, and the well-formed kIdA because no entry holds it. The
    // last is a 404 and not a new approval, since a client that names an id expects an existing
    // answer.
    const std::vector<Case> cases = {
        {{"-X", "GET", "--data-binary", "x"}, 400, "corsanth_gateway_error", "Approval requests cannot use a GET or HEAD body"},
        {{"--data-binary", "@" + over}, 413, "corsanth_gateway_error", "Approval requests are limited to 1 MiB"},
        {{"-H", "X-Twice: 1", "-H", "X-Twice: 2", "--data-binary", "x"}, 400, "corsanth_gateway_error",
         "Approval requests cannot use duplicate headers"},
        {{"-H", "x-corsanth-approval-id: \xc3\xa9", "--data-binary", "x"}, 400, "corsanth_gateway_error",
         "Invalid approval_id header"},
        {{"-H", "x-corsanth-approval-id: abc", "--data-binary", "x"}, 400, "corsanth_invalid_approval_id",
         "Invalid approval_id"},
        {{"-H", "x-corsanth-approval-id: " + std::string(kIdA), "--data-binary", "x"}, 404, "corsanth_approval_unknown",
         "No retained response for this approval in this gateway session"},
    };
    for (const Case& c : cases) {
        const CurlReply reply = call("//api.echo.test/v1/chat", c.args);
        EXPECT_EQ(reply.status, c.status) << c.message;
        EXPECT_EQ(error_field(reply, "message"), c.message);
        EXPECT_EQ(error_field(reply, "type"), c.type);
    }
    // The two are the GET and the 1 MiB upload above.
    EXPECT_EQ(service->count("request"), 2u) << "no refused request asked for approval";

    // A header with a byte above 0x7E and the credential headers stay out of the approval
    // request; the private ones too.
    EXPECT_EQ(call("//api.echo.test/v1/chat?b=2&a=1", {"-H", "X-Name: caf\xc3\xa9", "-H", "X-Plain: yes", "-H",
                                                      "Cookie: c=1", "-H", "X-Forwarded-For: 1.2.3.4", "-d", "body"})
                  .status,
              200u);
    // The latest call is the one just made, whose query string and headers are checked field by
    // field below.
    const GatewayApprovalRequest asked = service->calls().back().request;
    EXPECT_EQ(asked.type, "api");
    EXPECT_EQ(asked.name, "key");
    EXPECT_EQ(asked.method, "POST");
    // The URL shown to the approver is the target's and not the gateway's, and the query keeps the
    // order sent: b=2 stays ahead of a=1.
    EXPECT_EQ(asked.url, "https://api.echo.test/v1/chat?b=2&a=1");
    EXPECT_EQ(asked.purpose, "tests");
    EXPECT_EQ(asked.body, "body");
    // Header names are stored in lower case, as the lookup of "x-plain" for the sent "X-Plain"
    // shows, so a count of zero under the lower-case name means the header was really left out.
    EXPECT_EQ(asked.headers.count("x-name"), 0u);
    EXPECT_EQ(asked.headers.count("cookie"), 0u);
    EXPECT_EQ(asked.headers.count("authorization"), 0u);
    EXPECT_EQ(asked.headers.count("x-forwarded-for"), 0u);
    EXPECT_EQ(asked.headers.count("host"), 0u);
    // at() throws when the header is missing, which fails the test, so the zero counts above
    // cannot come from an empty header map.
    EXPECT_EQ(asked.headers.at("x-plain"), "yes");
}

// The script gives kIdA to the first approval and kIdB to the second, so the id in a reply tells
// whether the gateway reused an entry or asked again.
TEST_F(ApprovalRoute, RetriesMatchTheRequestExactly) {
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA)),
                              ScriptedGatewayApprovals::answer(pending(kIdB))});
    const std::vector<std::string> base_args = {"-H", "X-Kind: one", "--data-binary", "abc"};
    auto args = [&](std::vector<std::string> more) {
        std::vector<std::string> all = base_args;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const CurlReply first = call("//api.echo.test/v1/chat?a=1&b=2", base_args);
    ASSERT_EQ(first.status, 429u);
    EXPECT_EQ(first.header("x-corsanth-approval"), "pending; id=" + std::string(kIdA));

    // The same request again, without or with the id: the one entry answers, no new approval.
    EXPECT_EQ(call("//api.echo.test/v1/chat?a=1&b=2", base_args).status, 429u);
    // Naming the id changes nothing for a matching request: still pending, still one entry and one
    // question to the service.
    const CurlReply again = call("//api.echo.test/v1/chat?a=1&b=2", args(with_id(kIdA)));
    EXPECT_EQ(again.status, 429u);
    EXPECT_EQ(error_field(again, "approval_id"), kIdA);
    EXPECT_EQ(service->count("request"), 1u);
    EXPECT_EQ(entries().size(), 1u);

    struct Changed {
        std::string path;
        std::vector<std::string> args;
    };
    // Each row differs from the first request in one respect: a header value, an added header, the
    // order of the query parameters, or the last byte of the body ("abd" for "abc"). All of them
    // count as a different request.
    const std::vector<Changed> changes = {
        {"//api.echo.test/v1/chat?a=1&b=2", {"-H", "X-Kind: two", "--data-binary", "abc"}},
        {"//api.echo.test/v1/chat?a=1&b=2", {"-H", "X-Kind: one", "-H", "X-More: 1", "--data-binary", "abc"}},
        {"//api.echo.test/v1/chat?b=2&a=1", base_args},
        {"//api.echo.test/v1/chat?a=1&b=2", {"-H", "X-Kind: one", "--data-binary", "abd"}},
    };
    for (const Changed& c : changes) {
        std::vector<std::string> marked = c.args;
        // With kIdA in the header, a changed request is a conflict instead of a new approval.
        // Otherwise an approval given for one request could be spent on another.
        marked.insert(marked.end(), {"-H", "x-corsanth-approval-id: " + std::string(kIdA)});
        const CurlReply mismatch = call(c.path, marked);
        EXPECT_EQ(mismatch.status, 409u);
        EXPECT_EQ(error_field(mismatch, "type"), "corsanth_approval_mismatch");
        EXPECT_EQ(error_field(mismatch, "approval_id"), kIdA);
        // Repeating a mismatched request cannot succeed, so the client is told not to retry,
        // unlike the pending reply, which names a delay.
        EXPECT_EQ(mismatch.header("x-should-retry"), "false");
    }
    // The four mismatches were refused without asking the service.
    EXPECT_EQ(service->count("request"), 1u);
    // Without the header a changed request is a new approval.
    const CurlReply fresh = call("//api.echo.test/v1/chat?b=2&a=1", base_args);
    EXPECT_EQ(fresh.header("x-corsanth-approval"), "pending; id=" + std::string(kIdB));
    EXPECT_EQ(service->count("request"), 2u);
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(ApprovalRoute, SixteenLiveEntriesFillTheListUntilOneIsClaimed) {
    // Each is refused in the background, so its task ends (and frees its in-flight permit) and
    // the refusal waits for a retry.
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    // With a zero budget each post() below returns 429 first, and this denial then reaches the
    // background task.
    service->script_waits({ScriptedGatewayApprovals::answer(R"({"status":"approval_denied"})")});
    // The X-N header keeps the sixteen requests apart; without it they would all match one entry.
    // They share the id kIdA, which does not matter here because the retries send no id and are
    // matched by their content.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(post({"-H", "X-N: " + std::to_string(i)}).status, 429u);
    ASSERT_TRUE(test::eventually([&] {
        const auto list = entries();
        return std::all_of(list.begin(), list.end(), [](const auto& e) { return e->state() == RecoveryState::retained; });
    }));
    // The seventeenth request finds sixteen entries that still wait for their retry. It is turned
    // away as busy before the service is asked, so the request count stays at 16.
    const CurlReply full = post({"-H", "X-N: 16"});
    EXPECT_EQ(full.status, 429u);
    EXPECT_EQ(error_field(full, "message"), "The approval recovery cache is full");
    EXPECT_EQ(error_field(full, "type"), "corsanth_gateway_busy");
    EXPECT_EQ(full.header("retry-after"), "30");
    EXPECT_FALSE(full.header("x-should-retry"));
    EXPECT_EQ(service->count("request"), 16u);

    // Index 2 is the request with "X-N: 2", as entries are appended in the order asked. The
    // pointer is kept so that its state and its removal can be checked later.
    const auto third = entries()[2];
    EXPECT_EQ(post({"-H", "X-N: 2"}).status, 403u);  // claims the third
    EXPECT_EQ(third->state(), RecoveryState::claimed);
    // The claimed entry no longer needs its place: it is dropped for the new one, which is why the
    // list still has sixteen entries and the third is not among them.
    const CurlReply proceeds = post({"-H", "X-N: 16"});
    EXPECT_EQ(proceeds.status, 429u);
    EXPECT_EQ(error_field(proceeds, "type"), "corsanth_approval_pending");
    EXPECT_EQ(service->count("request"), 17u);
    const auto list = entries();
    EXPECT_EQ(list.size(), 16u);
    EXPECT_EQ(std::count(list.begin(), list.end(), third), 0);
}

TEST_F(ApprovalRoute, TwoIdenticalRequestsShareOneApproval) {
    // The first caller must stay in its call until the denial arrives, which takes at least the
    // 1500 ms the service needs to answer.
    use_budget(10s);
    // The id is not known while the service is still answering the first request.
    service->script_requests({ScriptedGatewayApprovals::later(ScriptedGatewayApprovals::answer(pending(kIdA)), 1500ms)});
    service->script_waits({ScriptedGatewayApprovals::answer(R"({"status":"approval_denied"})")});
    // The first request runs on its own thread because the second has to arrive while it is still
    // open. Waiting for the service's count makes sure that the first has come that far before the
    // second is sent.
    auto first = std::async(std::launch::async, [&] { return post(); });
    ASSERT_TRUE(test::eventually([&] { return service->count("request") == 1; }));
    // The matching entry has no id yet, so no pending reply naming one can be given. The caller
    // gets a busy reply instead, and no second approval is created.
    const CurlReply busy = post();
    EXPECT_EQ(busy.status, 429u);
    EXPECT_EQ(error_field(busy, "type"), "corsanth_gateway_busy");
    EXPECT_EQ(error_field(busy, "message"), "Approval creation is in progress; retry later");
    EXPECT_EQ(busy.header("retry-after"), "30");
    const CurlReply denied = first.get();
    EXPECT_EQ(denied.status, 403u);
    // The denial carries the id as well, so the client can tell which approval was refused.
    EXPECT_EQ(denied.header("x-corsanth-approval-id"), std::string(kIdA));
    EXPECT_EQ(service->count("request"), 1u);
    EXPECT_EQ(upstream_hits(), 0u);
}

// ---- Exactly once: approvals inside and after the caller's call ----

// Run once over HTTP/1.1 and once over HTTP/2.
class GatewayApprovalRetry : public Approvals, public ::testing::WithParamInterface<bool> {
  protected:
    // Set in the constructor, so the flag is in place before SetUp() and the first call().
    GatewayApprovalRetry() { http2 = GetParam(); }
};

// The empty prefix leaves just the suffix in the test names, which end in "/Http1" for false and
// "/Http2" for true.
INSTANTIATE_TEST_SUITE_P(, GatewayApprovalRetry, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Http2" : "Http1"; });

TEST_P(GatewayApprovalRetry, ApprovedInsideTheCallAnswersThatCall) {
    use_budget(10s);
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA, R"("approver":{"label":"Phone"})"))});
    // The decision comes 300 ms into a budget of 10 s, so the call that asked also receives the
    // upstream's answer.
    service->script_waits({ScriptedGatewayApprovals::later(ScriptedGatewayApprovals::answer(R"({"status":"ok"})"), 300ms)});
    const CurlReply reply = post();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"answer":42})");
    EXPECT_EQ(reply.header("x-corsanth-approval-id"), std::string(kIdA));
    // The answer went out with the call, yet the entry stays listed as claimed. That is how the
    // retry below gets 409 "already consumed" instead of the 404 for an unknown id.
    EXPECT_TRUE(entry_state(RecoveryState::claimed));
    const CurlReply consumed = post(with_id(kIdA));
    EXPECT_EQ(consumed.status, 409u);
    EXPECT_EQ(error_field(consumed, "type"), "corsanth_approval_already_consumed");
    EXPECT_EQ(upstream_hits(), 1u);
    std::lock_guard lock(mutex);
    // The first word is the label from the approver object in the pending answer; without one the
    // notice says "your approval device", as the next test shows.
    EXPECT_EQ(notices, std::vector<std::string>{"Phone " + std::string(kIdA)});
}

TEST_P(GatewayApprovalRetry, ApprovedAfterThePendingReplyAnswersTheFirstRetryOnce) {
    use_budget(1s);
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    // Holds the upstream's answer back until the test lets go, which opens a window where the
    // request is approved but not finished. The future is shared because the route handler has to
    // be copyable. If an assertion ends the test early, destroying the promise also wakes the
    // handler.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    kit.stub.route("/v1/slow", [released](const test::StubRequest&) {
        released.wait();
        return StubAnswer{201, {{"Content-Type", "text/plain"}, {"X-Upstream", "1"}}, "done"};
    });
    // The same arguments each time make each call a retry of the first; only the id header is ever
    // added, and that takes no part in the match.
    const auto slow = [&](std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--data-binary", "s"});
        return call("//api.echo.test/v1/slow", extra);
    };
    const auto started = std::chrono::steady_clock::now();
    const CurlReply waited = slow();
    // The budget is 1 s; 900 ms leaves room for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms) << "the in-call wait";
    EXPECT_EQ(waited.status, 429u);
    EXPECT_EQ(waited.header("retry-after"), "30");
    EXPECT_FALSE(waited.header("x-should-retry"));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(notices, std::vector<std::string>{"your approval device " + std::string(kIdA)});
    }

    service->decide(ScriptedGatewayApprovals::answer(R"({"status":"ok"})"));
    // The approved request has reached the upstream and is held there, so the retry that follows
    // arrives in the middle of the forwarding.
    ASSERT_TRUE(test::eventually([&] { return kit.stub.requests().size() == 1; }));
    // The approved request runs: a retry meanwhile is still pending.
    EXPECT_EQ(slow().status, 429u);
    release.set_value();
    // retained means that the whole upstream answer is kept and waits for its one retry.
    ASSERT_TRUE(test::eventually([&] { return entry_state(RecoveryState::retained); }));
    // Status, body and upstream headers come from the kept answer: the upstream still counts one
    // request at the end of the test.
    const CurlReply replayed = slow();  // without the header
    EXPECT_EQ(replayed.status, 201u);
    EXPECT_EQ(replayed.body, "done");
    EXPECT_EQ(replayed.header("x-upstream"), "1");
    EXPECT_EQ(replayed.header("x-corsanth-approval-id"), std::string(kIdA));
    const CurlReply consumed = slow(with_id(kIdA));
    EXPECT_EQ(consumed.status, 409u);
    EXPECT_EQ(error_field(consumed, "type"), "corsanth_approval_already_consumed");
    EXPECT_EQ(kit.stub.requests().size(), 1u);
    EXPECT_EQ(service->count("request"), 1u);
}

TEST_P(GatewayApprovalRetry, ARetryWithTheIdReceivesTheRetainedAnswer) {
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    // The budget is zero here, so no caller is waiting when the approval comes and the answer has
    // to be retained.
    ASSERT_EQ(post().status, 429u);
    service->decide(ScriptedGatewayApprovals::answer(R"({"status":"ok"})"));
    ASSERT_TRUE(test::eventually([&] { return entry_state(RecoveryState::retained); }));
    const CurlReply replayed = post(with_id(kIdA));
    EXPECT_EQ(replayed.status, 200u);
    EXPECT_EQ(replayed.header("x-corsanth-approval-id"), std::string(kIdA));
    // Claimed: a retry without the header is a new request, asking again.
    service->withdraw();
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdB))});
    EXPECT_EQ(post().header("x-corsanth-approval"), "pending; id=" + std::string(kIdB));
    EXPECT_EQ(upstream_hits(), 1u);
}

// ---- The approval task's waits ----

class ApprovalWaits : public Approvals {};

TEST_F(ApprovalWaits, TheInCallWaitFollowsTheClientTimeoutHint) {
    // Longer than each hint in the table, so the limit passed to the service comes from the hint:
    // 540 s or 55 s instead of 600 s.
    use_budget(600s);
    // The ASSERT inside leaves this lambda and not the test, so after a failed store the loop
    // below still runs and fails there as well.
    const auto store = [&](const std::string& name, std::optional<std::string> template_id, std::string host) {
        vault::CredentialWrite write;
        write.type = "api";
        write.name = name;
        write.value = base::SecretString(name + "-x");
        write.template_id = std::move(template_id);
        write.http = GatewayKit::http_config();
        write.http->allowed_hosts = {std::move(host)};
        ASSERT_TRUE(vault::set_credential(*kit.vault, write).ok());
    };
    // The host has no part in this case: the template alone gives the long hint, as the target is
    // the stub's usual host. The next credential is the reverse, with no template and a known
    // host.
    store("openai", "openai", proxy_test::kEchoHost);
    store("github", std::nullopt, "api.github.com");
    // A template without a hint of its own leaves the hint to the target host.
    store("relay", "github", "api.openai.com");

    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    service->script_waits({ScriptedGatewayApprovals::answer(R"({"status":"approval_denied"})")});
    struct Case {
        std::string name;
        std::string path;
        std::chrono::milliseconds longest;
    };
    for (const Case& c : {Case{"openai", "//api.echo.test/v1/chat", 540s}, Case{"github", "//api.github.com/user", 55s},
                          Case{"relay", "//api.openai.com/v1/chat", 540s}}) {
        // Each credential has its own token and URL; the fixture's token belongs to "key".
        const auto [credential_token, url] = kit.open(c.name);
        const CurlReply reply =
            kit.curl({"-H", "Authorization: Bearer " + credential_token, "--data-binary", c.name, url + c.path});
        EXPECT_EQ(reply.status, 403u) << c.name;
        // The denial comes at once, so nothing really waits for 540 s. The test reads the limit
        // that the gateway handed to the service with its last call.
        const auto waits = service->calls();
        ASSERT_EQ(waits.back().op, "wait");
        EXPECT_LE(waits.back().maximum, c.longest) << c.name;
        // A little of the time is used before the wait starts, hence a range: 535 to 540 s for
        // "openai", and 50 to 55 s for "github".
        EXPECT_GE(waits.back().maximum, c.longest - 5s) << c.name;
    }
    EXPECT_EQ(upstream_hits(), 0u);
}

TEST_F(ApprovalWaits, TheServicesFaultsEndTheTaskWith502) {
    use_budget(1s);
    const std::string other_id(kIdB);
    struct Case {
        std::string name;
        std::vector<Step> requests;
        std::vector<Step> waits;
        std::string message;
    };
    // Each row is one way the service can fail. A late or malformed answer, a changed id and an
    // unknown status each get a fixed message, while the service's own error text is passed on
    // unchanged. The first row answers after 3 s with 1 s of budget, so the gateway stops before
    // any id is known.
    const std::vector<Case> cases = {
        {"slower than the time left",
         {ScriptedGatewayApprovals::later(ScriptedGatewayApprovals::answer(pending(kIdA)), 3s)},
         {},
         "The helper did not return an approval ID"},
        {"invalid id", {ScriptedGatewayApprovals::answer(pending("abc"))}, {}, "The helper returned an invalid approval ID"},
        {"changed id",
         {ScriptedGatewayApprovals::answer(pending(kIdA))},
         {ScriptedGatewayApprovals::answer(R"({"status":"still_pending","approval_id":")" + other_id + R"("})")},
         "The helper changed the pending approval ID"},
        {"error text", {ScriptedGatewayApprovals::failure("remote_unavailable")}, {}, "remote_unavailable"},
        {"unclassifiable", {ScriptedGatewayApprovals::answer(R"({"status":"maybe"})")}, {}, "Invalid helper approval result"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service->script_requests(c.requests);
        // Rows without waits fail on the request itself, so the wait script left over from an
        // earlier row is not reached.
        if (!c.waits.empty())
            service->script_waits(c.waits);
        // A new X-Case value per row keeps the entry of an earlier row from answering this one.
        const CurlReply reply = post({"-H", "X-Case: " + std::to_string(n++)});
        EXPECT_EQ(reply.status, 502u);
        EXPECT_EQ(error_field(reply, "message"), c.message);
    }
    EXPECT_EQ(upstream_hits(), 0u);
}

TEST_F(ApprovalWaits, TimeoutTextsRelayOfflineAndLapsedApprovals) {
    use_budget(10s);
    // A time-out text inside the call gives the pending reply; in the background it is a 502.
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    service->script_waits({ScriptedGatewayApprovals::failure("Wait Timed Out")});
    const auto started = std::chrono::steady_clock::now();
    const CurlReply timed_out = post({"-H", "X-Case: timeout"});
    // Well short of the 10 s budget: the time-out text ends the in-call wait early instead of
    // being waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_EQ(timed_out.status, 429u);
    // The script goes on answering with the same text, so the background wait fails too and its
    // 502 becomes the retained answer.
    ASSERT_TRUE(test::eventually([&] { return entry_state(RecoveryState::retained); }));
    const CurlReply after = post({"-H", "X-Case: timeout", "-H", "x-corsanth-approval-id: " + std::string(kIdA)});
    EXPECT_EQ(after.status, 502u);
    EXPECT_EQ(error_field(after, "message"), "Wait Timed Out");
    EXPECT_EQ(after.header("x-corsanth-approval-id"), std::string(kIdA));

    // The relay offline: pending at once, asked again each second until it is back.
    revoke_gateway_tokens(*kit.gateway);
    // Revoking has emptied the list, so entry_state(), which looks at the first entry, now reports
    // on the new request. The old token is no longer valid, hence a new one.
    std::tie(token, base) = kit.open("key", "tests");
    const std::string offline = pending(kIdB, R"("relay":"offline")");
    // Two offline answers and then a normal one: the gateway asks three times, with a pause of a
    // second after each of the first two.
    service->script_requests({ScriptedGatewayApprovals::answer(offline), ScriptedGatewayApprovals::answer(offline),
                              ScriptedGatewayApprovals::answer(pending(kIdB))});
    service->script_waits({ScriptedGatewayApprovals::answer(R"({"status":"ok"})")});
    const auto asked = std::chrono::steady_clock::now();
    const CurlReply at_once = post({"-H", "X-Case: offline"});
    // The budget is still 10 s, so a reply within 5 s shows that an offline relay is not waited
    // for inside the call.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_EQ(at_once.status, 429u);
    ASSERT_TRUE(test::eventually([&] { return entry_state(RecoveryState::retained); }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 1900ms) << "two pauses of a second";
    // One request from the time-out part and three from this one.
    EXPECT_EQ(service->count("request"), 4u);
    EXPECT_EQ(upstream_hits(), 1u);

    // An approval that arrives once its entry has lapsed is never forwarded.
    revoke_gateway_tokens(*kit.gateway);
    std::tie(token, base) = kit.open("key", "tests");
    // expires_at is the current second, so the entry has run out by the time the "ok" is handled.
    // The caller gets 410, and the upstream count stays at the one request of the offline part.
    service->script_requests({ScriptedGatewayApprovals::answer(test::pending_result(kIdA, now_s()))});
    service->script_waits({ScriptedGatewayApprovals::answer(R"({"status":"ok"})")});
    const CurlReply lapsed = post({"-H", "X-Case: lapsed"});
    EXPECT_EQ(lapsed.status, 410u);
    EXPECT_EQ(error_field(lapsed, "type"), "corsanth_approval_expired");
    EXPECT_EQ(upstream_hits(), 1u);
}

// A zero budget leaves no time even for a short delay. The first answer is there at once and its
// id can be reported; the second comes 10 ms later, so the gateway ends the request without an id.
TEST_F(ApprovalWaits, WithNoInCallWaitOnlyAnAnswerThatDoesNotSuspendCounts) {
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    EXPECT_EQ(post().status, 429u);
    service->script_requests({ScriptedGatewayApprovals::later(ScriptedGatewayApprovals::answer(pending(kIdB)), 10ms)});
    // The extra header makes this a new request; a plain post() would be answered from the kIdA
    // entry.
    const CurlReply suspended = post({"-H", "X-Case: 2"});
    EXPECT_EQ(suspended.status, 502u);
    EXPECT_EQ(error_field(suspended, "message"), "The helper did not return an approval ID");
}

// ---- Detached responses and the end of entries ----

class DetachedRecovery : public Approvals {
  protected:
    // 16 MiB lets an answer of 8 MiB and one byte through the general response limit, so the test
    // of that size meets the retention limit instead.
    DetachedRecovery() : Approvals(16 * 1024 * 1024) {}
};

TEST_F(DetachedRecovery, ACallerThatLeftGetsTheAnswerOnItsRetryOnce) {
    use_budget(20s);
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    // curl stops after 1 s while the gateway would hold the call for 20 s. Exit code 28 is curl's
    // time-out, which shows that the caller left and was not answered.
    const CurlReply gone = post({}, 1s);
    EXPECT_EQ(gone.exit_code, 28) << "curl gave up";
    service->decide(ScriptedGatewayApprovals::answer(R"({"status":"ok"})"));
    ASSERT_TRUE(test::eventually([&] { return entry_state(RecoveryState::retained); }));
    // No id header: the client never saw a reply and so cannot know the id. Matching by content
    // still finds the answer.
    const CurlReply replayed = post();
    EXPECT_EQ(replayed.status, 200u);
    EXPECT_EQ(replayed.body, R"({"answer":42})");
    EXPECT_EQ(replayed.header("x-corsanth-approval-id"), std::string(kIdA));
    EXPECT_EQ(post(with_id(kIdA)).status, 409u);
    EXPECT_EQ(upstream_hits(), 1u);
}

// Uses a raw HTTP/2 client because the reset must end one stream and leave the connection open for
// the retry.
TEST_F(DetachedRecovery, AResetHttp2StreamLeavesTheAnswerForTheRetry) {
    use_budget(20s);
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    RawH2 client(kit.gateway->port());
    client.token = token;
    client.request(1, "POST", "//api.echo.test/v1/chat");
    // The reset has to arrive while the route is waiting for the decision, so the test first sees
    // the wait begin.
    ASSERT_TRUE(test::eventually([&] { return service->count("wait") == 1; }));
    client.cancel(1);
    // The route ends at once as a departed client's, its permit given back.
    ASSERT_TRUE(test::eventually([&] {
        const auto records = kit.audits();
        return !records.empty() && records.back().value("reason", "") == "client_gone";
    }));
    // 499 stands in the audit record alone; the client gets no response headers on the reset
    // stream.
    EXPECT_EQ(kit.audits().back()["status"], 499);
    EXPECT_EQ(kit.audits().back()["http_version"], "HTTP/2.0");
    EXPECT_FALSE(client.stream(1).headers);

    service->decide(ScriptedGatewayApprovals::answer(R"({"status":"ok"})"));
    ASSERT_TRUE(test::eventually([&] { return entry_state(RecoveryState::retained); }));
    // The same request again on the same connection takes the kept answer, once.
    client.request(3, "POST", "//api.echo.test/v1/chat");
    ASSERT_TRUE(client.until([&] { return client.stream(3).ended; }));
    EXPECT_TRUE(client.stream(3).ok);
    EXPECT_EQ(client.stream(3).data, R"({"answer":42})");
    EXPECT_TRUE(entry_state(RecoveryState::claimed));
    EXPECT_EQ(upstream_hits(), 1u);
    EXPECT_EQ(service->count("request"), 1u);
}

TEST_F(DetachedRecovery, EightMebibytesAreRetainedAndOneByteMoreIsNot) {
    struct Case {
        std::size_t size;
        unsigned status;
    };
    int n = 0;
    // 8,388,608 bytes are kept and replayed with 200; with 8,388,609 the approved request still
    // runs, but its answer is not kept and the retry gets a 502 saying so.
    for (const Case c : {Case{8 * 1024 * 1024, 200}, Case{8 * 1024 * 1024 + 1, 502}}) {
        const std::string path = "/big" + std::to_string(n++);
        kit.stub.route(path, StubAnswer{200, {{"Content-Type", "application/octet-stream"}}, std::string(c.size, 'z')});
        // n was already raised for the path, so it is 1 in the first round, giving kIdA, and 2 in
        // the second, giving kIdB.
        service->script_requests({ScriptedGatewayApprovals::answer(pending(n == 1 ? kIdA : kIdB))});
        // Takes back the decision of the round before, as the request below has to be answered as
        // pending first.
        service->withdraw();
        ASSERT_EQ(call("//api.echo.test" + path, {"--data-binary", "x"}).status, 429u);
        service->decide(ScriptedGatewayApprovals::answer(R"({"status":"ok"})"));
        ASSERT_TRUE(test::eventually([&] {
            const auto list = entries();
            // Looks at the last entry, because in the second round the claimed entry of the first
            // may still be at the front.
            return !list.empty() && list.back()->state() == RecoveryState::retained;
        }));
        const CurlReply replayed = call("//api.echo.test" + path, {"--data-binary", "x"});
        EXPECT_EQ(replayed.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(replayed.body.size(), c.size);
        } else {
            EXPECT_EQ(error_field(replayed, "type"), "corsanth_response_unavailable");
            EXPECT_FALSE(replayed.header("x-corsanth-approval-id"));
        }
    }
}

TEST_F(DetachedRecovery, RevocationEmptiesTheListAndEndsTheWaitingRoute) {
    use_budget(20s);
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    auto waiting = std::async(std::launch::async, [&] { return post(); });
    ASSERT_TRUE(test::eventually([&] { return service->count("wait") == 1; }));
    // The waiting call holds one permit, which makes the full count further down a real sign that
    // it was given back.
    EXPECT_EQ(kit.gateway->in_flight().available(), kGatewayRequestsInFlight - 1);
    // Kept by the test because revocation takes the entry off the list and its final state is
    // checked afterwards.
    const auto entry = entries().front();
    revoke_gateway_tokens(*kit.gateway);
    const CurlReply revoked = waiting.get();
    EXPECT_EQ(revoked.status, 401u);
    EXPECT_EQ(error_field(revoked, "message"), "The gateway token has been revoked");
    EXPECT_TRUE(entries().empty());
    // A cancelled entry ends as claimed, so no later answer can be handed out from it.
    EXPECT_EQ(entry->state(), RecoveryState::claimed);
    ASSERT_TRUE(test::eventually([&] { return kit.gateway->in_flight().available() == kGatewayRequestsInFlight; }));

    std::tie(token, base) = kit.open("key", "tests");
    // The request is the same and the id was real, but the list was emptied with the old token, so
    // the id is now unknown.
    const CurlReply unknown = post(with_id(kIdA));
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(error_field(unknown, "type"), "corsanth_approval_unknown");
    EXPECT_EQ(upstream_hits(), 0u);
}

TEST_F(DetachedRecovery, AnEditedCredentialIsNotForwardedOnceApproved) {
    service->script_requests({ScriptedGatewayApprovals::answer(pending(kIdA))});
    ASSERT_EQ(post().status, 429u);
    // Replaces the secret under the same name between the question and the decision. The approval
    // was given for the old credential, so the later "ok" leads to a 401 and nothing reaches the
    // upstream.
    kit.store("key", GatewayKit::http_config(), "sk-live-changed");
    service->decide(ScriptedGatewayApprovals::answer(R"({"status":"ok"})"));
    ASSERT_TRUE(test::eventually([&] { return entry_state(RecoveryState::retained); }));
    const CurlReply reply = post(with_id(kIdA));
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(error_field(reply, "message"), "The gateway token has been revoked");
    EXPECT_EQ(upstream_hits(), 0u);
}

}  // namespace
}  // namespace ct::proxy

namespace ct::proxy {
namespace {

// A sleeper whose waits end only when the test releases them; the test moves the clock.
class GatedSleeper final : public base::Sleeper {
  public:
    // Records the duration and takes the next number, counted from 1, then waits until released_
    // has reached it. The first sleep has number 1; after one release_all() a second sleep, number
    // 2, stays asleep until the next release.
    boost::asio::awaitable<bool> sleep(std::chrono::milliseconds duration) const override {
        std::size_t index = 0;
        {
            // Recording and numbering share one lock, so two sleeps cannot get the same number.
            std::lock_guard lock(mutex_);
            waits_.push_back(duration);
            index = waits_.size();
        }
        std::function<bool()> released = [this, index] {
            std::lock_guard lock(mutex_);
            return released_ >= index;
        };
        co_await wait_until(changes_, std::move(released));
        co_return true;
    }

    // Wakes the sleeps recorded so far. One that starts afterwards gets a higher number and is not
    // affected.
    void release_all() {
        {
            std::lock_guard lock(mutex_);
            released_ = waits_.size();
        }
        // Called after the lock is given up, because the condition that woken sleeps check takes
        // the same mutex.
        changes_.notify();
    }

    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

  private:
    // The members are mutable because sleep() is const in the interface and still has to record
    // its waits.
    mutable std::mutex mutex_;
    mutable std::vector<std::chrono::milliseconds> waits_;
    mutable std::size_t released_ = 0;
    mutable ChangeNotifier changes_;
};

TEST(DetachedRecoveryEntries, AnAnswerThatCouldNotBeWrittenIsKeptUnlessTheEntryWasCancelled) {
    const auto make_entry = [] {
        return std::make_shared<RecoveryEntry>(0, std::make_unique<RequestFingerprint>(GatewayApprovalRequest{}),
                                               kRecoveryLifetimeSeconds);
    };
    const auto answer = [] {
        RetainedResponse response;
        response.body = "kept";
        return response;
    };
    auto delivered = make_entry();
    // Marks the entry as claimed while its answer is being written to the caller, before it is
    // known whether the write succeeds.
    delivered->claim_for_delivery();
    EXPECT_EQ(delivered->state(), RecoveryState::claimed) << "a retry meanwhile finds it consumed";
    // The write failed, so the answer goes back into the entry and the next retry can take it.
    EXPECT_TRUE(delivered->reopen(answer()));
    EXPECT_EQ(delivered->state(), RecoveryState::retained);
    const auto held = delivered->claim();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->body, "kept");
    // The answer has now been taken by a real claim() and not for a delivery in progress, so it
    // cannot be put back a second time.
    EXPECT_FALSE(delivered->reopen(answer())) << "only once";

    auto cancelled = make_entry();
    cancelled->claim_for_delivery();
    // Cancelling during the write settles the matter: a failed write must not bring back an answer
    // whose entry was given up.
    cancel_entry(*cancelled);
    EXPECT_FALSE(cancelled->reopen(answer()));
    EXPECT_EQ(cancelled->state(), RecoveryState::claimed);
}

TEST(DetachedRecoveryEntries, TheReplyChannelReportsWhatBecameOfTheReply) {
    asio::io_context io;
    // Runs one coroutine to its end on the test thread. run() leaves the context stopped when no
    // work remains, so without restart() the next run() would return at once and get() would block
    // for ever.
    const auto run = [&io](auto make) {
        auto result = asio::co_spawn(io, make(), asio::use_future);
        io.restart();
        io.run();
        return result.get();
    };
    struct Case {
        std::string label;
        std::optional<Delivery> report;  // none: the reply is dropped unreported
        bool given_back;
    };
    // The reply comes back to the sender in just one case, a reported failure to write. A reply
    // dropped without a report counts as gone.
    for (const Case& c : {Case{"written", Delivery::written, false}, Case{"not written", Delivery::not_written, true},
                          Case{"dropped", std::nullopt, false}}) {
        SCOPED_TRACE(c.label);
        auto channel = std::make_shared<ReplyChannel>();
        GatewayReply sent;
        sent.status = 201;
        sent.body = "answer";
        ASSERT_TRUE(channel->send(sent));
        {
            // The end of this block destroys the received reply together with its hook, so the
            // dropped case is settled before delivery() is asked below.
            std::optional<GatewayReply> received = run([&] { return channel->receive(); });
            ASSERT_TRUE(received);
            received->on_delivery = ReplyChannel::delivery_hook(channel);
            if (c.report)
                report_delivery(*received, *c.report);
        }
        const std::optional<GatewayReply> back = run([&] { return channel->delivery(); });
        ASSERT_EQ(back.has_value(), c.given_back);
        if (back) {
            EXPECT_EQ(back->status, 201);
            EXPECT_EQ(back->body, "answer");
            // The hook belongs to the failed delivery; the returned reply comes without it and can
            // be kept for a retry.
            EXPECT_FALSE(back->on_delivery);
        }
    }
}

TEST(DetachedRecoveryTimers, EntriesLeaveAtTheirApprovalsExpiry) {
    constexpr std::int64_t kNow = 1'800'000'000;
    // The manual clock counts milliseconds while the expiry times are in seconds, hence the factor
    // here and 30'000 for 30 s below.
    test::ManualClock clock(kNow * 1000);
    GatedSleeper sleeper;
    GatewaySettings settings;
    // The gateway's timers use this clock and sleeper, so time passes only as the test says. Both
    // are declared before the gateway and therefore outlive it.
    settings.env = std::make_shared<protocols::ProtocolEnv>(protocols::ProtocolEnv{clock, sleeper, {}});
    auto gateway = new_gateway(std::make_shared<vault::Vault>(vault::build_data_dir_paths("/nonexistent-data")),
                               nullptr, std::nullopt, settings);
    asio::io_context io;
    // poll() runs what is ready and returns, so a timer that is still asleep does not hold up the
    // test. restart() comes first because an earlier poll() may have left the context stopped.
    const auto settle = [&] {
        io.restart();
        io.poll();
    };
    // Puts an entry straight into the list, under the gateway's current epoch and with the
    // lifetime a route would give it, without sending a request.
    const auto add_entry = [&] {
        auto entry = std::make_shared<RecoveryEntry>(gateway->epoch(),
                                                     std::make_unique<RequestFingerprint>(GatewayApprovalRequest{}),
                                                     kNow + kRecoveryLifetimeSeconds);
        std::lock_guard lock(gateway->recovery()->mutex);
        gateway->recovery()->entries.push_back(entry);
        return entry;
    };
    const auto listed = [&](const std::shared_ptr<RecoveryEntry>& entry) {
        std::lock_guard lock(gateway->recovery()->mutex);
        const auto& entries = gateway->recovery()->entries;
        return std::find(entries.begin(), entries.end(), entry) != entries.end();
    };

    // The approval's own expiry, 30 s ahead, replaces the 600 s of the route.
    auto first = add_entry();
    record_approval_details(first, gateway,
                            base::json::parse(test::pending_result(kIdA, kNow + 30)).value().release(),
                            io.get_executor());
    settle();
    EXPECT_EQ(first->approval_id(), std::string(kIdA));
    EXPECT_EQ(first->expires_at(), kNow + 30);
    // The sleep lasts until the approval's own expiry: 30 s and not 600 s.
    EXPECT_EQ(sleeper.waits(), std::vector<std::chrono::milliseconds>{30s});
    // Waking is not enough for the entry to leave, since the timer compares the expiry with the
    // clock, so the clock is moved by the same 30 s.
    clock.advance(30'000);
    sleeper.release_all();
    settle();
    EXPECT_FALSE(listed(first));
    EXPECT_EQ(first->state(), RecoveryState::claimed);

    // Without an integer expires_at: now + 600 s; a changed expiry re-arms the timer.
    auto second = add_entry();
    record_approval_details(second, gateway, base::json::parse(R"({"approval_id":"abc","expires_at":"soon"})").value().release(),
                            io.get_executor());
    settle();
    EXPECT_EQ(second->approval_id(), std::nullopt);
    EXPECT_EQ(second->expires_at(), kNow + 30 + 600);
    EXPECT_EQ(sleeper.waits().back(), 600s);
    // The running sleep is not shortened or restarted. On waking at kNow + 630 the timer finds the
    // expiry at kNow + 730 and sleeps the remaining 100 s, with the entry still listed.
    second->set_expires_at(kNow + 30 + 700);
    clock.advance(600'000);
    sleeper.release_all();
    settle();
    EXPECT_TRUE(listed(second));
    EXPECT_EQ(sleeper.waits().back(), 100s);
    // The clock now stands exactly at the expiry, kNow + 730, and that already counts as expired.
    clock.advance(100'000);
    sleeper.release_all();
    settle();
    EXPECT_FALSE(listed(second));
    EXPECT_EQ(second->state(), RecoveryState::claimed);
}

}  // namespace
}  // namespace ct::proxy
