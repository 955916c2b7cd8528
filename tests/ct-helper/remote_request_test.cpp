// Remote request lines: the strict line reader, the request record with its operation names,
// and the id and notification wish a session takes from a request.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ct-helper/remote/remote_frame.hpp"
#include "ct-helper/remote/remote_request.hpp"
#include "ct-records/pipe.hpp"

namespace ct::helper {
namespace {

using ct::base::json::Json;
using ct::records::RemoteOp;

// Checks by tables how one line of text becomes a remote request. parse_json_line decides whether
// the text is acceptable JSON, and parse_remote_request goes on to the operation and its params;
// read_remote_request does that second step on a value already parsed, so both ways must agree.
// Members other than op and params land in the request's extra, where request_id_of and
// wants_notifications look for theirs. The tests share no state, and this helper just wraps a text
// in a given number of arrays for the nesting limit.
std::string nested(int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "[";
    text += inner;
    for (int i = 0; i < levels; ++i)
        text += "]";
    return text;
}

TEST(RemoteRequest, LineTable) {
    struct Case {
        const char* name;
        std::string line;
        bool json;                    // parse_json_line takes it
        std::optional<RemoteOp> op;   // what parse_remote_request reads, or none
    };
    // The request object is the first level of nesting.
    const std::string deep127 = R"({"op":"remote.status","params":)" + nested(126, "") + "}";
    // The request object counts as one level, so 126 arrays inside it make 127 levels and 127
    // arrays make 128. The two lines differ by a single pair of brackets and lie on either side of
    // the limit.
    const std::string deep128 = R"({"op":"remote.status","params":)" + nested(127, "") + "}";
    // The two expectations are separate: a row with true and no operation is good JSON that is
    // still no request. The params member must be present but may be of any type, null included.
    // The operation may be a text or an object with one member whose value is null; names are
    // matched exactly, without trimming or case folding.
    const Case cases[] = {
        {"params {}", R"({"op":"remote.status","params":{}})", true, RemoteOp::status},
        {"params null", R"({"op":"remote.status","params":null})", true, RemoteOp::status},
        {"params an array", R"({"params":[1],"op":"remote.wait"})", true, RemoteOp::wait},
        {"params a number", R"({"op":"remote.decide","params":7})", true, RemoteOp::decide},
        {"no params", R"({"op":"remote.status"})", true, std::nullopt},
        {"no op", R"({"params":{}})", true, std::nullopt},
        {"op null", R"({"op":null,"params":{}})", true, std::nullopt},
        {"op a one-member object", R"({"op":{"remote.status":null},"params":{}})", true, RemoteOp::status},
        {"op object holding {}", R"({"op":{"remote.status":{}},"params":{}})", true, std::nullopt},
        {"op {}", R"({"op":{},"params":{}})", true, std::nullopt},
        {"op naming two operations", R"({"op":{"remote.status":null,"remote.wait":null},"params":{}})", true,
         std::nullopt},
        {"op Remote.status", R"({"op":"Remote.status","params":{}})", true, std::nullopt},
        {"op with a leading space", R"({"op":" remote.status","params":{}})", true, std::nullopt},
        {"op with a trailing space", R"({"op":"remote.status ","params":{}})", true, std::nullopt},
        {"op remote.statu", R"({"op":"remote.statu","params":{}})", true, std::nullopt},
        {"op 21", R"({"op":21,"params":{}})", true, std::nullopt},
        {"op outside the table", R"({"op":"remote.approval.resolved","params":{}})", true, std::nullopt},
        {"op relay", R"({"op":"relay","protocol":4,"params":{}})", true, std::nullopt},
        {"op twice", R"({"op":"remote.status","op":"remote.wait","params":{}})", false, std::nullopt},
        {"a member twice deep in params", R"({"op":"remote.status","params":{"a":{"b":{"x":1,"x":2}}}})", false,
         std::nullopt},
        {"text after the brace", R"({"op":"remote.status","params":{}}x)", false, std::nullopt},
        {"white space around", " \t\r\n" + std::string(R"({"op":"remote.status","params":{}})") + " \r", true,
         RemoteOp::status},
        {"127 levels", deep127, true, RemoteOp::status},
        {"128 levels", deep128, false, std::nullopt},
        {"1e400", R"({"op":"remote.status","params":{"n":1e400}})", false, std::nullopt},
        {"an array", R"(["remote.status",{}])", true, std::nullopt},
        {"a string", R"("remote.status")", true, std::nullopt},
        {"empty", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_json_line(c.line).ok(), c.json) << c.name;
        const auto request = parse_remote_request(c.line);
        // Rows without an operation cover both kinds of failure, and the json flag tells which
        // code is due. Such rows end here, since there is no request to compare.
        if (!c.op) {
            ASSERT_FALSE(request.ok()) << c.name;
            // One undifferentiated failure for each reading; never a text of the input.
            const std::string code = c.json ? "invalid_remote_op" : "invalid_json";
            EXPECT_EQ(request.error().code, code) << c.name;
            EXPECT_EQ(request.error().message, code) << c.name;
            continue;
        }
        // An assertion and not an expectation, because the lines below dereference the request.
        ASSERT_TRUE(request.ok()) << c.name;
        EXPECT_EQ(request->op, *c.op) << c.name;
        // The value read from the line gives the same request.
        const auto again = read_remote_request(**parse_json_line(c.line));
        ASSERT_TRUE(again.ok()) << c.name;
        EXPECT_EQ(again->op, request->op) << c.name;
        EXPECT_EQ(*again->params, *request->params) << c.name;
    }
}

// The value 15.0 must come back as 15.0 and not as 15: params are handed on without normalising
// numbers, so an operation can still tell a fraction from an integer.
TEST(RemoteRequest, ParamsHeldUnchangedAndEveryOtherMemberInExtra) {
    const auto request = parse_remote_request(
        R"({"id":7,"op":"remote.wait","params":{"approval_id":"a","max_wait_ms":15.0},"notifications":true,"x":[1]})");
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->op, RemoteOp::wait);
    EXPECT_EQ(ct::base::json::write_compact(*request->params), R"({"approval_id":"a","max_wait_ms":15.0})");
    EXPECT_EQ(ct::base::json::write_compact(*request->extra), R"({"id":7,"notifications":true,"x":[1]})");
    EXPECT_EQ(request_id_of(*request->extra), 7u);
    EXPECT_TRUE(wants_notifications(*request->extra));

