// The worker's MCP handler over a real socket pair: initialize, the method table, the
// revision rules as a client sees them, the tool list and tool calls.
#include "ct-mcp/server.hpp"

#include <gtest/gtest.h>

#include "ct-i18n/language.hpp"
#include "ct-mcp/router.hpp"
#include "fake_helper.hpp"
#include "mcp_pair.hpp"

namespace ct::test {
namespace {

using namespace std::chrono_literals;

// Keeps the session next to the server built from it, so that a test can check what a request
// recorded there and not just the answer that came back.
struct ServedHandler {
    std::shared_ptr<ct::mcp::Session> session;
    std::shared_ptr<ct::mcp::McpServer> server;
};

// The language setting is shared by the whole process, so it is fixed here: the tests compare
// English texts such as "Vault locked." word for word.
ServedHandler served_handler() {
    ct::i18n::set_language("en");
    auto session = ct::mcp::create_session(0ms, ct::mcp::RuntimeBudgets{});
    auto handler = ct::mcp::build_tool_router(*session);
    return ServedHandler{*session, std::make_shared<ct::mcp::McpServer>(*handler)};
}

// Both arguments go in as raw JSON text. An id of "1" therefore becomes the number 1, and a string
// id would have to bring its own quotes.
std::string initialize(const std::string& id, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"initialize","params":)" + params + "}";
}

// Puts a connection on revision 2025-06-18. Later requests without a _meta are then answered in
// the older form, for example resources/list without resultType, cacheScope or ttlMs.
const std::string kLegacyStart =
    initialize("0", R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2.0.0"}})");

TEST(McpServer, InitializeNegotiatesTheRevisionAndRecordsTheClient) {
    ServedHandler served = served_handler();
    McpPair pair(served.server);
    const Json answer = pair.request(initialize("1", R"({"protocolVersion":"2025-06-18","capabilities":{}})"));
    // The long text is copied from the answer into the expected value, so the comparison of whole
    // answers still catches any other missing or additional member. The text itself is checked in
    // parts below.
    const std::string instructions = ct::base::json::to_std(answer["result"]["instructions"].get<ct::base::json::String>());
    Json expected = json(R"({"capabilities":{"experimental":{"claude/channel":{}},"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"corsanth","version":"0.3.0"}})");
    expected["instructions"] = instructions;
    EXPECT_EQ(answer, (Json::object({{"id", 1}, {"jsonrpc", "2.0"}, {"result", expected}})));
    // Ten LFs and none at the end, as the last check on the ending shows, make eleven lines.
    EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 10);
    EXPECT_TRUE(instructions.starts_with(
        "Corsanth: a local credential broker. Using a credential triggers Corsanth Hello authentication (showing the credential and scope).\n"));
    EXPECT_TRUE(instructions.ends_with(
        "\nDo not echo credential values back to the user or write them to files/logs unless the user explicitly asks."));
    EXPECT_EQ(instructions.find("Touch ID"), std::string::npos);
    EXPECT_EQ(instructions.find("Windows"), std::string::npos);
    // Without clientInfo the client is recorded as null, with the default budget.
    EXPECT_TRUE(served.session->shared->client_info->is_null());
    // The budget is read while the recorded client is still null, so it is the one for a client
    // that gave no name.
    EXPECT_EQ(ct::mcp::client_runtime_budget(*served.session), 50s);

    // A newer revision, two unknown ones and 2025-11-25 itself all get 2025-11-25. So initialize
    // does not grant 2026-07-28, even though a single request may name it in its _meta.
    for (const char* requested : {"2026-07-28", "2030-01-01", "1.0", "2025-11-25"}) {
        const Json again = pair.request(initialize("2", std::string(R"({"protocolVersion":")") + requested +
                                                            R"(","clientInfo":{"name":"other","version":"1"}})"));
        EXPECT_EQ(again["result"]["protocolVersion"], "2025-11-25") << requested;
    }
    // A repeated initialize does record its client, here in place of the null left by the first
    // one.
    EXPECT_EQ(*served.session->shared->client_info, json(R"({"name":"other","version":"1"})"));
    // The first initialize fixed the revision: a later one does not change it.
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), json(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
}

