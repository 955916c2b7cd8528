// One call of a helper's remote operation over a real socket to a scripted helper: the request
// line, the size limits both ways, the reply's reading, the failures and the time limit; then
// the typed calls over the same helper.
#include <gtest/gtest.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "cli_fixtures.hpp"
#include "ct-cli/remote/calls.hpp"
#include "ct-cli/remote/ipc.hpp"
#include "ct-cli/remote/ops.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/pipe_client.hpp"
#include "support/json_text.hpp"

namespace ct::cli {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
using records::RemoteOp;
using test::ScriptedServer;

// The expected messages are compared as text, so the language is pinned to English before each
// test and dropped after it; a test that switches to Chinese then leaves nothing behind for the
// next one. RemoteTypedCalls is an alias of the same class, which gives the typed calls a suite
// name of their own in GoogleTest without a second fixture.
class RemoteIpc : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }
};
using RemoteTypedCalls = RemoteIpc;

// The default limit of 20 seconds is far above what a scripted reply takes, so a test meets the
// timeout only when it passes a short limit of its own, such as 300ms.
RemoteIpcSettings over(const ScriptedServer& server, std::chrono::milliseconds limit = 20s) {
    return RemoteIpcSettings{limit, server.connector()};
}

// The params {"x": "a…"} whose request JSON is exactly `bytes` long.
Json padded_params(std::size_t bytes) {
    // The frame is the whole request with an empty `x`, 40 bytes, and each `a` adds exactly one
    // byte because it needs no JSON escape. A length below 40 would wrap the unsigned subtraction.
    // The count leaves out the closing line feed and holds only for RemoteOp::status, whose wire
    // name is part of the frame.
    const std::size_t frame = std::string(R"({"op":"remote.status","params":{"x":""}})").size();
    Json params = Json::object();
    params["x"] = base::json::String(bytes - frame, 'a');
    return params;
}

// A reply line of exactly `bytes` before its line feed (or the end when `lf` is false).
std::string padded_reply(std::size_t bytes, bool lf = true) {
    const std::string frame = R"({"ok":true,"result":""})";
    // The frame takes 23 bytes, so a length of 100 gives 77 times `r`; as above, a length shorter
    // than the frame would wrap.
    std::string reply = R"({"ok":true,"result":")" + std::string(bytes - frame.size(), 'r') + R"("})";
    if (lf)
        reply.push_back('\n');
    return reply;
}

// Gives the error without throwing when the call succeeded: the placeholder's code "none" then
// makes the comparison fail with readable text. The reference points into `outcome` or at the
// static placeholder, so a temporary outcome may be used only within the same full expression.
const CliError& failure(const RemoteOutcome<Response>& outcome) {
    static const CliError none{"none", "the call succeeded", {}};
    const auto* error = std::get_if<CliError>(&outcome);
    return error ? *error : none;
}

// Checks the limit from both sides, then the exact text of an encoded request. The limit applies
// to the JSON alone, without its line feed.
TEST_F(RemoteIpc, RequestLineAndItsLimit) {
    ScriptedServer largest(R"({"ok":true,"result":1})" "\n");
    const auto sent = remote_ipc_call(RemoteOp::status, padded_params(kMaxRemoteRequestBytes), over(largest));
    ASSERT_TRUE(std::holds_alternative<Response>(sent)) << failure(sent).message;
    const auto lines = largest.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), kMaxRemoteRequestBytes);
    // The one byte above the limit is the line feed that ends the request.
    EXPECT_EQ(largest.received().size(), kMaxRemoteRequestBytes + 1);

    ScriptedServer unwritten(R"({"ok":true,"result":1})" "\n");
    // One byte too many is refused before anything is written: the server has a good reply ready,
    // yet receives nothing, and the code is invalid_argument rather than a connection error.
    const auto refused = remote_ipc_call(RemoteOp::status, padded_params(kMaxRemoteRequestBytes + 1), over(unwritten));
    EXPECT_EQ(failure(refused).code, "invalid_argument");
    EXPECT_EQ(failure(refused).message, "The IPC request is too large");
    EXPECT_EQ(unwritten.received(), "");

    // `op` first, then the params with every object's members in byte order.
    Json params = Json::object();
    // Both levels are given out of order: `b` before `a`, and `y` before `x` inside the array.
    // Sorting reaches objects nested in arrays, while the array itself must keep its element
    // order.
    params["zeta"] = test::parsed(R"({"b":[{"y":1,"x":2}],"a":null})");
    params["alpha"] = true;
    const auto line = encode_remote_request(RemoteOp::grant_list, params);
    ASSERT_TRUE(std::holds_alternative<base::json::String>(line));
    EXPECT_EQ(base::json::to_std(std::get<base::json::String>(line)),
              R"({"op":"remote.grant.list","params":{"alpha":true,"zeta":{"a":null,"b":[{"x":2,"y":1}]}}})" "\n");
}

