/*
 * Checks that a box around a JSON value owns it: a copy can change without touching its source,
 * and a moved-from box still holds a readable null.
 */
#include "ct-base/json_box.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ct::base::json {
namespace {

std::string text_of(const Json& v) { return to_std(write_compact(v)); }

TEST(JsonBox, CopiesDeeplyAndMovesToNull) {
    JsonBox a(Json::parse(R"({"k":[1,2]})"));
    JsonBox b = a;
    (*b)["k"].push_back(3);
    EXPECT_EQ(text_of(*a), R"({"k":[1,2]})");
    JsonBox c = std::move(b);
    EXPECT_TRUE(b->is_null());
    EXPECT_EQ(text_of(*c), R"({"k":[1,2,3]})");
    a = std::move(c);
    EXPECT_TRUE(c->is_null());
    EXPECT_EQ(text_of(*a), R"({"k":[1,2,3]})");
}

}  // namespace
}  // namespace ct::base::json
