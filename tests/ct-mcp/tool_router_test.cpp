// The catalogue as tools/list shows it.
#include "ct-mcp/router.hpp"

#include <gtest/gtest.h>

#include "ct-i18n/language.hpp"
#include "ct-mcp/server.hpp"
#include "mcp_pair.hpp"

namespace ct::test {
namespace {

using namespace std::chrono_literals;

// The texts compared below are English, so the language is set before the router is built and
// asked. The server gets an initialize request first, then tools/list, as the protocol orders
// them.
TEST(ToolRouter, TheListIsSortedWithSchemasAndHints) {
    ct::i18n::set_language("en");
    auto session = ct::mcp::create_session(0ms, ct::mcp::RuntimeBudgets{});
    auto handler = ct::mcp::build_tool_router(*session);
    ASSERT_TRUE(handler);
    McpPair pair(std::make_shared<ct::mcp::McpServer>(*handler));
    pair.request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    const Json answer = pair.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"];
    // The result must hold the tools member and nothing else, so a cursor to a further page would
    // fail here: the whole catalogue comes in one answer.
    ASSERT_EQ(answer.size(), 1u) << ct::base::json::to_std(ct::base::json::write_compact(answer));
    std::vector<std::string> names;
    std::map<std::string, Json> tools;
    for (const Json& tool : answer["tools"]) {
        const std::string name = ct::base::json::to_std(tool["name"].get<ct::base::json::String>());
        // The names are kept in the order of the answer. The map beside them sorts its keys by
        // itself, so it serves for lookup and could not show an unsorted list.
        names.push_back(name);
        tools[name] = tool;
    }
    // Comparing whole vectors checks order, gaps and duplicates at once. A new tool must be
    // entered at its sorted place; a name that is the start of another goes first, as
    // credential_delete before credential_delete_type.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "credential_access_token", "credential_audit_log", "credential_aws_credentials",
                         "credential_configure_http", "credential_create_type", "credential_delete",
                         "credential_delete_type", "credential_export_file", "credential_gateway", "credential_get",
                         "credential_graph_mail_test", "credential_http_request", "credential_imap_test",
                         "credential_list", "credential_list_types", "credential_lock",
                         "credential_oauth_login", "credential_set", "credential_settings", "credential_setup_aws",
                         "credential_setup_github_app", "credential_setup_google_service_account",
                         "credential_setup_jwt", "credential_setup_totp", "credential_status", "credential_templates",
                         "credential_test", "credential_totp_code", "credential_unlock",
                         "credential_wait_approval"}));
    // The hints are compared as one object, so an extra hint fails just as a missing or changed
    // one does.
    EXPECT_EQ(tools["credential_delete"]["annotations"],
              json(R"({"destructiveHint":true,"idempotentHint":true,"readOnlyHint":false})"));
    EXPECT_EQ(tools["credential_delete"]["description"], "Delete a credential (the user is asked to confirm)");
    // A tool without hints has no annotations member at all, not an empty object. The member count
    // in the loop at the end relies on that.
    EXPECT_FALSE(tools["credential_unlock"].contains("annotations"));
    EXPECT_EQ(tools["credential_list"]["annotations"], json(R"({"readOnlyHint":true})"));
    EXPECT_EQ(tools["credential_status"]["annotations"], json(R"({"readOnlyHint":true})"));
    // A tool without arguments still lists an object schema, with empty properties and no $schema
    // member, unlike credential_lock below, which takes one argument.
    EXPECT_EQ(tools["credential_status"]["inputSchema"], json(R"({"properties":{},"type":"object"})"));
    EXPECT_EQ(tools["credential_lock"]["inputSchema"],
              json(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"forget":{"description":"Also clear the remembered authorization","type":["boolean","null"]}},"type":"object"})"));
    // JSON arrays compare in order, so this fixes the sequence of the required arguments as well
    // as the set.
    EXPECT_EQ(tools["credential_get"]["inputSchema"]["required"], json(R"(["type","name","purpose"])"));
    // The approval bits: the retry argument of the retry tools and the wait tool's bounds.
    EXPECT_EQ(tools["credential_get"]["inputSchema"]["properties"]["approval_id"]["type"], "string");
    EXPECT_FALSE(tools["credential_list"]["inputSchema"]["properties"].contains("approval_id"));
    EXPECT_EQ(tools["credential_wait_approval"]["inputSchema"]["properties"]["max_wait_s"],
              json(R"({"maximum":600,"minimum":5,"type":"integer"})"));
    EXPECT_EQ(tools["credential_wait_approval"]["inputSchema"]["required"], json(R"(["approval_id"])"));
    // Name, description and inputSchema make three members, and annotations makes the fourth. Any
    // other member added to a tool fails here under that tool's name.
    for (const auto& [name, tool] : tools) {
        EXPECT_EQ(tool.size(), tool.contains("annotations") ? 4u : 3u) << name;
        EXPECT_EQ(tool["inputSchema"]["type"], "object") << name;
    }
}

