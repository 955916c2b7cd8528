/*
 * Exercises strict JSON reading from text to typed members, and the two writers. Text goes through
 * the parser first, which yields a document holding the tree and a record of repeated keys. A
 * record reader opened over that document then checks the shape and hands out members by name.
 * Refusals are compared as whole messages, so wording and byte positions are pinned too. The
 * writer cases build their values directly and look at member order, number form and the
 * replacement of bytes that are not UTF-8.
 */
#include "ct-base/json_strict.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ct::base::json {
namespace {

using namespace std::string_view_literals;

std::string error_of(std::string_view text) {
    auto r = parse(text);
    return r.ok() ? std::string("(parsed)") : r.error().message;
}

TEST(StrictParse, RefusesWhatALenientParserWouldAccept) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Positions count from 1. In {} x the stray x is byte 4; a number out of range is reported at
    // its last byte, 10 for {"a":1e400}; text that ends early is reported one past its end, so the
    // three bytes [1, give 4.
    const Case cases[] = {
        {"{} x", "trailing characters at byte 4"},
        {"1 2", "trailing characters at byte 3"},
        {"{\"a\":1,}", "syntax error at byte 8"},
        {"\"\xff\"", "invalid UTF-8 at byte 2"},
        {"\"\xc3\"", "invalid UTF-8 at byte 3"},
        {"\xEF\xBB\xBF{}", "syntax error at byte 1"},
        {"{\"a\":1e400}", "number out of range at byte 10"},
        {"", "unexpected end of input at byte 1"},
        {"[1,", "unexpected end of input at byte 4"},
        {"{\"a\" 1}", "syntax error at byte 6"},
        // The library's lexer stops at NUL; what follows it is still trailing text.
        {"123\0"sv, "trailing characters at byte 4"},
        {"{\"a\":1}\0{\"b\":2}"sv, "trailing characters at byte 8"},
        {"[1]\0garbage"sv, "trailing characters at byte 4"},
        {"[1] \0"sv, "trailing characters at byte 5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.expected) << c.text;
}

// A document may hold secrets and error texts tend to end up in logs, so a message gives a kind
// and a position but no piece of the text.
TEST(StrictParse, ErrorTextsNeverQuoteTheInput) {
    for (std::string_view text : {"{\"secret\":s3cr3t}", "{\"k\":1e999999}", "\"s3cr3t\" s3cr3t", "\"s3cr3t\xff\""}) {
        const std::string err = error_of(text);
        EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
        EXPECT_EQ(err.find("999"), std::string::npos) << err;
    }
}

TEST(StrictParse, NestingLimitIs127Levels) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)).ok());
    EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at byte 128");
    std::string objects;
    for (int i = 0; i < 128; ++i)
        objects += "{\"k\":";
    objects += '1';
    objects.append(128, '}');
    // One opening {"k": takes 5 bytes, so 127 accepted levels fill 635 bytes and the brace of
    // level 128 is byte 636.
    EXPECT_EQ(error_of(objects), "recursion limit exceeded at byte " + std::to_string(127 * 5 + 1));
}

TEST(StrictParse, NumbersKeepTheirKind) {
    // Items 1 to 5 are negative or written as floats, so none reads as unsigned, not even 1e3 or
    // 1.0 with their whole values. Item 6 is the largest 64-bit value and item 7 is one more,
    // which no longer fits an integer.
    auto doc = parse(R"([7, -0, -1, 1.5, 1e3, 1.0, 18446744073709551615, 18446744073709551616])");
    ASSERT_TRUE(doc.ok());
    const auto& a = doc->root();
    EXPECT_EQ(read_unsigned(a[0]), 7u);
    for (int i = 1; i <= 5; ++i)
        EXPECT_FALSE(read_unsigned(a[i]).has_value()) << i;
    EXPECT_EQ(read_unsigned(a[6]), UINT64_MAX);
    EXPECT_FALSE(read_unsigned(a[7]).has_value());
    // The second argument is an upper limit: 7 is refused when 6 is the highest value allowed.
    EXPECT_FALSE(read_unsigned(a[0], 6).has_value());
}

TEST(StrictParse, RepeatedKeysLetTheLaterWinAndAreRemembered) {
    auto doc = parse(R"({"m":{"a":1,"a":2},"list":[{"x":1},{"y":1,"y":2}],"z":0})");
    ASSERT_TRUE(doc.ok());
    const Json& root = doc->root();
    EXPECT_EQ(root["m"]["a"], 2);
    EXPECT_TRUE(doc->key_repeated(root["m"], "a"));
    EXPECT_FALSE(doc->key_repeated(root, "m"));
    EXPECT_FALSE(doc->key_repeated(root["list"][0], "x"));
    // Repeats are recorded per object, not per name: the first list item has no repeat while its
    // neighbour does.
    EXPECT_TRUE(doc->key_repeated(root["list"][1], "y"));

    // The facts survive a move of the document.
    Document moved = std::move(doc.value());
    EXPECT_TRUE(moved.key_repeated(moved.root()["list"][1], "y"));
}

