// The MCP layer over a real socket pair with a handler that records what reaches it.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ct-mcp/mcp/revisions.hpp"
#include "ct-mcp/mcp/transport.hpp"
#include "ct-mcp/mcp/tool_outcome.hpp"
#include "mcp_pair.hpp"

namespace ct::test {
namespace {

using namespace std::chrono_literals;
namespace layer = ct::mcp::layer;

// Answers `initialize` with the revision asked for, "slow" after 1 s (or its cancellation),
// "echo" with what the layer settled for the request; records every cancellation.
class RecordingHandler : public layer::Handler {
  public:
    // The branches compare method names in turn, and what the tests see depends on the layer
    // passing a request through unchanged or stepping in before or after this coroutine.
    boost::asio::awaitable<layer::Answer> handle(const layer::RequestContext& request) override {
        if (request.method == "initialize") {
            Json result = Json::object();
            // Indexing params without a check relies on the layer having refused an initialize
            // whose protocolVersion is missing or no string; the test of the time before the start
            // covers both.
            result["protocolVersion"] = (*request.params)["protocolVersion"];
            co_return layer::Answer::result(JsonBox(std::move(result)));
        }
        if (request.method == "slow") {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            // The flag is polled between waits of 10 ms, at most 100 times, so a cancellation ends
            // the wait within about one tick and an undisturbed request takes about a second.
            const auto cancelled = request.cancellation;
            for (int i = 0; i < 100 && !cancelled->cancelled(); ++i) {
                timer.expires_after(10ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
            // The answer reports the flag itself, so a test can tell a request that was cancelled
            // (true) from one that ran its full time (false).
            co_return layer::Answer::result(JsonBox(Json::object({{"cancelled", cancelled->cancelled()}})));
        }
        if (request.method == "echo") {
            Json result = Json::object();
            result["legacy"] = request.legacy;
            result["revision"] = request.effective_revision ? Json(*request.effective_revision) : Json(nullptr);
            // The first star opens the optional and the second the boxed JSON, so the token keeps
            // its type: "t" comes back as a string and 7 as a number. A missing token becomes
            // null.
            result["token"] = request.progress_token ? **request.progress_token : Json(nullptr);
            co_return layer::Answer::result(JsonBox(std::move(result)));
        }
        // The code is fixed here on purpose of comparison: a request under 2026-07-28 gets -32602
        // on the wire for the same failure, while one under 2025-06-18 gets -32002 unchanged.
        if (request.method == "gone")
            co_return layer::Answer::failure(layer::RpcError{-32002, "gone", std::nullopt});
        // Returned whatever the revision of the request, so that it is the layer that has to turn
        // it into an error for an older one.
        if (request.method == "needs-input")
            co_return layer::Answer::input_required(JsonBox(Json::object({{"resultType", "input_required"}})));
        // The method name serves as the error message, so a reply such as "ping" or "nothing"
        // proves that the request got as far as the handler.
        co_return layer::Answer::failure(layer::RpcError{layer::kMethodNotFound, request.method, std::nullopt});
    }
    boost::asio::awaitable<void> cancelled(JsonBox params) override {
        // The layer calls this while the test's own thread may be reading the list, hence the lock
        // on both sides.
        std::lock_guard lock(mutex_);
        cancellations_.push_back(ct::base::json::to_std(ct::base::json::write_compact(*params)));
        co_return;
    }
    // Returns a copy made under the lock, so the caller can compare it while further cancellations
    // arrive.
    std::vector<std::string> cancellations() {
        std::lock_guard lock(mutex_);
        return cancellations_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> cancellations_;
};

// Shared by most tests to start a connection the older way. It uses id 1 and settles 2025-06-18,
// which later requests without metadata then run under.
const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

// A message's line is the library's compact text byte for byte, whichever writer made it.
TEST(McpLayer, TheLineOfAMessageIsTheLibrarysCompactText) {
    std::string long_text;
    // Repeats until the text has at least 100,000 bytes. The pattern mixes what a JSON writer must
    // treat differently: quotes, backslashes, line feeds, a tab, the control byte 0x01, 0x7F, and
    // UTF-8 sequences of two and four bytes.
    while (long_text.size() < 100000)
        long_text += "Credentials:\n[\n  {\n    \"name\": \"caf\xC3\xA9\\x\",\t\x01\x7F \xF0\x9F\x98\x80\n";
    std::vector<ct::base::json::Json> messages;
    // The malformed inputs are an overlong sequence (C0 AF) in a short text and an encoded
    // surrogate (ED A0 80) at the very end of a long one, so bad bytes are also met after a long
    // valid run.
    for (const std::string& text : {long_text, std::string("short"), std::string("bad \xC0\xAF utf-8"),
                                    long_text + "\xED\xA0\x80"}) {
        ct::base::json::Json item = ct::base::json::Json::object();
        item["type"] = "text";
        item["text"] = ct::base::json::text(text);
        ct::base::json::Json result = ct::base::json::Json::object();
        result["content"] = ct::base::json::Json::array({item});
        result["isError"] = false;
        ct::base::json::Json message = ct::base::json::Json::object();
        message["jsonrpc"] = "2.0";
        message["id"] = 2;
        message["result"] = std::move(result);
        messages.push_back(std::move(message));
    }
    ct::base::json::Json numbers = ct::base::json::Json::object();
    // Number forms where two writers could easily differ: a fraction, negative zero, NaN, which
    // JSON cannot express, a large exponent, a negative integer, and 2^64 - 1, which does not fit
    // a signed 64-bit integer.
    numbers["values"] = ct::base::json::Json::array({1.5, -0.0, std::nan(""), 1e300, -7, 18446744073709551615ull});
    messages.push_back(numbers);
    // Neither text is compared with a literal; the library's output is the reference, so the layer
    // must follow it even for NaN and malformed UTF-8.
    for (const auto& message : messages)
        EXPECT_EQ(ct::base::json::to_std(layer::compact_line_text(message)),
                  ct::base::json::to_std(ct::base::json::write_compact(message)));
}

TEST(McpLayer, BeforeTheStartOnlyPingAndRevisionErrorsAreAnswered) {
    auto handler = std::make_shared<RecordingHandler>();
    McpPair pair(handler);
    // This notification neither starts the connection nor gets a reply: the next line read is the
    // answer to id "a", which still says that the connection is not initialized.
    pair.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})"),
              json(R"({"error":{"code":-32600,"message":"connection not initialized"},"id":"a","jsonrpc":"2.0"})"));
    // The unknown revision is refused with the list of supported ones, and the refusal does not
    // start the connection either, since the initialize below is still needed and accepted.
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-01-01"}}})"),
              json(R"({"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2024-01-01","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}},"id":2,"jsonrpc":"2.0"})"));
    // The message "ping" comes from the handler's fallback, so ping is passed on before the start,
    // whereas tools/list above was stopped by the layer.
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), json(R"({"error":{"code":-32601,"message":"ping"},"id":3,"jsonrpc":"2.0"})"));
    // An initialize without a text protocolVersion starts nothing.
    for (const char* params : {R"({})", R"({"protocolVersion":5})"}) {
        EXPECT_EQ(pair.request(std::string(R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":)") + params + "}"),
                  json(R"({"error":{"code":-32602,"message":"invalid initialize params: protocolVersion must be a string"},"id":4,"jsonrpc":"2.0"})"))
            << params;
    }
    // The refused attempts leave no trace: a correct initialize on the same connection still
    // succeeds.
    EXPECT_EQ(pair.request(kInitialize), json(R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2025-06-18"}})"));
    EXPECT_EQ(pair.start_result(), "ok");
    // The request names no revision, so the one settled by the handshake applies, and the request
    // counts as legacy.
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":5,"method":"echo"})"),
              json(R"({"id":5,"jsonrpc":"2.0","result":{"legacy":true,"revision":"2025-06-18","token":null}})"));
    EXPECT_TRUE(handler->cancellations().empty());
}

