// Remembered tool calls: what the store keeps and for how long (on the injected clock), and the
// re-run of a remembered call with its approved result against the scripted helper.
#include "ct-mcp/pending_calls.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "ct-i18n/language.hpp"
#include "ct-mcp/approval.hpp"
#include "ct-mcp/router.hpp"
#include "ct-mcp/unlock.hpp"
#include "fake_helper.hpp"
#include "session_support.hpp"

namespace ct::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::test::compact;
using ct::test::parsed;
using ct::test::TestClock;
using nlohmann::json;

const std::int64_t kNow = ct::test::kWallBaseMillis / 1000;
const std::string kGetArgs = R"({"name":"o","purpose":"tidy up","type":"api"})";

// Remembers a pending `get` in a fresh call's slot as the helper requests do, then keeps it.
struct Keeper {
    Keeper() : store(std::make_shared<PendingCallStore>(clock.clock())) {}

    void keep(const std::string& answer, const std::string& params = kGetArgs) { keep_params(answer, parsed(params)); }
    void keep_params(const std::string& answer, const Json& params) {
        ToolCallContext call;
        call.tool = "credential_get";
        call.arguments = JsonBox(parsed(kGetArgs));
        remember_pending_call(&call, parsed(answer), "get", params);
        keep_pending_call(call.pending, store, io.get_executor());
        EXPECT_FALSE(call.pending.take().has_value());
    }
    static std::string pending(const std::string& id, const std::string& expires_at) {
        return R"({"status":"approval_pending","approval_id":)" + id +
               (expires_at.empty() ? "" : R"(,"expires_at":)" + expires_at) + "}";
    }

    asio::io_context io;
    TestClock clock;
    std::shared_ptr<PendingCallStore> store;
};

TEST(PendingCalls, TheStoreKeepsUnexpiredCallsUpToItsLimits) {
    Keeper k;
    const std::string later = std::to_string(kNow + 300);
    k.keep(Keeper::pending(R"("A")", later));
    EXPECT_TRUE(k.store->contains("A"));
    // Not kept: no expiry, one that is not an integer or not later than now, an id that is not
    // a text.
    k.keep(Keeper::pending(R"("B")", ""));
    k.keep(Keeper::pending(R"("C")", R"("soon")"));
    k.keep(Keeper::pending(R"("D")", std::to_string(kNow)));
    k.keep(Keeper::pending("5", later));
    EXPECT_EQ(k.store->size(), 1u);

    // A second call under the same id replaces the first.
    k.keep(Keeper::pending(R"("A")", later), R"({"name":"o","purpose":"again","type":"api"})");
    EXPECT_EQ(k.store->size(), 1u);
    const auto taken = k.store->take("A");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(compact(*taken->params), R"({"name":"o","purpose":"again","type":"api"})");
    EXPECT_EQ(compact(*taken->answer), R"({"approval_id":"A","expires_at":)" + later + R"(,"status":"approval_pending"})");
    EXPECT_EQ(taken->tool, "credential_get");
    EXPECT_EQ(taken->op, "get");
    EXPECT_EQ(taken->expires_at, kNow + 300);
    EXPECT_FALSE(k.store->take("A").has_value());

    // Eight entries fill the store; a ninth enters once one of them has expired.
    k.keep(Keeper::pending(R"("E0")", std::to_string(kNow + 10)));
    for (int i = 1; i < 8; ++i)
        k.keep(Keeper::pending("\"E" + std::to_string(i) + "\"", later));
    k.keep(Keeper::pending(R"("N")", later));
    EXPECT_EQ(k.store->size(), 8u);
    EXPECT_FALSE(k.store->contains("N"));
    k.clock.advance(10s);
    k.keep(Keeper::pending(R"("N")", later));
    EXPECT_TRUE(k.store->contains("N"));
    EXPECT_FALSE(k.store->contains("E0"));
    EXPECT_EQ(k.store->size(), 8u);

    // 300 s on, every entry has expired and goes at the next insertion.
    k.clock.advance(290s);
    k.keep(Keeper::pending(R"("F")", std::to_string(kNow + 900)));
    EXPECT_EQ(k.store->size(), 1u);
    EXPECT_TRUE(k.store->contains("F"));
}

TEST(PendingCalls, ACallOverOneMebibyteIsNotKept) {
    Keeper k;
    const std::string later = std::to_string(kNow + 300);
    const auto params = [](std::size_t n) { return Json::object({{"v", ct::base::json::text(std::string(n, 'x'))}}); };
    k.keep_params(Keeper::pending(R"("big")", later), params(1048576));
    EXPECT_FALSE(k.store->contains("big"));
    k.keep_params(Keeper::pending(R"("fits")", later), params(1048000));
    EXPECT_TRUE(k.store->contains("fits"));
}

TEST(PendingCalls, TheTimerRemovesAnEntryWhenItExpires) {
    Keeper k;
    // The wall clock 100 ms before a whole second: an entry expiring then goes 100 ms later.
    k.clock.advance(std::chrono::milliseconds(900 - ct::test::kWallBaseMillis % 1000));
    const std::string next_second = std::to_string(kNow + 1);
    k.keep(Keeper::pending(R"("T")", next_second));
    EXPECT_TRUE(k.store->contains("T"));
    ct::test::run_for(k.io, 250ms);
    EXPECT_FALSE(k.store->contains("T"));
    // A store gone before its timer fires is left alone.
    k.keep(Keeper::pending(R"("U")", next_second));
    k.store.reset();
    ct::test::run_for(k.io, 250ms);
}