TEST(StrictParse, ReplacedValueTakesItsFactsAlong) {
    auto doc = parse(R"({"x":{"a":1,"a":2},"x":{"a":3}})");
    ASSERT_TRUE(doc.ok());
    EXPECT_TRUE(doc->key_repeated(doc->root(), "x"));
    // The first x held a repeated a, but that object was replaced. Its record must go with it, or
    // the surviving {"a":3} would be blamed for a repeat it does not have.
    EXPECT_FALSE(doc->key_repeated(doc->root()["x"], "a"));
    EXPECT_EQ(doc->root()["x"]["a"], 3);
}

// The names also give the order of the array form, and the final 2 lets that form leave out label:
// [1,2] opens, [1] does not.
Result<RecordReader> open_point(const Document& doc) {
    return RecordReader::open(&doc, doc.root(), "struct Point", {"x", "y", "label"}, 2);
}

TEST(RecordReader, ReadsObjectAndArrayForms) {
    // A label that is absent, cut off the array or null reads the same way, as a successful result
    // holding no value.
    for (std::string_view text : {R"({"y":2,"x":1,"extra":true})", R"([1,2])", R"([1,2,null])"}) {
        auto doc = parse(text);
        ASSERT_TRUE(doc.ok());
        auto r = open_point(*doc);
        ASSERT_TRUE(r.ok()) << text;
        EXPECT_EQ(*r->u64("x"), 1u);
        EXPECT_EQ(*r->u32("y"), 2u);
        EXPECT_FALSE(r->opt_str("label")->has_value());
    }
}

TEST(RecordReader, ErrorsNameTheRecordAndMember) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"([1])", "invalid length 1, expected struct Point with 3 elements"},
        {R"([1,2,"a",4])", "invalid length 4, expected struct Point with 3 elements"},
        {R"("point")", "invalid type: expected struct Point"},
        {R"({"x":1,"x":1,"y":2})", "duplicate field `x` in struct Point"},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc.ok());
        auto r = open_point(*doc);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message, c.expected);
    }
    auto doc = parse(R"({"y":-1,"z":1,"z":2})");
    ASSERT_TRUE(doc.ok());
    // Opening checks the shape and the repeats of known members. A missing x or a negative y comes
    // to light when that member is read, so a successful open does not mean the fields are good.
    auto r = open_point(*doc);
    ASSERT_TRUE(r.ok()) << "a repeated unknown member is not the record's concern";
    EXPECT_EQ(r->u64("x").error().message, "missing field `x` in struct Point");
    EXPECT_EQ(r->u64("y").error().message, "invalid type for field `y` in struct Point: expected u64");
    EXPECT_EQ(r->unknown_members(), std::vector<std::string>{"z"});
}

TEST(WriteCompact, SortsMembersByByteOrderAndKeepsFloats) {
    Json v;
    v["ok"] = false;
    v["id"] = 3;
    v["error"] = "x";
    v["\xc3\xa9"] = 8.0;
    v["Z"] = nullptr;
    // By bytes, Z (5A) sorts before the lower-case letters and the two-byte character (C3 A9)
    // after them; 8.0 keeps its fraction so that it reads back as a float.
    EXPECT_EQ(to_std(write_compact(v)), "{\"Z\":null,\"error\":\"x\",\"id\":3,\"ok\":false,\"\xc3\xa9\":8.0}");
    OrderedJson o;
    o["b"] = 1;
    o["a"] = std::string("\xff");
    EXPECT_EQ(to_std(write_compact(o)), "{\"b\":1,\"a\":\"\xef\xbf\xbd\"}");
}

TEST(WriteIndented, BreaksLinesIndentsByTwoSpacesAndReplacesBadBytes) {
    Json v;
    v["b"] = Json::array({1, "\xff"});
    v["a"] = Json::object();
    EXPECT_EQ(to_std(write_indented(v)), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"\xef\xbf\xbd\"\n  ]\n}");
}

}  // namespace
}  // namespace ct::base::json

namespace ct::base::json {
namespace {

TEST(RecordReader, RefusesUnknownMembersWhenAsked) {
    struct Case {
        std::string_view text;
        std::string_view expected;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"x":1,"y":2})", ""},
        {R"([1,2,"a"])", ""},
        {R"({"x":1,"y":2,"z":3})", "unknown field `z` in struct Point, expected one of `x`, `y`, `label`"},
        {R"({"x":1,"y":2,"s3cr3t\n":3})", "unknown field (name not shown) in struct Point, expected one of `x`, `y`, `label`"},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc.ok());
        auto r = open_point(*doc);
        ASSERT_TRUE(r.ok());
        // Opening tolerates unknown members, so a caller that wants them refused has to ask for it
        // separately. A name holding a line break is withheld from the message.
        auto st = r->refuse_unknown();
        EXPECT_EQ(st.ok() ? std::string() : st.error().message, c.expected) << c.text;
    }
}

TEST(UnknownVariant, ListsTheNamesInOrder) {
    EXPECT_EQ(unknown_variant("Static", {"static", "oauth2", "aws"}).message,
              "unknown variant `Static`, expected one of `static`, `oauth2`, `aws`");
    EXPECT_EQ(unknown_variant("x", {"a", "b"}).message, "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(unknown_variant(std::string(65, 'k'), {"a"}).message, "unknown variant (name not shown), expected `a`");
}

}  // namespace
}  // namespace ct::base::json