TEST_F(RemoteIpc, ReplyLineLimit) {
    struct Case {
        const char* name;
        std::string reply;
        const char* code;  // "" : read
    };
    // What decides is how many bytes arrive before the end. The second and third rows both deliver
    // the limit plus two bytes, one with a line feed last and one without, and both are invalid.
    // The fourth delivers the limit plus one and then ends, so the reader never sees the byte that
    // would prove the line too long and reports a lost connection instead.
    const Case cases[] = {
        {"longest reply", padded_reply(kMaxRemoteReplyBytes), ""},
        {"one byte more before the line feed", padded_reply(kMaxRemoteReplyBytes + 1), "invalid_response"},
        {"1 MiB and a further byte without a line feed", std::string(kMaxRemoteReplyBytes + 2, 'x'),
         "invalid_response"},
        // A byte-wise reader ends at the stream's end before any further byte arrives.
        {"1 MiB without a line feed, then the end", std::string(kMaxRemoteReplyBytes + 1, 'x'), "ipc_unavailable"},
        {"the end before the line feed", R"({"ok":true,"result":1})", "ipc_unavailable"},
        {"nothing at all", "", "ipc_unavailable"},
    };
    for (const Case& c : cases) {
        ScriptedServer helper(c.reply);
        const auto outcome = remote_ipc_call(RemoteOp::status, no_params(), over(helper));
        if (*c.code == '\0') {
            ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << c.name << ": " << failure(outcome).message;
            const auto& ok = std::get<ResponseOk>(std::get<Response>(outcome));
            // The whole string must come through uncut: the limit less the 23 bytes of the frame
            // around it.
            EXPECT_EQ(ok.result.get_ref<const base::json::String&>().size(),
                      kMaxRemoteReplyBytes - std::string(R"({"ok":true,"result":""})").size());
        } else {
            EXPECT_EQ(failure(outcome).code, c.code) << c.name;
        }
    }
    // The JSON here is complete, but without the line feed the reply counts as cut off and must
    // not be accepted.
    ScriptedServer unreadable(R"({"ok":true,"result":1})");
    EXPECT_EQ(failure(remote_ipc_call(RemoteOp::status, no_params(), over(unreadable))).message,
              "The relay or helper is unreachable; check the service and relay URL");
}

