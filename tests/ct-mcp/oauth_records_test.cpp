// The helper answers the OAuth login reads: a stored client configuration, the `info` answer
// around it and the start of a device-code login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-mcp/tools/protocols/replies.hpp"
#include "tool_bench.hpp"

namespace ct::mcp {
namespace {

using ct::test::parsed;

constexpr const char* kView =
    R"({"provider":"google","flow":"authorization_code","client_id":"c","token_url":"https://t/","authorization_url":null,)"
    R"("device_authorization_url":"https://d/","scopes":["a","b"],"extra_auth_params":{"p":"v"},)"
    R"("token_auth_method":"none","redirect_uri":"http://localhost:1/cb","other":1})";

TEST(OAuthRecords, ConfigViewReadsObjectsArraysAndDefaults) {
    const auto view = read_oauth_config_view(parsed(kView));
    ASSERT_TRUE(view.ok()) << view.error().message;
    EXPECT_EQ(view->provider, "google");
    EXPECT_EQ(view->client_id, "c");
    EXPECT_FALSE(view->authorization_url);
    EXPECT_EQ(view->device_authorization_url, "https://d/");
    EXPECT_EQ(view->scopes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(view->extra_auth_params.at("p"), "v");
    EXPECT_EQ(view->redirect_uri, "http://localhost:1/cb");

    const auto bare = read_oauth_config_view(
        parsed(R"({"provider":"","flow":"f","client_id":"c","token_url":"u","token_auth_method":"m"})"));
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(bare->scopes.empty());
    EXPECT_TRUE(bare->extra_auth_params.empty());
    EXPECT_FALSE(bare->redirect_uri);

    const auto array = read_oauth_config_view(parsed(R"(["p","f","c","u",null,null,[],{},"m",null])"));
    ASSERT_TRUE(array.ok());
    EXPECT_EQ(array->token_auth_method, "m");

    struct Case {
        std::string value;
        std::string error;
    };
    const std::vector<Case> failures = {
        {R"({"provider":"p","flow":"f","client_id":"c","token_url":"u"})",
         "missing field `token_auth_method` in struct OAuthConfigView"},
        {R"({"token_auth_method":"m","token_url":"u"})", "missing field `provider` in struct OAuthConfigView"},
        {R"({"provider":"p","flow":"f","client_id":"c","token_url":"u","token_auth_method":"m","scopes":null})",
         "invalid type for field `scopes` in struct OAuthConfigView: expected a sequence of strings"},
        {R"({"provider":"p","flow":"f","client_id":"c","token_url":"u","token_auth_method":"m","extra_auth_params":{"a":1}})",
         "invalid type for field `extra_auth_params` in struct OAuthConfigView: expected a map of strings"},
        {R"({"provider":5})", "invalid type for field `provider` in struct OAuthConfigView: expected a string"},
        {R"(["p","f","c","u",null,null,[],{},"m"])",
         "invalid length 9, expected struct OAuthConfigView with 10 elements"},
    };
    for (const Case& c : failures) {
        const auto read = read_oauth_config_view(parsed(c.value));
        ASSERT_FALSE(read.ok()) << c.value;
        EXPECT_EQ(read.error().message, c.error) << c.value;
    }
}

TEST(OAuthRecords, InfoWrapReadsOnlyTheConfig) {
    const auto info = read_info_wrap(parsed(std::string(R"({"type":"t","name":"n","config":)") + kView + "}"));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->config.flow, "authorization_code");
    EXPECT_EQ(read_info_wrap(parsed(R"({"type":"t"})")).error().message, "missing field `config` in struct InfoWrap");
    EXPECT_EQ(read_info_wrap(parsed(R"([1,2])")).error().message,
              "invalid length 2, expected struct InfoWrap with 1 element");
    EXPECT_TRUE(read_info_wrap(parsed(std::string("[") + kView + "]")).ok());
}

TEST(OAuthRecords, DeviceStartTakesSignedWholeSeconds) {
    const auto start = read_device_start(parsed(
        R"({"device_code":"d","user_code":"u","verification_uri":"https://v","verification_uri_complete":null,)"
        R"("interval":-5,"expires_in":9223372036854775807})"));
    ASSERT_TRUE(start.ok()) << start.error().message;
    EXPECT_EQ(start->interval, -5);
    EXPECT_EQ(start->expires_in, INT64_MAX);
    EXPECT_FALSE(start->verification_uri_complete);
    EXPECT_EQ(start->verification_uri, "https://v");
    EXPECT_TRUE(read_device_start(parsed(R"(["d","u",null,"https://c",5,600])")).ok());
    for (const char* bad : {R"(["d","u",null,null,5.5,600])", R"(["d","u",null,null,5.0,600])",
                            R"(["d","u",null,null,5,9223372036854775808])", R"(["d","u",null,null,5e0,600])",
                            R"({"device_code":"d","user_code":"u","interval":5})", R"(["d","u",null,null,5])"})
        EXPECT_FALSE(read_device_start(parsed(bad)).ok()) << bad;
}

}  // namespace
}  // namespace ct::mcp