TEST(McpLayer, EndOfStreamBeforeTheStartFailsTheStart) {
    McpPair pair(std::make_shared<RecordingHandler>());
    // A notification alone does not count as a beginning, so the end of input that follows makes
    // the start fail with a reason instead of leaving it waiting.
    pair.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    pair.end_input();
    EXPECT_EQ(pair.start_result(), "connection closed before initialization");
}

TEST(McpLayer, BadInputIsAnsweredAndTheConnectionGoesOn) {
    McpPair pair(std::make_shared<RecordingHandler>());
    pair.request(kInitialize);
    // Text that does not parse gives -32700, JSON of the wrong shape gives -32600, and the id is
    // echoed only where it is a usable string or integer, otherwise null. The 128 nested arrays
    // are balanced, so their depth alone makes them a parse error. The NUL case needs its explicit
    // length, 40 + 1 + 8 = 49 bytes, because a string built from the bare literal would stop at
    // the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not json", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\"} trailing", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{\"a\":\"\xff\"}", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {std::string(128, '[') + std::string(128, ']'), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        // Text after a NUL byte is trailing text, not the end of the line.
        {std::string("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"echo\"}\0{\"id\":6}", 49), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"echo"}])", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"("echo")", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"echo"})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"echo"})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":true,"method":"echo"})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","id":7,"method":"echo"})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"echo","params":[1]})", R"({"error":{"code":-32602,"message":"Invalid params: params must be an object"},"id":8,"jsonrpc":"2.0"})"},
        // Ids go back as they came: a string stays a string, a number a number.
        {R"({"jsonrpc":"2.0","id":"9","method":"nothing"})", R"({"error":{"code":-32601,"message":"nothing"},"id":"9","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":-9,"method":"nothing"})", R"({"error":{"code":-32601,"message":"nothing"},"id":-9,"jsonrpc":"2.0"})"},
    };
    // All cases share one connection, so a bad line that closed it or drew a second reply would
    // also fail the cases after it.
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(pair.request(line), json(expected)) << line;
    // Responses and unknown notifications get nothing; CR LF endings and empty lines are fine.
    pair.send_raw("{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n\n{\"jsonrpc\":\"2.0\",\"method\":\"x/y\"}\r\n");
    // Had any of the lines before been answered, that reply would be read here instead of id 10.
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":10,"method":"echo"})")["id"], 10);
    // A line over 16 MiB is dropped through its line feed.
    pair.send_raw(std::string(16 * 1024 * 1024 + 10, ' ') + "x\n" + R"({"jsonrpc":"2.0","id":11,"method":"echo"})" + "\n");
    EXPECT_EQ(pair.next(), json(R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"));
    EXPECT_EQ(pair.next()["id"], 11);
}

TEST(McpLayer, RequestsRunConcurrentlyAndCancellationsReachTheHandler) {
    auto handler = std::make_shared<RecordingHandler>();
    McpPair pair(handler);
    pair.request(kInitialize);
    // Both requests stay in progress for up to a second, which is the time the steps below have to
    // overtake them.
    pair.send(R"({"jsonrpc":"2.0","id":"slow-1","method":"slow"})");
    pair.send(R"({"jsonrpc":"2.0","id":"slow-2","method":"slow"})");
    // A later request is not held up by a slow one.
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":20,"method":"echo"})")["id"], 20);
    pair.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow-2","reason":"timeout"}})");
    // The cancelled request answers first although it was sent second, because slow-1 is still
    // polling its own flag.
    EXPECT_EQ(pair.next(), json(R"({"id":"slow-2","jsonrpc":"2.0","result":{"cancelled":true}})"));
    // A cancellation for a request already answered still reaches the handler.
    pair.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":20}})");
    // slow-1 runs its full time and reports false, so cancelling slow-2 touched no other request.
    // Waiting for this answer also gives the second cancellation time to reach the handler before
    // the list is read.
    EXPECT_EQ(pair.next(), json(R"({"id":"slow-1","jsonrpc":"2.0","result":{"cancelled":false}})"));
    // The params are recorded as compact text with sorted keys, so "reason" precedes "requestId"
    // here although it was sent after it.
    EXPECT_EQ(handler->cancellations(),
              (std::vector<std::string>{R"({"reason":"timeout","requestId":"slow-2"})", R"({"requestId":20})"}));
    // With no request left running, the end of input lets serving finish normally.
    pair.end_input();
    EXPECT_EQ(pair.serve_result(), "ok");
}