TEST_F(RemoteIpc, ReplyReading) {
    struct Case {
        const char* line;
        const char* outcome;  // "ok <result>", "err <code>" or a CliError code
    };
    // Unknown members such as `id` and `detail`, any member order and spaces around the object are
    // accepted. Refused are a missing `result` (though null is a valid one), an `ok` that is not a
    // boolean, an error without a text `code` and `message`, a name repeated at any depth, text
    // after the object, and a byte order mark before it.
    const Case cases[] = {
        {R"({"ok":true,"result":null})", "ok null"},
        {R"({"id":3,"ok":true,"result":[]})", "ok []"},
        {R"( {"result":{"b":1,"a":2},"ok":true} )", R"(ok {"a":2,"b":1})"},
        {R"({"ok":false,"error":{"code":"forbidden","message":"x","detail":1},"id":7})", "err forbidden"},
        {R"({"ok":true})", "invalid_response"},
        {R"({"ok":"true","result":1})", "invalid_response"},
        {R"({"ok":false,"error":{"code":"forbidden"}})", "invalid_response"},
        {R"({"ok":false,"error":"forbidden"})", "invalid_response"},
        {R"({"ok":false,"error":{"code":7,"message":"x"}})", "invalid_response"},
        {R"({"ok":true,"ok":true,"result":1})", "invalid_response"},
        {R"({"ok":true,"result":{"a":1,"a":2}})", "invalid_response"},
        {R"({"ok":false,"error":{"code":"x","message":"y","code":"z"}})", "invalid_response"},
        {R"([true,1])", "invalid_response"},
        {R"({"ok":true,"result":1} x)", "invalid_response"},
        {R"({"ok":true,"result":1}{})", "invalid_response"},
        {"\xEF\xBB\xBF{\"ok\":true,\"result\":1}", "invalid_response"},
    };
    for (const Case& c : cases) {
        // Decoding is tested without a socket. The line feed is added because the decoder wants
        // the line with its end, as the last check of this test shows.
        const auto outcome = decode_remote_reply(std::string(c.line) + "\n");
        std::string got;
        if (const auto* error = std::get_if<CliError>(&outcome)) {
            got = error->code;
            if (error->code == "invalid_response") {
                EXPECT_EQ(error->message, "The helper response is invalid; update Corsanth") << c.line;
            }
        } else if (const auto* ok = std::get_if<ResponseOk>(&std::get<Response>(outcome))) {
            got = "ok " + test::compact(ok->result);
        } else {
            const auto& err = std::get<ResponseErr>(std::get<Response>(outcome));
            got = "err " + err.code;
            // At this level the helper's message is passed on as it came; the typed calls further
            // down replace it with a text of their own.
            EXPECT_EQ(err.message, "x");
        }
        EXPECT_EQ(got, c.outcome) << c.line;
    }
    // An empty line means that no reply came, while text without a line feed is a malformed reply.
    // Over the socket, the same unfinished text gives ipc_unavailable in ReplyLineLimit, so the
    // two paths report it differently.
    EXPECT_EQ(std::get<CliError>(decode_remote_reply("")).code, "ipc_unavailable");
    EXPECT_EQ(std::get<CliError>(decode_remote_reply(R"({"ok":true,"result":1})")).code, "invalid_response");
}

TEST_F(RemoteIpc, ReplyInPiecesAndNothingAfterIt) {
    // The breaks fall inside `true` and inside the name `result`, so a reader that parsed each
    // piece by itself would fail. The last piece also holds a second line, which must be ignored:
    // reading stops at the first line feed.
    ScriptedServer helper({ScriptedServer::Reply{{R"({"ok":tr)", 0ms}, {R"(ue,"res)", 30ms},
                                                 {"ult\":[1]}\n{\"later\":true}\n", 30ms}}});
    const auto outcome = remote_ipc_call(RemoteOp::pending_list, no_params(), over(helper));
    ASSERT_TRUE(std::holds_alternative<Response>(outcome)) << failure(outcome).message;
    EXPECT_EQ(test::compact(std::get<ResponseOk>(std::get<Response>(outcome)).result), "[1]");
}

