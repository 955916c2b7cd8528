// The records of the remote session protocol: operation names, the relay job params, the
// outbound stage, replies and the audit page.
#include <gtest/gtest.h>

#include <string>

#include "ct-records/pipe.hpp"
#include "ct-records/relay.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::error_of;
using test::text_of;
using test::tree;

template <class T>
Result<bool> pipe_reads(const std::string& text) {
    CT_TRY(from_json<T>(text));
    return true;
}

TEST(RemotePipeRecords, NamesAndStages) {
    const std::string_view names[] = {
        "remote.relay.inbound", "remote.relay.outbound.poll", "remote.relay.status", "remote.sign_identity",
        "remote.presence.update", "remote.pending.list", "remote.pending.for_agent", "remote.pending.stop_block",
        "remote.wait", "remote.decide", "remote.grant.issue", "remote.grant.list", "remote.grant.revoke",
        "remote.directive.issue", "remote.pair.start", "remote.pair.complete", "remote.pair.confirm",
        "remote.account.recover", "remote.devices.list", "remote.devices.revoke", "remote.devices.rename",
        "remote.status", "remote.audit.list", "remote.relay.identity", "remote.relay.config_presence",
        "remote.relay.outbound.ack", "remote.relay.control.poll", "remote.relay.control.complete",
        "remote.relay.control.sign", "remote.client_timeout_observed",
    };
    ASSERT_EQ(std::size(names), std::size(EnumTexts<RemoteOp>::texts));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        std::string quoted = "\"";
        quoted.append(names[i]).append("\"");
        const auto op = from_json<RemoteOp>(quoted);
        ASSERT_TRUE(op.ok()) << names[i];
        EXPECT_EQ(static_cast<std::size_t>(*op), i);
        EXPECT_EQ(text_of(to_json(*op)), quoted);
    }
    EXPECT_EQ(from_json<RemoteOp>(R"({"remote.pair.start":null})").value(), RemoteOp::pair_start);
    const struct {
        const char* name;
        Result<bool> (*read)(const std::string&);
        const char* input;
    } refused[] = {
        {"a capital letter", &pipe_reads<RemoteOp>, R"("Remote.pair.start")"},
        {"a trailing blank", &pipe_reads<RemoteOp>, R"("remote.pair.start ")"},
        {"a unit map holding a number", &pipe_reads<RemoteOp>, R"({"remote.pair.start":1})"},
        {"a map of two names", &pipe_reads<RemoteOp>, R"({"remote.pair.start":null,"remote.wait":null})"},
        {"an empty map", &pipe_reads<RemoteOp>, R"({})"},
        {"a number", &pipe_reads<RemoteOp>, "14"},
        {"stage with a capital", &pipe_reads<OutboundStage>, R"("Spooled")"},
        {"a fourth stage", &pipe_reads<OutboundStage>, R"("done")"},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(c.read(c.input).ok()) << c.name;
    for (const char* stage : {"spooled", "accepted", "inspect"})
        EXPECT_TRUE(from_json<OutboundStage>("\"" + std::string(stage) + "\"").ok()) << stage;
}