TEST(McpLayer, NotificationsOfThePeerGoOutWithoutAnId) {
    struct PeerHandler : RecordingHandler {
        boost::asio::awaitable<layer::Answer> handle(const layer::RequestContext& request) override {
            if (request.method == "notify") {
                const JsonBox params(Json::object({{"progress", 1.5}}));
                // Awaiting the notification before returning the answer fixes their order on the
                // wire; the params are a local of the coroutine and so live until the send has
                // finished.
                const auto sent = co_await request.peer->notify("notifications/progress", params);
                co_return layer::Answer::result(JsonBox(Json::object({{"sent", sent.ok()}})));
            }
            // The qualified name calls the base version directly; an unqualified call would
            // dispatch back to this override and recurse.
            co_return co_await RecordingHandler::handle(request);
        }
    };
    McpPair pair(std::make_shared<PeerHandler>());
    pair.request(kInitialize);
    pair.send(R"({"jsonrpc":"2.0","id":1,"method":"notify"})");
    // The notification is read before the answer to the request that caused it, and has no id
    // member.
    EXPECT_EQ(pair.next(), json(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1.5}})"));
    EXPECT_EQ(pair.next(), json(R"({"id":1,"jsonrpc":"2.0","result":{"sent":true}})"));
}

TEST(McpLayer, RevisionRulesAroundTheHandler) {
    McpPair pair(std::make_shared<RecordingHandler>());
    pair.request(kInitialize);
    // Two members without enclosing braces, so that a case can splice them into its _meta object
    // and append others, such as a progressToken.
    const std::string both =
        R"("io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{})";
    // The connection was started under 2025-06-18, and a request can still choose 2026-07-28 for
    // itself through _meta. The same method then behaves differently: "echo" gains resultType,
    // "gone" changes from -32002 to -32602, and "needs-input" is allowed. A revision of 5 is
    // ignored for "echo", which falls back to 2025-06-18, but server/discover has its metadata
    // checked and the reply lists both faulty fields.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // A revision from 2026-07-28 on: complete metadata, and the result members it defines.
        {R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"_meta":{)" + both + R"(,"progressToken":"t"}}})",
         R"({"id":1,"jsonrpc":"2.0","result":{"legacy":false,"resultType":"complete","revision":"2026-07-28","token":"t"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
         R"({"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"gone","params":{"_meta":{)" + both + "}}}",
         R"({"error":{"code":-32602,"message":"gone"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"gone"})", R"({"error":{"code":-32002,"message":"gone"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"needs-input"})",
         R"({"error":{"code":-32600,"message":"InputRequiredResult requires negotiated protocol version 2026-07-28 or newer"},"id":5,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":6,"method":"needs-input","params":{"_meta":{)" + both + "}}}",
         R"({"id":6,"jsonrpc":"2.0","result":{"resultType":"input_required"}})"},
        // A protocolVersion that is no string names nothing outside metadata checking.
        {R"({"jsonrpc":"2.0","id":7,"method":"echo","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":5,"progressToken":7}}})",
         R"({"id":7,"jsonrpc":"2.0","result":{"legacy":true,"revision":"2025-06-18","token":7}})"},
        {R"({"jsonrpc":"2.0","id":8,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":5}}})",
         R"({"error":{"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"},"id":8,"jsonrpc":"2.0"})"},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(pair.request(line), json(expected)) << line;
}