TEST_F(RemoteIpc, NoHelperASilentHelperAndTheIoErrorMapping) {
    test::TempDir empty("ct-ipc");
    // The directory exists but holds no socket. With 20 seconds allowed, the missing helper must
    // still be reported as unreachable and not as a timeout.
    const auto absent = remote_ipc_call(RemoteOp::status, no_params(),
                                        RemoteIpcSettings{20s, test::unverified_connector(empty.path() / "helper")});
    EXPECT_EQ(failure(absent).code, "ipc_unavailable");
    EXPECT_EQ(failure(absent).message, "The relay or helper is unreachable; check the service and relay URL");

    // This server accepts the request and never answers, so only the 300ms limit can end the call.
    ScriptedServer silent("", ScriptedServer::After::stay_silent);
    const auto timed_out = remote_ipc_call(RemoteOp::status, no_params(), over(silent, 300ms));
    EXPECT_EQ(failure(timed_out).code, "timeout");
    EXPECT_EQ(failure(timed_out).message, "The helper response timed out");
    EXPECT_EQ(silent.lines(), std::vector<std::string>{R"({"op":"remote.status","params":{}})"});

    // A busy pipe and EAGAIN count as timeouts, since the other side exists but was not ready in
    // time. A refused or broken connection, an untrusted server and an early end of the stream all
    // become ipc_unavailable, so the user sees one message for them.
    const std::pair<base::Error, const char*> errors[] = {
        {platform::timed_out_error(std::string(platform::kPipeBusy)), "timeout"},
        {base::Error::os(EAGAIN, "busy"), "timeout"},
        {base::Error::os(ECONNREFUSED, "refused"), "ipc_unavailable"},
        {base::Error::os(EPIPE, "broken"), "ipc_unavailable"},
        {base::Error::denied(std::string(platform::kServerUntrusted)), "ipc_unavailable"},
        {base::Error::with_code(std::string(platform::kUnexpectedEof), "eof"), "ipc_unavailable"},
    };
    for (const auto& [error, code] : errors) {
        const CliError mapped = io_error_to_cli_error(error);
        EXPECT_EQ(mapped.code, code) << error.message;
        EXPECT_EQ(mapped.message, error_message_for_code(code));
        EXPECT_TRUE(mapped.completed_devices.empty());
    }
    // The two timeout texts differ: an I/O error takes the general text of the code "timeout",
    // whereas a call that runs out of time has its own text about the helper. Both must follow the
    // language set at the time of the call.
    i18n::set_language("zh");
    EXPECT_EQ(io_error_to_cli_error(base::Error::os(ETIMEDOUT, "t")).message,
              "操作超时或已过期；请重试，配对请重新运行 pair --new");
    ScriptedServer quiet("", ScriptedServer::After::stay_silent);
    EXPECT_EQ(std::get<CliError>(remote_ipc_call(RemoteOp::status, no_params(), over(quiet, 10ms))).message,
              "helper 响应超时");
}

// The same as failure() for any result type; each T has its own static placeholder, and the same
// lifetime rule holds for the returned reference.
template <class T>
const CliError& call_failure(const RemoteOutcome<T>& outcome) {
    static const CliError none{"none", "the call succeeded", {}};
    const auto* error = std::get_if<CliError>(&outcome);
    return error ? *error : none;
}

