/*
 * Checks the texts the relay client writes for the helper and how it reads the answers, using
 * strings alone. Requests are compared as exact text, member order included. An answer is read in
 * two steps: the first accepts or refuses the whole line and hands on the result as raw text, the
 * second decodes such a text into the record that belongs to the request. In these cases a refusal
 * gives helper_protocol_error, except when the helper itself answers with a well-formed error,
 * which gives helper_rejected_request.
 */
#include "ct-relay-client/records/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay_test_kit.hpp"

namespace ct::relay_client {
namespace {

using ct::records::RemoteOp;

// The text has no closing newline, so the expected strings end at the last brace.
std::string line_of(const WireRequest& request) { return write_wire_request(request); }

TEST(RelayWire, RequestLines) {
    EXPECT_EQ(line_of(identity_request()), R"({"op":"remote.relay.identity","params":{}})");
    EXPECT_EQ(line_of(config_presence_request()), R"({"op":"remote.relay.config_presence","params":{}})");
    EXPECT_EQ(line_of(wire_request(ct::records::RelayControlPollParams{kPollWaitMs})),
              R"({"op":"remote.relay.control.poll","params":{"max_wait_ms":30000}})");
    // Default-made parameters carry the same 30000 ms wait as the control poll, which gets it from
    // kPollWaitMs.
    EXPECT_EQ(line_of(wire_request(RelayOutboundPollParams{})),
              R"({"op":"remote.relay.outbound.poll","params":{"max_wait_ms":30000}})");
    // A missing error is written as null, not left out. The time is signed here and goes out
    // unchanged even below zero.
    EXPECT_EQ(line_of(wire_request(RelayStatusParams{true, std::nullopt, -5})),
              R"({"op":"remote.relay.status","params":{"connected":true,"last_error":null,"since":-5}})");
    EXPECT_EQ(line_of(wire_request(RelayStatusParams{false, "relay_http_503", 1700000000})),
              R"({"op":"remote.relay.status","params":{"connected":false,"last_error":"relay_http_503","since":1700000000}})");
    EXPECT_EQ(line_of(wire_request(SignIdentityParams{"cGF5"})),
              R"({"op":"remote.sign_identity","params":{"payload_b64":"cGF5"}})");
    EXPECT_EQ(line_of(wire_request(ct::records::RelayControlSignParams{"j1", "cGF5"})),
              R"({"op":"remote.relay.control.sign","params":{"id":"j1","payload_b64":"cGF5"}})");
    // A bare error value is wrapped on the wire as an object of kind "failure" with the error's
    // text as its value.
    const ct::records::RelayControlCompleteParams complete{
        "j1", ct::records::RelayControlResult{ct::records::RelayControlError::rate_limited}};
    EXPECT_EQ(line_of(wire_request(complete)),
              R"({"op":"remote.relay.control.complete","params":{"id":"j1","result":{"kind":"failure","value":"rate_limited"}}})");

    // Raw envelope texts keep their spaces and key order.
    const std::string spaced = R"({ "v" : 1,  "id":"m1" })";
    // The expected text is built around the same string, so parsing and rewriting the envelope
    // would fail here by losing its spaces.
    EXPECT_EQ(line_of(wire_request(RelayInboundParams{spaced})),
              R"({"op":"remote.relay.inbound","params":{"envelope":)" + spaced + "}}");
    // Several envelopes are joined by a comma alone, each with its own spacing, and the stage
    // follows the list.
    EXPECT_EQ(line_of(wire_request(RelayOutboundAckParams{{spaced, R"({"b":1, "a":2})"}, ct::records::OutboundStage::inspect})),
              R"({"op":"remote.relay.outbound.ack","params":{"envelopes":[)" + spaced +
                  R"(,{"b":1, "a":2}],"stage":"inspect"}})");
    // An empty list is still written as [], so the member is present in either case.
    EXPECT_EQ(line_of(wire_request(RelayOutboundAckParams{{}, ct::records::OutboundStage::accepted})),
              R"({"op":"remote.relay.outbound.ack","params":{"envelopes":[],"stage":"accepted"}})");
}

// The rules behind the table: ok must be a boolean that appears once. With true, a result other
// than null is needed and error must be absent or null. With false, error must be an object with
// one text code and one text message, and result must be absent or null. Unknown members such as
// id or extra are ignored, but nothing except white space may surround the object.
TEST(RelayWire, ReplyAcceptanceTable) {
    struct Case {
        const char* name;
        std::string line;
        std::string outcome;  // the result text, or the error's code text
    } cases[] = {
        {"ok with a result", "{\"ok\":true,\"result\":{ \"a\" : 1 }}\n", R"({ "a" : 1 })"},
        {"an extra id ignored", "{\"id\":\"x\",\"ok\":true,\"result\":[]}\n", "[]"},
        {"white space around", " \t{\"result\":5,\"ok\":true} \r\n", "5"},
        {"result null", "{\"ok\":true,\"result\":null}\n", "helper_protocol_error"},
        {"no result", "{\"ok\":true}\n", "helper_protocol_error"},
        {"result and error", R"({"ok":true,"result":{},"error":{"code":"c","message":"m"}})", "helper_protocol_error"},
        {"result and error null", R"({"ok":true,"result":{},"error":null})", "{}"},
        {"refused", R"({"ok":false,"error":{"code":"forbidden","message":"no","extra":1}})", "helper_rejected_request"},
        {"refused with result null", R"({"ok":false,"result":null,"error":{"code":"c","message":"m"}})",
         "helper_rejected_request"},
        {"refused with a result", R"({"ok":false,"result":{},"error":{"code":"c","message":"m"}})",
         "helper_protocol_error"},
        {"ok false alone", R"({"ok":false})", "helper_protocol_error"},
        {"error without message", R"({"ok":false,"error":{"code":"c"}})", "helper_protocol_error"},
        {"error code a number", R"({"ok":false,"error":{"code":1,"message":"m"}})", "helper_protocol_error"},
        {"error a string", R"({"ok":false,"error":"forbidden"})", "helper_protocol_error"},
        {"error code twice", R"({"ok":false,"error":{"code":"c","code":"d","message":"m"}})", "helper_protocol_error"},
        {"ok twice", R"({"ok":true,"ok":true,"result":{}})", "helper_protocol_error"},
        {"no ok", R"({"result":{}})", "helper_protocol_error"},
        {"ok a text", R"({"ok":"true","result":{}})", "helper_protocol_error"},
        {"text after the object", "{\"ok\":true,\"result\":{}} x\n", "helper_protocol_error"},
        {"an array", "[true]\n", "helper_protocol_error"},
        {"not JSON", "ok\n", "helper_protocol_error"},
        {"empty", "\n", "helper_protocol_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = read_wire_reply(c.line);
        // The result is compared as raw text, so { "a" : 1 } keeps its inner spaces. The
        // conversion to std::string gives both branches of the conditional one type.
        EXPECT_EQ(reply.ok() ? std::string(*reply) : code_text(reply.error()), c.outcome);
    }
}

using test::outcome;

// The decoders differ in how strict they are. Config presence and control poll refuse an unknown
// member, while the inbound, empty, acknowledgement, outbound poll, signing and ok results ignore
// it.
TEST(RelayWire, ResultRecords) {
    EXPECT_EQ(outcome(decode_inbound_result(R"({"ack":true,"x":1})")), "ok");
    // An ack of false is refused just like a missing or numeric one, so a caller that gets success
    // knows the helper took the envelope.
    EXPECT_EQ(outcome(decode_inbound_result(R"({"ack":false})")), "helper_protocol_error");
    EXPECT_EQ(outcome(decode_inbound_result(R"({})")), "helper_protocol_error");
    EXPECT_EQ(outcome(decode_inbound_result(R"({"ack":1})")), "helper_protocol_error");

    const auto presence = decode_config_presence_result(R"({"exists":true})");
    ASSERT_TRUE(presence.ok());
    EXPECT_TRUE(presence->exists);
    // The unknown member is refused although its value is null.
    EXPECT_EQ(outcome(decode_config_presence_result(R"({"exists":true,"x":null})")), "helper_protocol_error");
    // A repeated member is an error; the last value does not win.
    EXPECT_EQ(outcome(decode_config_presence_result(R"({"exists":false,"exists":true})")), "helper_protocol_error");

    // A missing request and a null request both mean that there is no job, which is a success with
    // an empty optional.
    EXPECT_FALSE(decode_control_poll_result(R"({})")->request.has_value());
    EXPECT_FALSE(decode_control_poll_result(R"({"request":null})")->request.has_value());
    EXPECT_EQ(outcome(decode_control_poll_result(R"({"request":null,"more":1})")), "helper_protocol_error");
    // The params stand before op, so the kind of command has to be found before they are decoded.
    // The member x is not one of the command's own and appears twice: it is kept, with its last
    // value 2. A repeated device_id, in the next job below, is refused.
    const auto job = decode_control_poll_result(
        R"({"request":{"id":"j1","relay_url":"https://r/","command":{"params":{"device_id":"d1","x":1,"x":2},"op":"challenge"}}})");
    ASSERT_TRUE(job.ok());
    ASSERT_TRUE(job->request.has_value());
    EXPECT_EQ(job->request->id, "j1");
    // std::get throws if the params hold another kind of command, so this also checks that
    // "challenge" chose the right type.
    EXPECT_EQ(ct::base::json::to_std(ct::records::to_json(std::get<ct::records::ChallengeRequest>(job->request->command.params))),
              R"({"device_id":"d1","x":2})");
    // A job that cannot be read makes the whole reply unreadable.
    EXPECT_EQ(outcome(decode_control_poll_result(
                  R"({"request":{"id":"j1","relay_url":"u","command":{"op":"challenge","params":{"device_id":"a","device_id":"b"}}}})")),
              "helper_protocol_error");
    EXPECT_EQ(outcome(decode_control_poll_result(R"({"request":{"id":"j1","relay_url":"u","command":{"op":"pending","params":{}}}})")),
              "helper_protocol_error");

    // One JSON object passes whatever its members are; the name speaks of what the caller needs,
    // not of the text.
    for (const char* object : {"{}", R"({"anything":[1]})"})
        EXPECT_EQ(outcome(decode_empty_result(object)), "ok") << object;
    // The last text holds two objects in a row, so reading must not stop after the first.
    for (const char* other : {"[]", R"("x")", "null", "{} {}"})
        EXPECT_EQ(outcome(decode_empty_result(other)), "helper_protocol_error") << other;

    EXPECT_EQ(decode_outbound_ack_result(R"({"retired_count":3,"x":1})")->retired_count, 3u);
    // The count is unsigned and whole: -1 is not wrapped and 1.5 is not rounded, both are refused.
    EXPECT_EQ(outcome(decode_outbound_ack_result(R"({"retired_count":-1})")), "helper_protocol_error");
    EXPECT_EQ(outcome(decode_outbound_ack_result(R"({"retired_count":1.5})")), "helper_protocol_error");
    EXPECT_EQ(outcome(decode_outbound_ack_result(R"({"retired_count":1,"retired_count":2})")), "helper_protocol_error");

    const auto polled = decode_outbound_poll_result(R"({"envelopes":[ { "id" : "m1" } , {"b":1}],"x":null})");
    ASSERT_TRUE(polled.ok());
    // Each envelope keeps the spaces inside its braces; those around the elements and the comma
    // are dropped.
    EXPECT_EQ(polled->envelopes, (std::vector<std::string>{R"({ "id" : "m1" })", R"({"b":1})"}));
    // An empty list is a normal answer, unlike a missing one, which is refused below.
    EXPECT_TRUE(decode_outbound_poll_result(R"({"envelopes":[]})")->envelopes.empty());
    EXPECT_EQ(outcome(decode_outbound_poll_result(R"({})")), "helper_protocol_error");
    EXPECT_EQ(outcome(decode_outbound_poll_result(R"({"envelopes":{}})")), "helper_protocol_error");

    EXPECT_EQ(decode_sign_identity_result(R"({"sig_b64":"c2ln","x":1})")->sig_b64, "c2ln");
    EXPECT_EQ(outcome(decode_sign_identity_result(R"({"sig":"c2ln"})")), "helper_protocol_error");

    const auto identity = decode_identity_result(R"({"dk_pub":{"kty":"EC"},"device_id":"d1","account_id":"acc"})");
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(identity->device_id, "d1");
    EXPECT_EQ(identity->account_id, "acc");
    EXPECT_TRUE(identity->dk_pub.is_object());
    // The key must be present, but null is accepted as its value; leaving the member out is
    // refused.
    EXPECT_EQ(outcome(decode_identity_result(R"({"dk_pub":null,"device_id":"d1","account_id":"acc"})")), "ok");
    EXPECT_EQ(outcome(decode_identity_result(R"({"device_id":"d1","account_id":"acc"})")), "helper_protocol_error");

    // The decoder asks for the member ok but does not judge it: false passes as well, so success
    // here does not mean that the helper said true.
    EXPECT_EQ(outcome(decode_ok_result(R"({"ok":false,"x":1})")), "ok");
    EXPECT_EQ(outcome(decode_ok_result(R"({})")), "helper_protocol_error");
}

}  // namespace
}  // namespace ct::relay_client