TEST(McpLayer, AConnectionThatBeganWithMetaChecksEveryRequest) {
    McpPair pair(std::make_shared<RecordingHandler>());
    // A first request with complete metadata starts the connection without any initialize. It is
    // not legacy, yet the result has no resultType, since 2025-11-25 is earlier than the revision
    // that adds it.
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})"),
              json(R"({"id":1,"jsonrpc":"2.0","result":{"legacy":false,"revision":"2025-11-25","token":null}})"));
    EXPECT_EQ(pair.start_result(), "ok");
    // The same bare request succeeds on a connection begun with initialize; here the missing
    // metadata is an error, and the earlier request's revision is not carried over.
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":2,"method":"echo"})")["error"]["code"], -32602);
}

TEST(McpLayer, ToolOutcomesMapToAnswers) {
    // A request without metadata declares nothing, so the answer is false rather than a failure.
    layer::RequestContext request;
    EXPECT_FALSE(layer::client_declares_tasks(request));
    // An empty object under the tasks extension is enough: its presence is the declaration.
    request.meta = JsonBox(json(R"({"io.modelcontextprotocol/clientCapabilities":{"extensions":{"io.modelcontextprotocol/tasks":{}}}})"));
    EXPECT_TRUE(layer::client_declares_tasks(request));

    // The flag says whether the client declared tasks. Without that, a created task cannot be
    // handed over, and the answer becomes an error whose data names the missing capability.
    const layer::Answer refused = layer::map_tool_outcome(layer::TaskCreated{JsonBox(Json::object())}, false);
    // An assertion that stops the test, because the error fields read next have meaning only for
    // this kind of answer.
    ASSERT_EQ(refused.kind, layer::Answer::Kind::error);
    EXPECT_EQ(refused.error.code, -32021);
    EXPECT_EQ(refused.error.message, "Missing required client capability");
    EXPECT_EQ(**refused.error.data, json(R"({"requiredCapabilities":{"extensions":{"io.modelcontextprotocol/tasks":{}}}})"));
    EXPECT_EQ(layer::map_tool_outcome(layer::TaskCreated{JsonBox(Json::object())}, true).kind, layer::Answer::Kind::result);
    // Outcomes other than a created task do not depend on the flag: with false, a text result, a
    // request for input and an error keep their own kinds.
    EXPECT_EQ(layer::map_tool_outcome(layer::text_result("x", true), false).kind, layer::Answer::Kind::result);
    EXPECT_EQ(layer::map_tool_outcome(layer::InputRequired{}, false).kind, layer::Answer::Kind::input_required);
    EXPECT_EQ(layer::map_tool_outcome(layer::RpcError{-32602, "tool not found", std::nullopt}, false).error.message,
              "tool not found");
}

}  // namespace
}  // namespace ct::test