// A router over a session on the scripted helper, whose `get` answers come from `gets`.
struct ReRunBench {
    explicit ReRunBench(std::vector<json> gets) {
        ct::i18n::set_language("en");
        ct::test::ScriptedAnswers answers;
        answers.by_op["get"] = std::deque<json>(gets.begin(), gets.end());
        helper = std::make_unique<ct::test::FakeHelper>(std::vector<ct::test::FakeHelper::Script>{ct::test::ready_then_answer(answers)});
        session = ct::test::approval_session(helper->endpoint(), clock.clock());
        handler = *build_tool_router(session);
    }
    ~ReRunBench() {
        lock_session(*session);
        helper->stop();
    }
    // A credential_get call that ends as its frame ends.
    ToolOutcome call_get() {
        auto context = std::make_shared<ToolCallContext>();
        context->tool = "credential_get";
        context->arguments = JsonBox(parsed(kGetArgs));
        return ct::test::run_on(io, run_keeping_pending(handler, context));
    }
    std::vector<std::string> gets_sent() {
        std::vector<std::string> out;
        for (const std::string& line : helper->lines(0)) {
            const auto request = json::parse(line);
            if (request.value("op", "") == "get")
                out.push_back(request["params"].dump());
        }
        return out;
    }

    asio::io_context io;
    TestClock clock;
    std::unique_ptr<ct::test::FakeHelper> helper;
    std::shared_ptr<Session> session;
    std::shared_ptr<McpHandler> handler;
};

std::string result_text(const ToolOutcome& outcome) {
    if (const auto* error = std::get_if<layer::RpcError>(&outcome))
        return "error " + std::to_string(error->code) + " " + error->message;
    const Json& value = *std::get<layer::ToolResult>(outcome).value;
    return ct::base::json::to_std(value["content"][0]["text"].get<ct::base::json::String>());
}

json pending_offline(const std::string& id) {
    // No approver online: the call ends pending at once instead of waiting in the call.
    return json{{"result",
                 {{"status", "approval_pending"}, {"approval_id", id}, {"expires_at", kNow + 3000}, {"relay", "offline"}}}};
}

TEST(PendingCalls, AnApprovedCallRunsAgainOnceWithItsResultAndWithoutASecondRequest) {
    ReRunBench bench({pending_offline("A"), pending_offline("A"), pending_offline("B")});
    EXPECT_NE(result_text(bench.call_get()).find(R"("approval_id":"A")"), std::string::npos);
    ASSERT_TRUE(bench.handler->pending->contains("A"));
    const Json approved = parsed(R"({"value":"sk"})");
    auto rerun = ct::test::run_on(bench.io, rerun_pending_call(bench.handler, "A", approved, nullptr));
    ASSERT_TRUE(rerun.has_value());
    EXPECT_EQ(result_text(*rerun), "Credential:\n{\n  \"fields\": null,\n  \"value\": \"sk\"\n}");
    EXPECT_EQ(bench.gets_sent().size(), 1u);
    EXPECT_FALSE(ct::test::run_on(bench.io, rerun_pending_call(bench.handler, "A", approved, nullptr)).has_value());

    // Two waits that both learn of the approval: only the first to take the call re-runs it.
    bench.call_get();
    ASSERT_TRUE(bench.handler->pending->contains("A"));
    const std::string id = "A";
    auto first = asio::co_spawn(bench.io, rerun_pending_call(bench.handler, id, approved, nullptr), asio::use_future);
    auto second = asio::co_spawn(bench.io, rerun_pending_call(bench.handler, id, approved, nullptr), asio::use_future);
    while (first.wait_for(0s) != std::future_status::ready || second.wait_for(0s) != std::future_status::ready)
        bench.io.run_one_for(20ms);
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_NE(a.has_value(), b.has_value());
    EXPECT_EQ(result_text(a ? *a : *b), "Credential:\n{\n  \"fields\": null,\n  \"value\": \"sk\"\n}");
    EXPECT_EQ(bench.gets_sent().size(), 2u);

    // A remembered request whose params differ in one value is sent; it ends pending again and
    // is remembered under its own id.
    PendingToolCall changed;
    changed.answer = JsonBox(parsed(R"({"approval_id":"C"})"));
    changed.tool = "credential_get";
    changed.arguments = JsonBox(parsed(kGetArgs));
    changed.op = "get";
    changed.params = JsonBox(parsed(R"({"name":"o","purpose":"other","type":"api"})"));
    changed.expires_at = kNow + 300;
    ASSERT_TRUE(bench.handler->pending->insert("C", changed));
    auto sent = ct::test::run_on(bench.io, rerun_pending_call(bench.handler, "C", approved, nullptr));
    ASSERT_TRUE(sent.has_value());
    EXPECT_NE(result_text(*sent).find(R"("approval_id":"B")"), std::string::npos) << result_text(*sent);
    EXPECT_EQ(bench.gets_sent().size(), 3u);
    EXPECT_TRUE(bench.handler->pending->contains("B"));
    EXPECT_FALSE(bench.handler->pending->contains("C"));

    changed.tool = "credential_gone";
    ASSERT_TRUE(bench.handler->pending->insert("D", changed));
    auto gone = ct::test::run_on(bench.io, rerun_pending_call(bench.handler, "D", approved, nullptr));
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(result_text(*gone), "error -32602 tool not found");
}

}  // namespace
}  // namespace ct::mcp