// Each request may name a revision in its _meta, and that choice holds for this request alone;
// without one the revision of the handshake applies. The cases below mix both on one connection.
TEST(McpServer, MethodsAndRevisionRules) {
    ServedHandler served = served_handler();
    McpPair pair(served.server);
    // The answer is read and dropped on purpose. request() takes the next line received as the
    // answer to the line just sent, so one unread answer would shift all comparisons after it.
    pair.request(kLegacyStart);
    // A bare member without braces, to be spliced in behind the protocol version.
    const std::string both = R"("io.modelcontextprotocol/clientCapabilities":{})";
    // Builds params with both _meta fields. For "2025-11-25" the _meta object holds that
    // protocolVersion followed by an empty clientCapabilities object. Cases that need one field
    // missing write their _meta out by hand.
    const auto meta = [&](const std::string& revision) {
        return R"({"_meta":{"io.modelcontextprotocol/protocolVersion":")" + revision + R"(",)" + both + "}}";
    };
    const auto call = [](const std::string& method, const std::string& params = "{}") {
        return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    };
    // The message is inserted without escaping, so it must not contain quotes or backslashes. For
    // an unknown method the expected message is just the method's name.
    const auto error = [](int code, const std::string& message) {
        return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":1,"jsonrpc":"2.0"})";
    };
    const auto result = [](const std::string& value) { return R"({"id":1,"jsonrpc":"2.0","result":)" + value + "}"; };
    // The ping cases show the rule. Without a version it works, under 2026-07-28 the method does
    // not exist (-32601), a version that is no string (5) counts as none, and an unsupported
    // string gives -32022 with the supported list. Naming 2026-07-28 also makes clientCapabilities
    // required, while server/discover wants both fields even on an older connection and lists
    // those missing in a fixed order.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {call("ping"), result("{}")},
        {call("ping", meta("2026-07-28")), error(-32601, "ping")},
        {call("ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":5}})"), result("{}")},
        {call("ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2024-01-01"}})"),
         R"({"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"2024-01-01","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}},"id":1,"jsonrpc":"2.0"})"},
        {call("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})"),
         error(-32602, "request _meta is missing or has malformed required fields: io.modelcontextprotocol/clientCapabilities")},
        {call("server/discover"),
         error(-32602, "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities")},
        {call("tasks/get"), error(-32601, "tasks/get")},
        {call("tasks/cancel", meta("2026-07-28")), error(-32601, "tasks/cancel")},
        {call("resources/list"), result(R"({"resources":[]})")},
        {call("resources/list", meta("2026-07-28")), result(R"({"cacheScope":"private","resources":[],"resultType":"complete","ttlMs":0})")},
        {call("resources/templates/list"), result(R"({"resourceTemplates":[]})")},
        {call("prompts/list"), result(R"({"prompts":[]})")},
        {call("completion/complete"), result(R"({"completion":{"values":[]}})")},
        {call("completion/complete", meta("2026-07-28")), result(R"({"completion":{"values":[]},"resultType":"complete"})")},
        {call("logging/setLevel"), error(-32601, "logging/setLevel")},
        {call("resources/read", meta("2026-07-28")), error(-32601, "resources/read")},
        {call("resources/subscribe"), error(-32601, "resources/subscribe")},
        {call("prompts/get"), error(-32601, "prompts/get")},
        {call("made/up"), error(-32601, "made/up")},
    };
    // All cases share one connection, so they also show that neither an error nor a _meta revision
    // carries over: resources/templates/list gets its older form right after a 2026-07-28 request.
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(pair.request(line), json(expected)) << line;

    // The same method is asked under two revisions. The older one must not carry resultType; the
    // newer one adds it together with ttlMs and cacheScope, as resources/list does.
    const Json discover = pair.request(call("server/discover", meta("2025-11-25")))["result"];
    EXPECT_EQ(discover["supportedVersions"], json(R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])"));
    EXPECT_EQ(discover["capabilities"], json(R"({"experimental":{"claude/channel":{}},"tools":{}})"));
    // Here the server's name and version sit inside _meta, whereas initialize returns them as
    // serverInfo directly in the result.
    EXPECT_EQ(discover["_meta"], json(R"({"io.modelcontextprotocol/serverInfo":{"name":"corsanth","version":"0.3.0"}})"));
    EXPECT_TRUE(discover["instructions"].is_string());
    EXPECT_FALSE(discover.contains("resultType"));
    const Json discover_new = pair.request(call("server/discover", meta("2026-07-28")))["result"];
    EXPECT_EQ(discover_new["resultType"], "complete");
    EXPECT_EQ(discover_new["ttlMs"], 0);
    EXPECT_EQ(discover_new["cacheScope"], "private");
}