namespace ct::test {
namespace {

// Answers every `tools/call` with a result of 4 KiB after yielding a few turns of the
// server's thread, and keeps the most calls it saw running at once.
class PipelineHandler : public layer::Handler {
  public:
    boost::asio::awaitable<layer::Answer> handle(const layer::RequestContext& request) override {
        // Anything other than initialize is counted as a call, so the handshake does not distort
        // the numbers.
        if (request.method == "initialize")
            co_return layer::Answer::result(JsonBox(Json::object({{"protocolVersion", "2025-06-18"}})));
        // The incremented value includes this call, so a call running alone sees 1.
        const int now = ++running_;
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
        // once the stored value is at least now: with now 5 and 3 stored it writes 5, but if
        // another call has stored 6 meanwhile, it leaves that alone.
        for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
        }
        // Each post suspends the coroutine and queues it again, which lets other calls start in
        // between. Without these turns a call would run from start to end in one go and no overlap
        // could be seen.
        for (int i = 0; i < 4; ++i)
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        // Counted down before the answer is handed back, so the count covers running handlers and
        // not answers waiting to be written.
        --running_;
        ++calls_;
        co_return layer::Answer::result(JsonBox(Json::object({{"text", std::string(4 * 1024, 'x')}})));
    }
    boost::asio::awaitable<void> cancelled(JsonBox) override { co_return; }