// tools/list in one language: the nine tools by name.
std::map<std::string, Json> listed_protocol_tools(const char* language) {
    // The language is set before the router is built and put back after tools/list has answered,
    // so the texts are in the asked language whichever of the two steps picks them.
    ct::i18n::set_language(language);
    auto session = ct::mcp::create_session(0ms, ct::mcp::RuntimeBudgets{});
    auto handler = ct::mcp::build_tool_router(*session);
    // An ASSERT macro returns without a value and so cannot be used in a function that returns a
    // map; hence EXPECT here.
    EXPECT_TRUE(handler.ok());
    McpPair pair(std::make_shared<ct::mcp::McpServer>(*handler));
    pair.request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    const Json answer = pair.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"];
    // The language outlives this function, so it goes back to English for whatever runs next.
    ct::i18n::set_language("en");
    std::map<std::string, Json> tools;
    for (const Json& tool : answer["tools"]) {
        const std::string name = ct::base::json::to_std(tool["name"].get<ct::base::json::String>());
        // The prefix takes five tools (aws, github_app, google_service_account, jwt, totp) and the
        // four names add the rest, which gives the nine counted in the test. credential_settings
        // and credential_set do not match the prefix.
        if (name.starts_with("credential_setup_") || name == "credential_oauth_login" || name == "credential_totp_code" ||
            name == "credential_access_token" || name == "credential_aws_credentials")
            tools[name] = tool;
    }
    return tools;
}

TEST(ProtocolTools, ListedWithTheirDescriptionsAndNoHints) {
    const auto english = listed_protocol_tools("en");
    const auto chinese = listed_protocol_tools("zh");
    // These counts stop the test early, before the at() lookups below, which throw on a name that
    // is not there.
    ASSERT_EQ(english.size(), 9u);
    ASSERT_EQ(chinese.size(), 9u);
    EXPECT_EQ(english.at("credential_totp_code")["description"],
              "Get the current TOTP code (plus remaining seconds of validity; includes the next code when it is about to expire)");
    EXPECT_EQ(chinese.at("credential_totp_code")["description"], "获取 TOTP 当前验证码（以及剩余有效秒数；即将过期时附带下一个验证码）");
    EXPECT_EQ(chinese.at("credential_setup_google_service_account")["description"],
              "导入 Google 服务账号 JSON 密钥文件（内容不会进入 AI 上下文）。之后用 credential_access_token 获取 access token。");
    EXPECT_EQ(english.at("credential_aws_credentials")["description"],
              "Get temporary AWS credentials (AccessKeyId / SecretAccessKey / SessionToken) via STS, with caching. To use them, set the environment variables AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION.");
    for (const auto& [name, tool] : english) {
        EXPECT_EQ(tool.size(), 3u) << name;  // name, description, inputSchema
        // These three take approval_id for a retry after an approval. The comparison with the flag
        // works both ways, so the login and setup tools must not offer it.
        const bool retry = name == "credential_totp_code" || name == "credential_access_token" ||
                           name == "credential_aws_credentials";
        EXPECT_EQ(tool["inputSchema"]["properties"].contains("approval_id"), retry) << name;
        // A text left in English in the Chinese list would be equal here and fail.
        EXPECT_NE(english.at(name)["description"], chinese.at(name)["description"]) << name;
    }
}

}  // namespace
}  // namespace ct::test