TEST_F(RemoteTypedCalls, RequestsHelperErrorsAndResultShapes) {
    ScriptedServer devices(R"({"ok":true,"result":{"devices":[]}})" "\n");
    const auto listed = call_devices_list(over(devices));
    ASSERT_TRUE(std::holds_alternative<DevicesListResult>(listed)) << call_failure(listed).message;
    EXPECT_EQ(devices.received(), R"({"op":"remote.devices.list","params":{}})" "\n");

    // The helper's message carries an escape sequence that would clear a terminal. The typed call
    // keeps the code but builds its own text around it, so nothing of the helper's wording reaches
    // the user.
    ScriptedServer refusing(R"({"ok":false,"error":{"code":"forbidden","message":"go away \u001b[2J"},"id":1})" "\n");
    const auto refused = call_remote_object(RemoteOp::devices_revoke, devices_revoke_params("d1"), over(refusing));
    EXPECT_EQ(call_failure(refused).code, "forbidden");
    EXPECT_EQ(call_failure(refused).message, "The executor or helper rejected the operation (forbidden)");
    EXPECT_TRUE(call_failure(refused).completed_devices.empty());
    EXPECT_EQ(refusing.lines(), std::vector<std::string>{R"({"op":"remote.devices.revoke","params":{"device_id":"d1"}})"});

    struct Shape {
        const char* reply;
        bool object_ok;
    };
    // A valid reply is not enough for call_remote_object: its result must be an object, and an
    // empty one will do. An array or null turns a successful reply into invalid_response.
    for (const Shape& shape : {Shape{R"({"ok":true,"result":[]})", false}, Shape{R"({"ok":true,"result":{}})", true},
                               Shape{R"({"ok":true,"result":null})", false}}) {
        ScriptedServer helper(std::string(shape.reply) + "\n");
        const auto outcome = call_remote_object(RemoteOp::devices_revoke, devices_revoke_params("d1"), over(helper));
        EXPECT_EQ(std::holds_alternative<Json>(outcome), shape.object_ok) << shape.reply;
        if (!shape.object_ok) {
            EXPECT_EQ(call_failure(outcome).code, "invalid_response") << shape.reply;
        }
    }

    // The status call makes no such demand and hands null through as a value.
    ScriptedServer status(R"({"ok":true,"result":null})" "\n");
    const auto any = call_remote_status(no_params(), over(status));
    ASSERT_TRUE(std::holds_alternative<Json>(any));
    EXPECT_TRUE(std::get<Json>(any).is_null());

    // This result is an array read by position: the safety code first, then the URI.
    ScriptedServer pairing(R"({"ok":true,"result":["123456","ct-pair://relay.test/x"]})" "\n");
    const auto started = call_pair_started(RemoteOp::pair_start, pair_start_params("https://relay.test"), over(pairing));
    ASSERT_TRUE(std::holds_alternative<PairStarted>(started)) << call_failure(started).message;
    EXPECT_EQ(std::get<PairStarted>(started).sas, "123456");
    EXPECT_EQ(std::get<PairStarted>(started).uri, "ct-pair://relay.test/x");

    // A null list is not taken as an empty one; a result of the wrong shape is an error, not "no
    // grants".
    ScriptedServer unreadable(R"({"ok":true,"result":{"grants":null}})" "\n");
    EXPECT_EQ(call_failure(call_grant_list(grant_list_params(std::nullopt), over(unreadable))).code,
              "invalid_response");
}

TEST_F(RemoteTypedCalls, OperationsOutsideThePermittedSetAreNeverSent) {
    ScriptedServer audit(R"({"ok":true,"result":{}})" "\n");
    // The operation is a parameter of the call, so it is checked before the connection is opened.
    // The server would have answered, but it sees neither a byte nor a connection.
    const auto refused = call_audit_page(RemoteOp::relay_status, audit_list_params(0, 10, 0, std::nullopt), over(audit));
    EXPECT_EQ(call_failure(refused).code, "invalid_response");
    EXPECT_EQ(call_failure(refused).message, "The helper response is invalid; update Corsanth");
    EXPECT_EQ(audit.received(), "");
    EXPECT_FALSE(audit.connected());

    ScriptedServer directive(R"({"ok":true,"result":{}})" "\n");
    EXPECT_EQ(call_failure(call_directive_issue(RemoteOp::relay_control_sign, no_params(), over(directive))).code,
              "invalid_response");
    EXPECT_EQ(directive.received(), "");

    // The counterpart, with an operation that is allowed. The outer `result` belongs to the reply
    // line and the inner one to the directive; the unknown member `seq` is kept in extra_fields
    // instead of being dropped or refused.
    ScriptedServer permitted(
        R"({"ok":true,"result":{"result":{"id":"dir-1","ok":true,"state":{"locked":true}},"seq":4}})" "\n");
    const auto issued = call_directive_issue(RemoteOp::directive_issue, no_params(), over(permitted));
    ASSERT_TRUE(std::holds_alternative<DirectiveIssueResult>(issued)) << call_failure(issued).message;
    EXPECT_EQ(std::get<DirectiveIssueResult>(issued).result.value.id, "dir-1");
    EXPECT_EQ(test::compact(std::get<DirectiveIssueResult>(issued).extra_fields), R"({"seq":4})");
}

}  // namespace
}  // namespace ct::cli