    // A null params member counts as present and stays null; it is not turned into an empty
    // object. With nothing else in the line, extra is an empty object, so it can be read without a
    // check for absence.
    const auto bare = parse_remote_request(R"({"op":"remote.status","params":null})");
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare->params->is_null());
    EXPECT_EQ(ct::base::json::write_compact(*bare->extra), "{}");
}

TEST(RemoteRequest, OperationNamesInTheirOrder) {
    const char* names[] = {
        "remote.relay.inbound",        "remote.relay.outbound.poll",  "remote.relay.status",
        "remote.sign_identity",        "remote.presence.update",      "remote.pending.list",
        "remote.pending.for_agent",    "remote.pending.stop_block",   "remote.wait",
        "remote.decide",               "remote.grant.issue",          "remote.grant.list",
        "remote.grant.revoke",         "remote.directive.issue",      "remote.pair.start",
        "remote.pair.complete",        "remote.pair.confirm",         "remote.account.recover",
        "remote.devices.list",         "remote.devices.revoke",       "remote.devices.rename",
        "remote.status",               "remote.audit.list",           "remote.relay.identity",
        "remote.relay.config_presence", "remote.relay.outbound.ack",  "remote.relay.control.poll",
        "remote.relay.control.complete", "remote.relay.control.sign", "remote.client_timeout_observed",
    };
    // Checked before the loop, so an operation added to the enumeration without a name in this
    // list fails here instead of going untested.
    ASSERT_EQ(std::size(ct::records::EnumTexts<RemoteOp>::texts), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        // The position in the list is the enumerator's number: index 0 must be
        // remote.relay.inbound and index 21 remote.status. Inserting or moving an enumerator
        // therefore breaks this test even when all the names are still right.
        const auto op = static_cast<RemoteOp>(i);
        const Json written = ct::records::to_value(op);
        EXPECT_EQ(written, Json(names[i])) << i;
        const Json line{{"op", written}, {"params", Json::object()}};
        const auto read = read_remote_request(line);
        ASSERT_TRUE(read.ok()) << names[i];
        EXPECT_EQ(read->op, op) << names[i];
    }
}

// An id is an unsigned 64-bit integer or it is no id at all. 18446744073709551615 is the last
// value taken and one more gives none; 7.0 gives none too, although it equals 7, because it is
// written as a fraction. Arrays and bare numbers parse as JSON, so the reader must also cope with
// values that are no object.
TEST(RemoteRequest, IdAndNotificationWish) {
    const std::pair<const char*, std::optional<std::uint64_t>> ids[] = {
        {R"({"id":7})", 7},
        {R"({"id":0})", 0},
        {R"({"id":18446744073709551615})", UINT64_MAX},
        {R"({"id":18446744073709551616})", std::nullopt},
        {R"({"id":-1})", std::nullopt},
        {R"({"id":7.5})", std::nullopt},
        {R"({"id":7.0})", std::nullopt},
        {R"({"id":"7"})", std::nullopt},
        {R"({"id":null})", std::nullopt},
        {R"({"op":"remote.status"})", std::nullopt},
        {R"([{"id":7}])", std::nullopt},
        {"7", std::nullopt},
    };
    for (const auto& [text, id] : ids) {
        const auto parsed = parse_json_line(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(request_id_of(**parsed), id) << text;
    }
    // A value built in code may hold the number signed.
    EXPECT_EQ(request_id_of(Json{{"id", 7}}), 7u);
    // A negative number held signed must give no id; converted to unsigned it would turn into
    // 18446744073709551609.
    EXPECT_EQ(request_id_of(Json{{"id", -7}}), std::nullopt);

    // Just the boolean true is a wish. The number 1, the text "true" and an object with a member
    // of that name all count as no wish, and so does a missing member.
    const std::pair<const char*, bool> wishes[] = {
        {R"({"notifications":true})", true},   {R"({"notifications":false})", false},
        {R"({"notifications":1})", false},     {R"({"notifications":"true"})", false},
        {R"({"notifications":null})", false},  {"{}", false},
        {R"({"notifications":{"true":null}})", false},
    };
    for (const auto& [text, wish] : wishes)
        EXPECT_EQ(wants_notifications(**parse_json_line(text)), wish) << text;
}

}  // namespace
}  // namespace ct::helper
