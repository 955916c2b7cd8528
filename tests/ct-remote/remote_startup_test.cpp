// Remote start-up's checks: the relay client's configuration on disk, and the signed 64-bit
// reader of the pairing requests.
#include "ct-remote/startup.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ct-base/json_strict.hpp"
#include "ct-vault/temp_dir.hpp"

namespace ct::remote {
namespace {

using ct::base::json::Json;

// The answer as one text: the result's JSON or the error's code.
std::string presence_answer(const RemoteAnswer& answer) {
    if (!answer.ok)
        return answer.code + (answer.message == answer.code ? "" : " (message " + answer.message + ")");
    return ct::base::json::to_std(ct::base::json::write_compact(answer.result));
}

TEST(RelayConfigPresence, AnythingAtThePathCountsAndOnlyAMissingOneIsAbsent) {
    ct::vault::testing::TempDir dir;
    const auto file = dir.write("relay-client.toml", "relay_url = \"https://relay.example\"\n");
    std::filesystem::create_directory(dir / "folder.toml");
    std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
    std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");
    const Json empty = Json::object();
    struct Case {
        const char* label;
        std::filesystem::path path;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"a file", file, R"({"exists":true})"},
        {"a folder", dir / "folder.toml", R"({"exists":true})"},
        {"nothing there", dir / "missing.toml", R"({"exists":false})"},
        {"missing folder on the way", dir / "missing" / "relay-client.toml", R"({"exists":false})"},
        {"a file on the way", file / "relay-client.toml", R"({"exists":false})"},
        {"a link loop", dir / "loop-a", "relay_config_unavailable"},
        {"a name too long", dir / std::string(300, 'n'), "relay_config_unavailable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(presence_answer(check_relay_config_presence(false, empty, c.path)), c.answer) << c.label;
}

TEST(RelayConfigPresence, OnlyAnEmptyObjectFromAnAllowedCallerIsAnswered) {
    ct::vault::testing::TempDir dir;
    const auto file = dir.write("relay-client.toml", "");
    Json one_member = Json::object();
    one_member["x"] = 1;
    struct Case {
        const char* label;
        bool refused;
        Json params;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"empty object", false, Json::object(), R"({"exists":true})"},
        {"a member", false, one_member, "invalid_params"},
        {"an array", false, Json::array(), "invalid_params"},
        {"null", false, Json(nullptr), "invalid_params"},
        {"a text", false, Json("{}"), "invalid_params"},
        {"refused, empty object", true, Json::object(), "forbidden"},
        {"refused, bad params", true, Json::array(), "forbidden"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(presence_answer(check_relay_config_presence(c.refused, c.params, file)), c.answer) << c.label;
}

TEST(RemoteStartup, ASigned64BitIntegerIsReadOnlyFromAnIntegerInRange) {
    auto parsed = [](const char* text) { return ct::base::json::parse(text).value().root(); };
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    const std::vector<Case> cases = {
        {"0", 0},
        {"42", 42},
        {"-1", -1},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"7\"", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_signed_integer(parsed(c.text)), c.value) << c.text;
}

}  // namespace
}  // namespace ct::remote
