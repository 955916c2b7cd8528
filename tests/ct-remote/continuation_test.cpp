/*
 * Checks two pure functions: the one that decides whether a frontend's continuation is accepted,
 * and the one that hashes a request. A continuation passes only if the tool, its operation and
 * each option fit together. The digest must be equal for requests that mean the same and differ
 * once the operation or an argument does.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ct-remote/approvals/continuation.hpp"

namespace {

using ct::base::json::Json;
using ct::remote::FrontendContinuation;

// The options are given as JSON text; the default "null" stands for a continuation without
// options, which is accepted like an empty object.
bool continues(std::string tool, std::string op, const char* options_text = "null") {
    return ct::remote::continuation_for_tool(FrontendContinuation{tool, op, Json::parse(options_text)});
}

TEST(Continuation, OnlyListedToolsWithTheirOptionsAndWellFormedValues) {
    EXPECT_TRUE(continues("credential_get", "get"));
    EXPECT_TRUE(continues("credential_get", "get", "{}"));
    EXPECT_FALSE(continues("credential_get", "aws"));
    EXPECT_FALSE(continues("credential_get", "get", R"({"field":"x"})"));
    EXPECT_TRUE(continues("credential_export_file", "get", R"({"field":"password"})"));
    EXPECT_FALSE(continues("credential_unknown", "get"));

    EXPECT_TRUE(continues("credential_graph_mail_test", "accessToken", R"({"top":20,"folder":"Inbox"})"));
    EXPECT_TRUE(continues("credential_graph_mail_test", "accessToken", R"({"top":1})"));
    // For top, 1 and 20 pass while 0 and 21 fail, and 20.0 fails for not being an integer. A port
    // is an option of another tool. Control characters are refused in all three ranges: newline,
    // 0x7f and 0x85.
    for (const char* refused : {R"({"top":21})", R"({"top":0})", R"({"top":"20"})", R"({"top":20.0})",
                                R"({"top":-1})", R"({"port":993})", R"({"folder":"In\nbox"})",
                                R"({"folder":"a\u007f"})", R"({"folder":"a\u0085"})", R"({"folder":5})"})
        EXPECT_FALSE(continues("credential_graph_mail_test", "accessToken", refused)) << refused;
    EXPECT_TRUE(continues("credential_graph_mail_test", "accessToken", R"({"folder":"Posteingang \u00a0\u4e2d"})"));
    // The folder's length limit is inclusive: 300 characters pass, 301 do not.
    EXPECT_TRUE(continues("credential_graph_mail_test", "accessToken",
                        ("{\"folder\":\"" + std::string(300, 'a') + "\"}").c_str()));
    EXPECT_FALSE(continues("credential_graph_mail_test", "accessToken",
                         ("{\"folder\":\"" + std::string(301, 'a') + "\"}").c_str()));

    EXPECT_TRUE(continues("credential_imap_test", "accessToken", R"({"port":65535,"host":"imap.example.com"})"));
    EXPECT_FALSE(continues("credential_imap_test", "accessToken", R"({"port":0})"));
    EXPECT_FALSE(continues("credential_imap_test", "accessToken", R"({"port":65536})"));
    EXPECT_FALSE(continues("credential_access_token", "accessToken", "[]"));
}

TEST(RequestDigest, IgnoresThePurposeAndMemberOrder) {
    const auto a = ct::remote::request_digest(
        "get", Json::parse(R"({"type":"github","name":"main","purpose":"deploy","opts":{"b":1,"a":[2,1]}})"));
    const auto b =
        ct::remote::request_digest("get", Json::parse(R"({"opts":{"a":[2,1],"b":1},"name":"main","type":"github"})"));
    // The two requests differ in member order, also inside opts, and in purpose. Array order does
    // count: [1,2] below gives another digest than [2,1].
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, ct::remote::request_digest("get", Json::parse(R"({"opts":{"a":[1,2],"b":1},"name":"main","type":"github"})")));
    EXPECT_NE(a, ct::remote::request_digest("aws", Json::parse(R"({"opts":{"a":[2,1],"b":1},"name":"main","type":"github"})")));
    // The text hashed is the compact sorted form.
    EXPECT_EQ(ct::remote::request_digest("get", Json::object()),
              "31ecdb83d7d31ede3778fa2fe2e3c565bfcfbc3db342edd4039be05fe4311909");
}

}  // namespace
