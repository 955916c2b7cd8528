// The id a session reads from a line it answers without a Request: a busy or a refused remote line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-helper/local_session.hpp"

namespace ct::helper {
namespace {

TEST(RequestIdOf, OnlyANonNegativeIntegerMemberOfAnObject) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {R"({"id":7})", 7},
        {R"({"id":0})", 0},
        {R"({"id":18446744073709551615})", UINT64_MAX},
        {R"({"id":-1})", std::nullopt},
        {R"({"id":1.5})", std::nullopt},
        {R"({"id":"7"})", std::nullopt},
        {R"({"id":null})", std::nullopt},
        {R"({"op":"remote.status"})", std::nullopt},
        {R"([{"id":7}])", std::nullopt},
        {"7", std::nullopt},
    };
    for (const auto& [text, id] : cases) {
        auto parsed = base::json::parse(text);
        ASSERT_TRUE(parsed.ok()) << text;
        EXPECT_EQ(request_id_of(parsed->root()), id) << text;
    }
}

}  // namespace
}  // namespace ct::helper
