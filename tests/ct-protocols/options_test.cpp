// The option readers: presence rules, limits counted in UTF-16 units, and their messages in
// both languages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-protocols/options.hpp"
#include "support/json_text.hpp"

namespace {

using ct::base::json::Json;
using ct::test::parsed;
using namespace ct::protocols;

// `n` counts copies of `unit`, not bytes: 250 copies of a four-byte character give 1000 bytes,
// which the limits under test count as 500 UTF-16 units.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// Builds the JSON string straight from the bytes without the parser, so the cases need no quoting
// or escaping. The explicit size keeps an empty view an empty string rather than null.
Json text_value(std::string_view s) { return Json(ct::base::json::String(s.data(), s.size())); }

// Folds success and failure into one text, so a table row can state "(passed)" in the same column
// as an expected message.
template <typename R>
std::string options_message_of(const R& result) {
    return result.ok() ? std::string("(passed)") : result.error().message;
}

// The order matters: the refusal message joins these names in this order with " / ", and the tests
// compare that text exactly.
constexpr std::string_view kMethods[] = {"client_secret_post", "client_secret_basic", "none"};

TEST(OptionRules, StringRulesCountUtf16Units) {
    // Messages follow the current language, so it is set first and the test does not depend on
    // what an earlier one left behind.
    ct::i18n::set_language("en");
    struct Case {
        Json value;
        std::size_t max;
        bool passes;
    };
    // The limit is inclusive: 10 units pass at 10 and 11 do not. The last four rows are refused
    // whatever the limit, because the lower bound is one unit and the value has to be a string.
    const Case cases[] = {
        {text_value(repeat("a", 10)), 10, true},
        {text_value(repeat("a", 11)), 10, false},
        {text_value(repeat("\xF0\x9F\x98\x80", 250)), 500, true},   // 250 outside the BMP count 500
        {text_value(repeat("\xF0\x9F\x98\x80", 250)), 499, false},
        {text_value(repeat("\xE4\xB8\xAD", 100)), 100, true},       // 300 bytes, 100 units
        {text_value(""), 10, false},
        {Json(nullptr), 10, false},
        {Json(5), 10, false},
        {parsed("[\"a\"]"), 10, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(string_option_max_chars(&c.value, "f", c.max).ok(), c.passes) << ct::base::json::write_compact(c.value);
    // A null pointer stands for a missing member. It gets the same message as a text that is too
    // long, so one sentence covers both ends of the range and a wrong type.
    EXPECT_EQ(options_message_of(string_option_max_chars(nullptr, "client_id", 500)),
              "client_id must be a string of 1-500 characters");
    const Json null_value(nullptr);
    const Json empty = text_value("");
    // Missing, null and empty text count as absent: the required reader refuses each, while the
    // optional reader succeeds and holds no value. The cast gives the three list elements one
    // type, without which the loop's list cannot be deduced.
    for (const Json* absent_like : {static_cast<const Json*>(nullptr), &null_value, &empty}) {
        EXPECT_EQ(options_message_of(string_option_max_chars(absent_like, "x", 3)), "x must be a string of 1-3 characters");
        auto optional = optional_string_option(absent_like, "x", 3);
        ASSERT_TRUE(optional.ok());
        EXPECT_FALSE(*optional);
    }
    // Optional covers absence only. A present value of the wrong type is still refused, with the
    // required reader's message.
    const Json five(5);
    EXPECT_EQ(options_message_of(optional_string_option(&five, "x", 3)), "x must be a string of 1-3 characters");

    ct::i18n::set_language("zh");
    EXPECT_EQ(options_message_of(string_option_max_chars(nullptr, "client_id", 500)), "client_id 必须是 1~500 字符的字符串");
    // The language setting outlives the test, so English is put back for whatever runs next.
    ct::i18n::set_language("en");
}

TEST(OptionRules, IntegerAndChoiceRules) {
    ct::i18n::set_language("en");
    // The fallback is returned without a range check: 99 lies outside 1 to 10 and still comes
    // back, for a missing value and for null.
    EXPECT_EQ(*int_option_in_range(nullptr, "n", 1, 10, 99), 99);
    const Json null_value(nullptr);
    EXPECT_EQ(*int_option_in_range(&null_value, "n", 1, 10, 99), 99);
    const Json five = parsed("5");
    EXPECT_EQ(*int_option_in_range(&five, "n", 1, 10, 99), 5);
    const Json minus = parsed("-3");
    EXPECT_EQ(*int_option_in_range(&minus, "n", -5, 10, 0), -3);
    // 5.0 and 5e2 are refused for their floating-point spelling, although both are whole numbers.
    // 9223372036854775808 is one above the largest signed 64-bit integer, and 0 and 11 sit just
    // outside 1 to 10. Each gets the range message.
    for (const char* refused : {"5.0", "5e2", "\"5\"", "true", "9223372036854775808", "0", "-1", "11"}) {
        const Json v = parsed(refused);
        EXPECT_EQ(options_message_of(int_option_in_range(&v, "lifetime", 1, 10, 5)),
                  "lifetime must be an integer between 1 and 10")
            << refused;
    }

    // Choices are compared with their case: "None" does not match "none".
    const Json none_capital = text_value("None");
    EXPECT_EQ(options_message_of(enum_option(&none_capital, "token_auth_method", kMethods, "none")),
              "token_auth_method must be one of client_secret_post / client_secret_basic / none");
    const Json number(1);
    EXPECT_FALSE(enum_option(&number, "m", kMethods, "none").ok());
    const Json basic = text_value("client_secret_basic");
    EXPECT_EQ(*enum_option(&basic, "m", kMethods, "none"), "client_secret_basic");
    // Null picks the fallback, whereas the number above is an error.
    EXPECT_EQ(*enum_option(&null_value, "m", kMethods, "none"), "none");

    ct::i18n::set_language("zh");
    EXPECT_EQ(options_message_of(int_option_in_range(&number, "digits", 6, 8, 6)), "digits 必须是 6~8 之间的整数");
    EXPECT_EQ(one_of_error("flow", kMethods), "flow 必须是 client_secret_post / client_secret_basic / none 之一");
    ct::i18n::set_language("en");
}

TEST(OptionRules, ListMapAndObjectRules) {
    ct::i18n::set_language("en");
    struct Case {
        std::string json;
        std::string message;
    };
    // The message names the index of the offending entry, and the limit of 2 is on the number of
    // entries. In the second row the bytes C2 A0 are a no-break space, which counts as whitespace;
    // the "c" after them is written \x63 because a plain c would be read as one more hex digit of
    // the escape.
    const Case lists[] = {
        {R"(["a","b c"])", "scopes[1] must not contain whitespace"},
        {"[\"a\",\"b\xC2\xA0\x63\"]", "scopes[1] must not contain whitespace"},
        {R"([""])", "scopes[0] must be a string of 1-500 characters"},
        {R"(["a",5])", "scopes[1] must be a string of 1-500 characters"},
        {"[\"" + repeat("x", 501) + "\"]", "scopes[0] must be a string of 1-500 characters"},
        {R"(["a","b","c"])", "scopes must be an array of at most 2 strings"},
        {R"("a")", "scopes must be an array of at most 2 strings"},
        {R"(["a","a"])", "(passed)"},
        {"[]", "(passed)"},
    };
    for (const auto& c : lists) {
        const Json v = parsed(c.json);
        EXPECT_EQ(options_message_of(string_list_option(&v, "scopes", 2)), c.message) << c.json;
    }
    // Repeated entries are kept, not merged, so the list has size 2.
    const Json twice = parsed(R"(["a","a"])");
    EXPECT_EQ(string_list_option(&twice, "scopes", 2)->size(), 2u);
    EXPECT_TRUE(string_list_option(nullptr, "scopes", 2)->empty());

    // These 21 keys also contain spaces, which makes each of them invalid. Getting the count
    // message therefore shows that the number of entries is checked before any key.
    std::string twenty_one = "{";
    for (int i = 0; i < 21; ++i)
        twenty_one += std::string(i ? "," : "") + "\"bad key " + std::to_string(i) + "\":\"v\"";
    twenty_one += "}";
    // A key may have up to 64 characters: 64 pass and 65 do not. Entries are visited in key order
    // rather than as written, so `{"b":5,"a":""}` reports "a" although "b" comes first in the
    // text. The same order makes "alpha beta" win over the empty "zeta".
    const Case maps[] = {
        {twenty_one, "extra_auth_params may have at most 20 entries"},
        {R"({"a b":"v"})", "extra_auth_params has an invalid key \"a b\""},
        {R"({"":"v"})", "extra_auth_params has an invalid key \"\""},
        {"{\"" + repeat("k", 65) + "\":\"v\"}", "extra_auth_params has an invalid key \"" + repeat("k", 65) + "\""},
        {"{\"" + repeat("k", 64) + "\":\"v\"}", "(passed)"},
        {"{\"prompt\":\"" + repeat("v", 1001) + "\"}", "extra_auth_params.prompt must be a string of 1-1000 characters"},
        {R"({"zeta":"","alpha beta":"v"})", "extra_auth_params has an invalid key \"alpha beta\""},
        {R"({"b":5,"a":""})", "extra_auth_params.a must be a string of 1-1000 characters"},
        {R"(["a"])", "extra_auth_params must be an object"},
        {R"({"A.b_c-9":"v"})", "(passed)"},
    };
    for (const auto& c : maps) {
        const Json v = parsed(c.json);
        EXPECT_EQ(options_message_of(string_map_option(&v, "extra_auth_params", 20)), c.message) << c.json;
    }

    const Json object = parsed(R"({"b":1,"a":"x"})");  // compact: {"a":"x","b":1} is 15 bytes
    EXPECT_TRUE(json_object_option(&object, "claims", 15).ok());
    EXPECT_EQ(options_message_of(json_object_option(&object, "claims", 14)), "claims is too large");
    // Two bytes are well within the limit of 14, so this refusal is about the type.
    const Json array = parsed("[]");
    EXPECT_EQ(options_message_of(json_object_option(&array, "claims", 14)), "claims must be an object");
    // An absent value yields an empty object and is not measured: "{}" takes two bytes, yet the
    // limit here is 1.
    EXPECT_TRUE(json_object_option(nullptr, "claims", 1)->get().empty());

    ct::i18n::set_language("zh");
    const Json spaced = parsed(R"(["a b"])");
    EXPECT_EQ(options_message_of(string_list_option(&spaced, "scopes", 2)), "scopes[0] 不能包含空白字符");
    const Json many = parsed(R"(["a","b","c"])");
    EXPECT_EQ(options_message_of(string_list_option(&many, "scopes", 2)), "scopes 必须是最多 2 项的字符串数组");
    const Json bad_key = parsed(R"({"a b":"v"})");
    EXPECT_EQ(options_message_of(string_map_option(&bad_key, "p", 20)), "p 的键 \"a b\" 非法");
    const Json big = parsed(twenty_one);
    EXPECT_EQ(options_message_of(string_map_option(&big, "p", 20)), "p 最多 20 项");
    EXPECT_EQ(options_message_of(json_object_option(&array, "claims", 14)), "claims 必须是对象");
    EXPECT_EQ(options_message_of(json_object_option(&object, "claims", 14)), "claims 过大");
    ct::i18n::set_language("en");
}

}  // namespace