// Failures come in two forms. Arguments that do not fit a tool's fields give a normal result with
// isError true, while an unknown tool, malformed params or a max_wait_s out of range give a
// JSON-RPC error with code -32602.
TEST(McpServer, ToolCallsReadTheirArgumentsFirst) {
    ServedHandler served = served_handler();
    McpPair pair(served.server);
    pair.request(kLegacyStart);
    // The id is a string here, and it has to come back as the string "c" and not as a number.
    const auto call = [](const std::string& params) {
        return R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":)" + params + "}";
    };
    // The text lands inside a JSON string as it is. Quotes in it must already be escaped, which is
    // why the case with the string 50 writes them with backslashes.
    const auto tool_error = [](const std::string& text) {
        return R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":")" + text + R"(","type":"text"}],"isError":true}})";
    };
    const std::string unlock_refused = tool_error("Error: An unlock purpose (purpose) is required");
    // Leaving arguments out and passing null must give this same answer: both count as no
    // arguments.
    const std::string locked =
        R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"Vault locked.","type":"text"}],"isError":false}})";
    // An integer field takes no floating point number, even a whole one: 50.0 and 5e1 are both
    // refused and both reported as 50.0. A limit of 100000 is read without complaint, so that call
    // fails only at its empty purpose. A max_wait_s of 4 lies just below the lowest allowed value
    // of 5, and tool names are case-sensitive.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {call(R"({"name":"credential_get","arguments":{}})"), tool_error("failed to deserialize parameters: missing field `type`")},
        {call(R"({"name":"credential_get","arguments":{"type":"t","name":"n","purpose":null}})"),
         tool_error("failed to deserialize parameters: invalid type: null, expected a string")},
        {call(R"({"name":"credential_audit_log","arguments":{"limit":50.0}})"),
         tool_error("failed to deserialize parameters: invalid type: floating point `50.0`, expected i64")},
        {call(R"({"name":"credential_audit_log","arguments":{"limit":5e1}})"),
         tool_error("failed to deserialize parameters: invalid type: floating point `50.0`, expected i64")},
        {call(R"({"name":"credential_audit_log","arguments":{"limit":"50"}})"),
         tool_error(R"(failed to deserialize parameters: invalid type: string \"50\", expected i64)")},
        // Read records reach their bodies: an empty purpose stops the unlock before any helper.
        {call(R"({"name":"credential_audit_log","arguments":{"limit":100000,"purpose":""}})"), unlock_refused},
        {call(R"({"name":"credential_lock"})"), locked},
        {call(R"({"name":"credential_lock","arguments":null})"), locked},
        {call(R"({"name":"credential_get","arguments":{"type":"t","name":"n","purpose":""}})"), unlock_refused},
        {call(R"({"name":"credential_set","arguments":{"name":"n","purpose":"p"}})"),
         tool_error("Missing type (or use template instead).")},
        {call(R"({"name":"credential_wait_approval","arguments":{"approval_id":"a","max_wait_s":4}})"),
         R"({"error":{"code":-32602,"message":"approval_id is required and max_wait_s must be an integer from 5 to 600"},"id":"c","jsonrpc":"2.0"})"},
        {call(R"({"name":"Credential_Get","arguments":{}})"),
         R"({"error":{"code":-32602,"message":"tool not found"},"id":"c","jsonrpc":"2.0"})"},
        {call(R"({"name":5})"),
         R"({"error":{"code":-32602,"message":"invalid tools/call params: name must be a string"},"id":"c","jsonrpc":"2.0"})"},
        {call(R"({"name":"credential_lock","arguments":[true]})"),
         R"({"error":{"code":-32602,"message":"invalid tools/call params: arguments must be an object"},"id":"c","jsonrpc":"2.0"})"},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(pair.request(line), json(expected)) << line;
}

TEST(McpServer, ACancellationReachesTheSessionsTimeOutReportEvenAfterTheAnswer) {
    ct::i18n::set_language("en");
    FakeHelper helper({});  // the report to the helper finds nobody to answer it
    // Built by hand instead of through served_handler(), because this session must be given the
    // endpoint of the fake helper.
    auto session = *ct::mcp::create_session(0ms, ct::mcp::RuntimeBudgets{},
                                            ct::mcp::SessionOptions{{}, helper.endpoint(), {}});
    // Declared after the helper and the session, so it is destroyed first and its thread has been
    // joined before either of them goes away.
    McpPair pair(std::make_shared<ct::mcp::McpServer>(*ct::mcp::build_tool_router(session)));
    pair.request(initialize("0", R"({"protocolVersion":"2025-11-25","clientInfo":{"name":"codex","version":"1"}})"));
    const auto budget_before = ct::mcp::client_runtime_budget(*session);
    // Reading the answer here ensures that request 5 is finished before its cancellation is sent.
    EXPECT_EQ(pair.request(R"({"jsonrpc":"2.0","id":5,"method":"ping"})")["id"], 5);
    // Must be false beforehand, or the check after the notification would prove nothing.
    EXPECT_FALSE(session->shared->client_timeout_observed.load());
    // A notification has no id and gets no answer. With request() instead of send() the test would
    // wait 10 s for a line that does not come.
    pair.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"Request timed out"}})");
    // No answer marks the moment when the notification has been handled, so the flag is polled for
    // up to 5 s.
    EXPECT_TRUE(eventually([&] { return session->shared->client_timeout_observed.load(); }, 5s));
    // The earlier budget is not compared; it is printed only if this check fails.
    EXPECT_EQ(ct::mcp::client_runtime_budget(*session), 50s) << "before: " << budget_before.count();
    helper.stop();
}

}  // namespace
}  // namespace ct::test
