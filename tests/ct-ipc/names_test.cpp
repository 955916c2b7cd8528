/*
 * Pins the operation names and the agent-hello exchange that peers rely on, by feeding fixed names
 * and JSON lines to the lookup, the recogniser and the reply builder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-ipc/agent_hello.hpp"
#include "ct-ipc/local_ops.hpp"

namespace ct::ipc {
namespace {

using ct::base::json::to_std;
using ct::base::json::write_compact;

// The index is part of what is checked, so inserting or reordering an operation fails here even if
// each name still resolves. Names must match exactly: "listtypes" and "get " with a trailing space
// find nothing, and neither do "remote.get" and "auth".
TEST(LocalOps, ExactCaseSensitiveNames) {
    struct Case {
        std::string_view name;
        std::optional<std::size_t> index;
    };
    const Case cases[] = {
        {"listTypes", 0},      {"createType", 1},  {"deleteType", 2},     {"list", 3},
        {"exists", 4},         {"info", 5},        {"get", 6},            {"set", 7},
        {"delete", 8},         {"setupProtocol", 9}, {"oauthExchange", 10}, {"oauthDeviceStart", 11},
        {"oauthDevicePoll", 12}, {"accessToken", 13}, {"totp", 14},       {"aws", 15},
        {"auditQuery", 16},    {"httpConfigure", 17}, {"httpRequest", 18}, {"httpTest", 19},
        {"grant", 20},         {"settings", 21},   {"sessionInfo", 22},   {"gatewayOpen", 23},
        {"listtypes", std::nullopt}, {"GatewayOpen", std::nullopt}, {"get ", std::nullopt},
        {"", std::nullopt},    {"remote.get", std::nullopt}, {"auth", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_op_from_name(c.name), c.index) << c.name;
}

// The protocol must be the JSON integer 1, so 1.0 and "1" are refused although they look equal.
// Extra members and member order do not matter, but an array or a bare string is no hello.
TEST(AgentHello, NeedsTheIntegerOne) {
    struct Case {
        std::string_view line;
        bool hello;
    };
    const Case cases[] = {
        {R"({"op":"agent-hello","protocol":1})", true},
        {R"({"protocol":1,"op":"agent-hello","extra":[]})", true},
        {R"({"op":"agent-hello","protocol":2})", false},
        {R"({"op":"agent-hello","protocol":"1"})", false},
        {R"({"op":"agent-hello","protocol":1.0})", false},
        {R"({"op":"agent-hello","protocol":-1})", false},
        {R"({"op":"agent-hello"})", false},
        {R"({"op":"agent_hello","protocol":1})", false},
        {R"({"op":null,"protocol":1})", false},
        {R"(["agent-hello",1])", false},
        {R"("agent-hello")", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_agent_hello(Json::parse(c.line)), c.hello) << c.line;
}

// A missing reason is left out altogether rather than written as null.
TEST(AgentHello, ReplyLeavesOutAMissingReason) {
    EXPECT_EQ(to_std(write_compact(agent_hello_reply(true, std::nullopt))), R"({"ok":true})");
    EXPECT_EQ(to_std(write_compact(agent_hello_reply(false, "untrusted_agent"))),
              R"({"ok":false,"reason":"untrusted_agent"})");
}

}  // namespace
}  // namespace ct::ipc