    // The counters are atomic because the test reads them from its own thread while the server is
    // still working.
    int most_running() const { return most_.load(); }
    int calls() const { return calls_.load(); }

  private:
    std::atomic<int> running_{0};
    std::atomic<int> most_{0};
    std::atomic<int> calls_{0};
};

// Resident memory of this process in KiB.
long resident_kib() {
    // The line has the form "VmRSS:   12345 kB". Skipping the six characters of the label leaves a
    // number that stol reads past the leading blanks and up to the unit.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    // Reached when the file cannot be read or has no such line.
    return -1;
}

// A client that writes 10,000 calls and reads nothing: the server stops reading once the
// answers it cannot deliver pass its bound, its memory stays bounded, and once the client
// reads, every call is answered exactly once.
TEST(McpLayer, PipelinedCallsThatAreNotReadHoldTheServerToBoundedMemoryAndAllAreAnswered) {
    constexpr int kCalls = 10'000;
    auto handler = std::make_shared<PipelineHandler>();
    McpPair pair(handler);
    pair.request(kInitialize);
    std::string lines;
    // Ids run from 2 to 10,001, since initialize has already used 1.
    for (int id = 2; id < 2 + kCalls; ++id)
        lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                 R"(,"method":"tools/call","params":{"name":"credential_list","arguments":{}}})" + "\n";
    // Measured after the text of all calls has been built, so that the client's own buffer in this
    // process is not taken for growth of the server.
    const long before = resident_kib();
    std::atomic<bool> written{false};
    // The write needs its own thread: it blocks once the server stops reading and the socket
    // buffers are full, while this thread has to observe the server and later read the answers.
    std::thread writer([&] {
        pair.send_raw(lines);
        written = true;
    });
    // Either the server held its reading off because the client does not read, or it read
    // everything the client sent.
    const bool settled = eventually(
        [&] {
            // Holding input alone is not enough; the queue must also be past its bound, which ties
            // the pause to undelivered answers rather than to the limit on running requests.
            return written.load() ||
                   (pair.connection().holding_input() && pair.transport().queued_bytes() > layer::kQueuedBytesBound);
        },
        std::chrono::seconds(120));
    // Memory and call count are taken before the first answer is read, because reading lets the
    // server go on.
    const long held = resident_kib();
    const int calls_while_held = handler->calls();
    EXPECT_TRUE(settled);
    // The writer must still be blocked here. Had it finished, the server would have swallowed the
    // input without pushing back.
    EXPECT_FALSE(written.load());
    EXPECT_LT(calls_while_held, kCalls);
    // The 1 MiB of answers, the requests in flight, the socket buffers and the sanitizer's
    // bookkeeping of them (about 12 MiB in a sanitizer build); unbounded, the server reads all
    // 10,000 calls and keeps their 40 MiB of answers and more.
    EXPECT_LT(held - before, 32 * 1024) << "KiB before " << before << ", held " << held;
    RecordProperty("resident_kib_growth_while_held", std::to_string(held - before));

    std::vector<int> answered;
    const std::string head = R"({"id":)";
    // Reading frees room in the queue, so the server resumes and the blocked writer can finish.
    for (int i = 0; i < kCalls; ++i) {
        // The answer is checked as text instead of being parsed. For {"id":2,"jsonrpc"... the head
        // is 6 characters and the comma is at 7, so one character, "2", is the id; the second find
        // must match exactly at that comma.
        const std::string answer = pair.next_line();
        const auto comma = answer.find(',');
        ASSERT_TRUE(answer.starts_with(head) && comma != std::string::npos &&
                    answer.find(R"(,"jsonrpc":"2.0","result":{"text":")", comma) == comma)
            << answer.substr(0, 200);
        answered.push_back(std::stoi(answer.substr(head.size(), comma - head.size())));
    }
    // Joined only after all answers are in. Joining before reading would wait for ever, as the
    // writer needs the client to read.
    writer.join();
    // Answers may arrive in any order. Once sorted, position i must hold i + 2, so one duplicate
    // or gap shows: with 5 twice and 6 missing, position 4 holds 5 instead of 6.
    std::sort(answered.begin(), answered.end());
    for (int i = 0; i < kCalls; ++i)
        ASSERT_EQ(answered[static_cast<std::size_t>(i)], i + 2);
    EXPECT_LE(handler->most_running(), static_cast<int>(layer::kRequestsInFlight));
    // More than one at once shows that the calls really overlapped; otherwise the upper limit
    // would hold trivially.
    EXPECT_GT(handler->most_running(), 1);
    pair.end_input();
    EXPECT_EQ(pair.serve_result(), "ok");
}

// At the limit of requests in flight the server still reads: a cancellation reaches the
// request it names, and a request past the limit runs once a slot is free.
TEST(McpLayer, AtTheLimitOfRequestsInFlightCancellationsStillArrive) {
    auto handler = std::make_shared<RecordingHandler>();
    McpPair pair(handler);
    pair.request(kInitialize);
    // Fills all slots with requests that last about a second, so the cancellation below arrives
    // while none is free.
    for (std::size_t i = 0; i < layer::kRequestsInFlight; ++i)
        pair.send(R"({"jsonrpc":"2.0","id":"slow-)" + std::to_string(i) + R"(","method":"slow"})");
    pair.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow-0"}})");
    // This answer comes first because the others are still waiting; it also frees the slot that
    // the late request can take.
    EXPECT_EQ(pair.next(), json(R"({"id":"slow-0","jsonrpc":"2.0","result":{"cancelled":true}})"));
    pair.send(R"({"jsonrpc":"2.0","id":"late","method":"echo"})");
    std::vector<std::string> ids;
    // One slow request is already answered, so the remaining ones and "late" make exactly as many
    // answers as there are slots. Their order is left open.
    for (std::size_t i = 0; i < layer::kRequestsInFlight; ++i)
        ids.push_back(pair.next()["id"].get<std::string>());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "late"), ids.end());
    pair.end_input();
    EXPECT_EQ(pair.serve_result(), "ok");
}

// A last request without its line feed, read before the client half-closes: it is answered,
// and serve() ends instead of waiting for an end the socket does not give twice.
TEST(McpLayer, ALastLineWithoutLineFeedIsAnsweredAndServeEnds) {
    auto handler = std::make_shared<RecordingHandler>();
    McpPair pair(handler);
    pair.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    // send_raw writes the bytes as given, so this request has no line feed and the server cannot
    // yet tell that it is complete.
    pair.send_raw(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    // The server has taken the partial line off the socket before the end follows.
    EXPECT_TRUE(eventually([&] {
        // Starts at -1 so that zero can only come from the call. SIOCOUTQ reports what is still in
        // the client's send queue, and zero means that the peer has taken it all.
        int unread = -1;
        return ::ioctl(pair.client_fd(), SIOCOUTQ, &unread) == 0 && unread == 0;
    }));
    pair.end_input();
    // The end of input completes the pending line. The id is all that matters, since this handler
    // answers ping with an error.
    EXPECT_EQ(pair.next()["id"], 2);
    EXPECT_EQ(pair.serve_result(), "ok");
}

}  // namespace
}  // namespace ct::test