TEST(RemotePipeRecords, RelayJobParams) {
    const struct {
        const char* name;
        Result<bool> (*read)(const std::string&);
        std::string input;
        bool pipe_reads;
    } cases[] = {
        {"poll object", &pipe_reads<RelayControlPollParams>, R"({"max_wait_ms":0})", true},
        {"poll array", &pipe_reads<RelayControlPollParams>, "[0]", true},
        {"poll beyond the queue's limit", &pipe_reads<RelayControlPollParams>, R"({"max_wait_ms":30001})", true},
        {"poll u64 max", &pipe_reads<RelayControlPollParams>, R"({"max_wait_ms":18446744073709551615})", true},
        {"poll negative", &pipe_reads<RelayControlPollParams>, R"({"max_wait_ms":-1})", false},
        {"poll fraction", &pipe_reads<RelayControlPollParams>, R"({"max_wait_ms":1.5})", false},
        {"poll exponent", &pipe_reads<RelayControlPollParams>, R"({"max_wait_ms":1e3})", false},
        {"poll text", &pipe_reads<RelayControlPollParams>, R"({"max_wait_ms":"5"})", false},
        {"poll empty array", &pipe_reads<RelayControlPollParams>, "[]", false},
        {"poll two elements", &pipe_reads<RelayControlPollParams>, "[1,2]", false},
        {"poll no member", &pipe_reads<RelayControlPollParams>, "{}", false},
        {"poll another member", &pipe_reads<RelayControlPollParams>, R"({"max_wait_ms":1,"x":null})", false},
        {"poll params a text", &pipe_reads<RelayControlPollParams>, R"("5")", false},
        {"complete", &pipe_reads<RelayControlCompleteParams>, R"({"id":"j1","result":{"kind":"ok","value":{"ok":true}}})",
         true},
        {"complete array", &pipe_reads<RelayControlCompleteParams>, R"(["j1",["ok",{"ok":true}]])", true},
        {"complete without result", &pipe_reads<RelayControlCompleteParams>, R"({"id":"j1"})", false},
        {"complete with result a text", &pipe_reads<RelayControlCompleteParams>, R"({"id":"j1","result":"ok"})", false},
        {"sign", &pipe_reads<RelayControlSignParams>, R"({"id":"j1","payload_b64":""})", true},
        {"sign array", &pipe_reads<RelayControlSignParams>, R"(["j1","AAEC"])", true},
        {"sign array of three", &pipe_reads<RelayControlSignParams>, R"(["j1","AAEC",null])", false},
        {"sign another member", &pipe_reads<RelayControlSignParams>, R"({"id":"j1","payload_b64":"","alg":"ES256"})",
         false},
        {"sign without payload", &pipe_reads<RelayControlSignParams>, R"({"id":"j1"})", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.read(c.input).ok(), c.pipe_reads) << c.name;
    EXPECT_EQ(from_json<RelayControlPollParams>("[7]").value(), from_json<RelayControlPollParams>(R"({"max_wait_ms":7})").value());
    EXPECT_EQ(error_of(from_json<RelayControlPollParams>(R"({"max_wait_ms":1,"x":null})")),
              "unknown field `x`, expected `max_wait_ms`");
    EXPECT_EQ(error_of(from_json<RelayControlSignParams>(R"({"id":"j1","payload_b64":"","alg":"ES256"})")),
              "unknown field `alg`, expected `id` or `payload_b64`");
}

TEST(RemotePipeRecords, RepliesAndAuditPage) {
    const auto line = [](const RemoteReply& reply) {
        Json value = to_value(reply);
        value["id"] = 7;
        return text_of(value);
    };
    EXPECT_EQ(line(RemoteReply::failure("invalid_json", "m")),
              R"({"error":{"code":"invalid_json","message":"m"},"id":7,"ok":false})");
    EXPECT_EQ(line(RemoteReply::success(tree(R"({"b":1,"a":[]})"))), R"({"id":7,"ok":true,"result":{"a":[],"b":1}})");
    EXPECT_EQ(text_of(to_value(RemoteReply::success(Json::object()))), R"({"ok":true,"result":{}})");

    RemoteReply extended = RemoteReply::failure("busy", "busy");
    std::get<RemoteReplyError>(extended.outcome).extra_fields["retry_after_ms"] = 250;
    extended.extra_fields["a"] = "first";
    extended.extra_fields["z"] = nullptr;
    EXPECT_EQ(text_of(to_value(extended)),
              R"({"a":"first","error":{"code":"busy","message":"busy","retry_after_ms":250},"ok":false,"z":null})");

    AuditPage page;
    page.account_id = "acc";
    page.device_id = "d1";
    page.entries = {tree(R"({"seq":1})"), tree(R"({"seq":2})")};
    page.through = 2;
    page.head = tree(R"({"seq":2,"hash":"ab"})");
    page.checkpoint = "cp";
    EXPECT_EQ(text_of(to_value(page)),
              R"({"account_id":"acc","checkpoint":"cp","device_id":"d1","entries":[{"seq":1},{"seq":2}],)"
              R"("head":{"hash":"ab","seq":2},"history_complete":false,"next_cursor":null,"through":2})");
    page.next_cursor = 3;
    EXPECT_EQ(to_value(page)["next_cursor"], Json(3));
}

}  // namespace
}  // namespace ct::records
