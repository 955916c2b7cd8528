/*
 * Pins what counts as the same JSON value, over parsed texts and values built in code: member
 * order is ignored, while array order, letter case, integer or float kind and exact string bytes
 * all count.
 */
#include "ct-base/json_equal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::base::json {
namespace {

TEST(JsonEquality, IntegersNeverEqualFloatsButSignednessDoesNotMatter) {
    const auto read = [](std::string_view text) { return parse(text)->release(); };
    EXPECT_FALSE(same_json_value(read("1"), read("1.0")));
    EXPECT_FALSE(same_json_value(Json(1), Json(1.0)));
    EXPECT_TRUE(same_json_value(read("7"), Json(std::int64_t{7})));  // unsigned read, signed built
    // As 64-bit patterns -1 and 18446744073709551615 are identical, so the sign has to be looked
    // at before the two storage types are compared; a plain cast would call them equal.
    EXPECT_FALSE(same_json_value(Json(std::int64_t{-1}), Json(std::uint64_t{UINT64_MAX})));
    EXPECT_TRUE(same_json_value(read("1.5"), Json(1.5)));
    EXPECT_TRUE(same_json_value(read(R"({"a":[1,null,"x"],"b":{"c":true}})"),
                                read(R"({"b":{"c":true},"a":[1,null,"x"]})")));
    EXPECT_FALSE(same_json_value(read(R"({"a":[1,2]})"), read(R"({"a":[2,1]})")));
    EXPECT_FALSE(same_json_value(read(R"({"a":1})"), read(R"({"a":1,"b":1})")));
    EXPECT_FALSE(same_json_value(read(R"({"a":1})"), read(R"({"b":1})")));
    EXPECT_FALSE(same_json_value(read(R"(["x"])"), read(R"(["X"])")));
    EXPECT_FALSE(same_json_value(read(R"("\u00e9")"), read(R"("e\u0301")")));  // no normalisation: bytes
    EXPECT_TRUE(same_json_value(read(R"("\u00e9")"), read("\"\xC3\xA9\"")));
    EXPECT_FALSE(same_json_value(read("null"), read("false")));
    EXPECT_TRUE(same_json_value(read("null"), Json()));
}

}  // namespace
}  // namespace ct::base::json
