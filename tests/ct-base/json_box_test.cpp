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

TEST(JsonBox, WipingTextsZeroesEveryTextAndItsSpareRoomButKeepsTheShape) {
    Json value = Json::parse(R"({"value":"sk-live-secret","list":[1,"ghp_token",{"deep":"x"}],"n":7})");
    auto& first = value["value"].get_ref<std::string&>();
    first = "ab";  // shorter: the old characters stay in the spare capacity
    const std::size_t room = first.capacity();
    const char* at = first.data();
    wipe_texts(value);
    EXPECT_EQ(value["value"].get_ref<std::string&>().data(), at) << "wiped in place";
    EXPECT_EQ(value["value"].get<std::string>(), std::string(room, '\0'));
    const auto token = value["list"][1].get<std::string>();
    EXPECT_GE(token.size(), 9u);
    EXPECT_EQ(token.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(value["list"][2]["deep"].get<std::string>(), std::string(1, '\0'));
    EXPECT_EQ(value["n"], 7);
    EXPECT_EQ(value["list"][0], 1);
    EXPECT_TRUE(value.contains("value") && value["list"][2].contains("deep")) << "member names kept";
}

}  // namespace
}  // namespace ct::base::json
