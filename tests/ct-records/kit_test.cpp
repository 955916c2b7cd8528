// The record kit: strict reader, canonical text, written forms and the member readers.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ct-base/protocol_error.hpp"
#include "ct-records/canonical_text.hpp"
#include "ct-records/device.hpp"
#include "ct-records/record.hpp"
#include "ct-records/relay.hpp"
#include "ct-records/strict_reader.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::tree;

// Converts the writer's own string type for comparison. It passes the size along, so the copy does
// not depend on a terminating zero.
std::string str(const ct::base::json::String& s) { return std::string(s.data(), s.size()); }

// Checks the code and not the message, since the canonical and signing functions are tested here
// only for the kind of failure.
bool is_invalid_json(const ct::base::Error& e) { return e.code == "invalid_json"; }

// Numbers are rewritten to one spelling: 1.0 becomes 1, -0 loses its sign and 1e21 gains a plus in
// its exponent. Array order is kept; only object names are sorted.
TEST(RecordKit, CanonicalTextSortsAndRewritesNumbers) {
    const auto text = canonical_text(R"({"b":1,"a":[1.0,-0,1e21]})");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, R"({"a":[1,0,1e+21],"b":1})");
    // A text the strict reader refuses has no canonical text.
    const auto repeated = canonical_text(R"({"a":1,"a":1})");
    ASSERT_FALSE(repeated.ok());
    EXPECT_TRUE(is_invalid_json(repeated.error()));
}

TEST(RecordKit, StrictReaderTable) {
    // The nesting limit lies between these two: 127 open arrays are read and 128 are refused.
    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    struct Case {
        std::string text;
        bool ok;
        std::string message;  // empty: any refusal
    };
    // Repeated names are refused per object at every depth tried, while the same name in an outer
    // and an inner object is fine. Trailing whitespace is accepted, but further text, a comma or a
    // leading byte order mark is not. 1e400 is valid JSON grammar yet too large for a double,
    // hence its own message.
    const Case cases[] = {
        {R"({"a":1,"a":2})", false, "duplicate JSON field"},
        {R"({"x":{"y":{"z":{"a":1,"a":2}}}})", false, "duplicate JSON field"},
        {R"([{"a":[{"k":1,"k":1}]}])", false, "duplicate JSON field"},
        {deep128, false, ""},
        {deep127, true, ""},
        {"1e400", false, "invalid number"},
        {R"({"a":-1e400})", false, "invalid number"},
        {"{} x", false, ""},
        {"\xEF\xBB\xBF{}", false, ""},
        {"{} \t\r\n", true, ""},
        {R"({"a":1,"b":{"a":1}})", true, ""},
        {"18446744073709551616", true, ""},  // beyond u64: a finite double
        // Names are compared after their escapes are resolved.
        {R"({"a":1,"\u0061":2})", false, "duplicate JSON field"},
        {R"([{},{"a":1,"a":2}])", false, "duplicate JSON field"},
        {"1 2", false, ""},
        {"{},", false, ""},
        {"[1,]", false, ""},
        {"{'a':1}", false, ""},
        {"NaN", false, ""},
        {"01", false, ""},
        {"\"a\tb\"", false, ""},  // a raw tab inside a string
        {"18446744073709551615", true, ""},
        {"-9223372036854775808", true, ""},
        {"-9223372036854775809", true, ""},
        {"-0", true, ""},
    };
    for (const auto& c : cases) {
        const auto v = parse_json_strict(c.text);
        // The text is shortened only for the failure output, where the deeply nested rows would
        // otherwise print hundreds of brackets.
        EXPECT_EQ(v.ok(), c.ok) << c.text.substr(0, 40);
        if (!v.ok() && !c.message.empty()) {
            EXPECT_EQ(v.error().message, c.message) << c.text.substr(0, 40);
        }
    }
    // Integers that fit neither 64-bit type are not an error but turn into floating point. That
    // matters to the integer readers, which then refuse them by type and not by range.
    const auto big = parse_json_strict("18446744073709551616");
    ASSERT_TRUE(big.ok());
    EXPECT_TRUE(big->is_number_float());
    // The kind each number is kept as.
    EXPECT_TRUE(parse_json_strict("18446744073709551615")->is_number_unsigned());
    const auto lowest = parse_json_strict("-9223372036854775808");
    ASSERT_TRUE(lowest.ok());
    EXPECT_TRUE(lowest->is_number_integer() && !lowest->is_number_unsigned());
    EXPECT_EQ(lowest->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(parse_json_strict("-9223372036854775809")->is_number_float());
    // An integer has no negative zero, so -0 is kept as floating point to preserve its sign. An
    // integer member given as -0 is therefore not an integer to the readers.
    EXPECT_TRUE(parse_json_strict("-0")->is_number_float());
}

// A tree built in code holds a non-negative integer signed; it reads like the parser's unsigned.
TEST(RecordKit, UnsignedMembersTakeNonNegativeSignedValues) {
    // Zero and the signed maximum are the two ends of the range in which a signed value can stand
    // for an unsigned one.
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{7}, std::numeric_limits<std::int64_t>::max()}) {
        Json value = Json::object();
        value["accepted"] = n;
        // Guards the premise of the test: if the assignment stored an unsigned number, the rest
        // would only repeat what parsed text already covers.
        ASSERT_TRUE(value["accepted"].is_number_integer() && !value["accepted"].is_number_unsigned());
        const auto r = from_value<AcceptedResponse>(value);
        ASSERT_TRUE(r.ok()) << n;
        EXPECT_EQ(r->accepted, static_cast<std::uint64_t>(n));
    }
    Json negative = Json::object();
    negative["accepted"] = std::int64_t{-1};
    EXPECT_EQ(from_value<AcceptedResponse>(negative).error().message, "invalid value: integer `-1`, expected u64");
}

// Canonical integers run from -(2^53 - 1) to 2^53 - 1, the range in which a double represents each
// integer without ambiguity. Outside it the compact text and the tree still carry the exact value;
// only the canonical form is refused.
TEST(RecordKit, IntegerRangeOfTheCanonicalForm) {
    struct Case {
        std::int64_t exp;
        bool canonical;
    };
    const Case cases[] = {{9007199254740991, true},
                          {-9007199254740991, true},
                          {9007199254740992, false},
                          {-9007199254740992, false}};
    for (const auto& c : cases) {
        ChallengeResponse r;
        r.challenge = "c";
        r.exp = c.exp;
        const std::string digits = std::to_string(c.exp);
        EXPECT_EQ(str(to_json(r)), R"({"challenge":"c","exp":)" + digits + "}");
        EXPECT_EQ(to_value(r).at("exp").get<std::int64_t>(), c.exp);
        const auto canonical = to_canonical_json(r);
        ASSERT_EQ(canonical.ok(), c.canonical) << digits;
        if (c.canonical) {
            EXPECT_EQ(*canonical, R"({"challenge":"c","exp":)" + digits + "}");
        } else {
            EXPECT_TRUE(is_invalid_json(canonical.error()));
        }
    }
}

// Text can hold a name twice but a tree cannot, so the extra's p2 ends up in the tree while the
// text shows both. With the forms disagreeing on the value, there must be no canonical text that
// could be signed.
TEST(RecordKit, ExtraRepeatingANamedKeyIsWrittenTwiceAndHasNoCanonicalForm) {
    PairStartResponse r;
    r.pairing_id = "p1";
    r.extra_fields["pairing_id"] = "p2";  // only code can do this; the readers never do
    EXPECT_EQ(str(to_json(r)), R"({"pairing_id":"p1","pairing_id":"p2"})");
    EXPECT_EQ(to_value(r).at("pairing_id"), "p2");
    const auto canonical = to_canonical_json(r);
    ASSERT_FALSE(canonical.ok());
    EXPECT_TRUE(is_invalid_json(canonical.error()));
    EXPECT_EQ(r.pairing_id, "p1");  // the record is unchanged
}

TEST(RecordKit, StringEscapesInCompactAndCanonicalForm) {
    PairStartResponse r;
    // Covers a short escape, a control character without one, and three characters that stay as
    // they are: the slash, DEL and U+2028. A hex escape in C++ takes in all hex digits after it,
    // so what follows \x1f and \x7f must not be one.
    r.pairing_id = "a\tb\x1f/\x7f\u2028";
    const std::string expected = "{\"pairing_id\":\"a\\tb\\u001f/\x7f\u2028\"}";
    EXPECT_EQ(str(to_json(r)), expected);
    const auto canonical = to_canonical_json(r);
    ASSERT_TRUE(canonical.ok());
    EXPECT_EQ(*canonical, expected);
    // Quotes, backslashes and the short escapes.
    r.pairing_id = "\"\\\b\f\n\r\x01";
    EXPECT_EQ(str(to_json(r)), R"({"pairing_id":"\"\\\b\f\n\r\u0001"})");
}

// The compact form replaces a bad byte with U+FFFD, the three bytes EF BF BD, and so always yields
// text. The canonical form refuses instead, because a replacement would let different records
// share the same signed text.
TEST(RecordKit, TextThatIsNotUtf8HasNoCanonicalForm) {
    PairStartResponse r;
    r.pairing_id = "ok";
    r.extra_fields["x"] = ct::base::json::String("\xff");
    EXPECT_EQ(str(to_json(r)), "{\"pairing_id\":\"ok\",\"x\":\"\xEF\xBF\xBD\"}");
    const auto canonical = to_canonical_json(r);
    ASSERT_FALSE(canonical.ok());
    EXPECT_TRUE(is_invalid_json(canonical.error()));
    // With the bad extra removed, the only broken text is the named member: 0xC3 opens a two-byte
    // sequence that never continues. Named members and extras must both be checked.
    r.extra_fields.erase("x");
    r.pairing_id = "\xc3";
    EXPECT_FALSE(to_canonical_json(r).ok());
}

// Only the outermost sig is taken out; one inside b is ordinary data and stays signed. The input
// must be an object, and the integer limit of the canonical form applies here too.
TEST(RecordKit, SigningInputDropsTopLevelSigOnly) {
    const auto input = signing_input(R"({"sig":"s","b":{"sig":1},"a":2})");
    ASSERT_TRUE(input.ok());
    EXPECT_EQ(*input, R"({"a":2,"b":{"sig":1}})");
    EXPECT_TRUE(is_invalid_json(signing_input("[1]").error()));
    EXPECT_TRUE(is_invalid_json(signing_input(R"({"a":9007199254740992})").error()));
    EXPECT_TRUE(is_invalid_json(canonical_signing_bytes(Json("x")).error()));
}

TEST(RecordKit, IntegerMemberReaders) {
    struct Case {
        std::string text;
        std::string u8, u16, u32, u64, i64;  // "" means the value reads
    };
    // Each width is probed one past its maximum: 256, 65536, 4294967296 and, for i64,
    // 9223372036854775808. Spelling decides the type, so 5e1 is refused as 50.0 although its value
    // is whole. 2^64 has already become a double, which is why the message shows
    // 18446744073709552000.0.
    const Case cases[] = {
        {"5", "", "", "", "", ""},
        {"255", "", "", "", "", ""},
        {"256", "invalid value: integer `256`, expected u8", "", "", "", ""},
        {"65536", "invalid value: integer `65536`, expected u8", "invalid value: integer `65536`, expected u16", "",
         "", ""},
        {"4294967296", "invalid value: integer `4294967296`, expected u8",
         "invalid value: integer `4294967296`, expected u16", "invalid value: integer `4294967296`, expected u32", "",
         ""},
        {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u16",
         "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u64", ""},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected u8",
         "invalid value: integer `9223372036854775808`, expected u16",
         "invalid value: integer `9223372036854775808`, expected u32", "",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"1.0", "invalid type: floating point `1.0`, expected u8", "invalid type: floating point `1.0`, expected u16",
         "invalid type: floating point `1.0`, expected u32", "invalid type: floating point `1.0`, expected u64",
         "invalid type: floating point `1.0`, expected i64"},
        {"5e1", "invalid type: floating point `50.0`, expected u8", "invalid type: floating point `50.0`, expected u16",
         "invalid type: floating point `50.0`, expected u32", "invalid type: floating point `50.0`, expected u64",
         "invalid type: floating point `50.0`, expected i64"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u8",
         "invalid type: floating point `18446744073709552000.0`, expected u16",
         "invalid type: floating point `18446744073709552000.0`, expected u32",
         "invalid type: floating point `18446744073709552000.0`, expected u64",
         "invalid type: floating point `18446744073709552000.0`, expected i64"},
        {"\"5\"", "invalid type: string (value not shown), expected u8",
         "invalid type: string (value not shown), expected u16", "invalid type: string (value not shown), expected u32",
         "invalid type: string (value not shown), expected u64",
         "invalid type: string (value not shown), expected i64"},
        {"null", "invalid type: null, expected u8", "invalid type: null, expected u16", "invalid type: null, expected u32",
         "invalid type: null, expected u64", "invalid type: null, expected i64"},
    };
    // A value that reads when it should be refused is reported as a failure without asking the
    // result for an error it does not hold.
    auto check = [](const auto& result, const std::string& expected, const std::string& text) {
        if (expected.empty()) {
            EXPECT_TRUE(result.ok()) << text;
        } else if (result.ok()) {
            ADD_FAILURE() << text << " read, expected " << expected;
        } else {
            EXPECT_EQ(result.error().message, expected);
        }
    };
    for (const auto& c : cases) {
        const Json v = tree(c.text);
        check(from_value<std::uint8_t>(v), c.u8, c.text);
        check(from_value<std::uint16_t>(v), c.u16, c.text);
        check(from_value<std::uint32_t>(v), c.u32, c.text);
        check(from_value<std::uint64_t>(v), c.u64, c.text);
        check(from_value<std::int64_t>(v), c.i64, c.text);
    }
    // Acceptance alone would not reveal rounding, so the two extreme values are also compared
    // exactly.
    EXPECT_EQ(*from_value<std::int64_t>(tree("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(*from_value<std::uint64_t>(tree("18446744073709551615")), UINT64_MAX);
}

TEST(RecordKit, FoundPartsAndNameLists) {
    struct Case {
        std::string text;
        std::string found;
    };
    // Numbers and booleans are quoted in messages, but the content of a text is withheld because
    // it may be a secret such as a recovery code. Floating point is written without an exponent,
    // so 1e-7 appears as 0.0000001.
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"-3", "integer `-3`"},
        {"1.5", "floating point `1.5`"},
        {"-0.25", "floating point `-0.25`"},
        {"1e-7", "floating point `0.0000001`"},
        {R"("a recovery code or any other text")", "string (value not shown)"},
        {"[1]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_found(tree(c.text)), c.found) << c.text;

    // The wording depends on the count: one name stands alone, two are joined by or, and three get
    // a leading one of.
    const std::string_view one[] = {"grant"};
    const std::string_view two[] = {"quick", "strong"};
    const std::string_view three[] = {"T0", "T1", "T2"};
    EXPECT_EQ(names_list(one), "`grant`");
    EXPECT_EQ(names_list(two), "`quick` or `strong`");
    EXPECT_EQ(names_list(three), "one of `T0`, `T1`, `T2`");
    // The singular element is used for a struct with one member. The first argument is printed as
    // given, so the caller decides which length to report.
    EXPECT_EQ(read_error::too_few(0, "Single", 1).message, "invalid length 0, expected struct Single with 1 element");
    EXPECT_EQ(read_error::too_few(2, "Pair", 3).message, "invalid length 2, expected struct Pair with 3 elements");
    // Names and variant texts from the input are shown only when short printable ASCII.
    EXPECT_EQ(read_error::unknown_field(std::string(65, 'k'), one).message,
              "unknown field (name not shown), expected `grant`");
    EXPECT_EQ(read_error::unknown_variant("caf\xc3\xa9", two).message,
              "unknown variant (name not shown), expected `quick` or `strong`");
}

TEST(RecordKit, MemberTypeErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // A wrong value is reported where its member is taken, before any missing member.
    const Case cases[] = {
        {R"({"ok":"true"})", "invalid type: string (value not shown), expected a boolean"},
        {R"({"ok":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({})", "missing field `ok`"},
        {R"([true])", "invalid type: sequence, expected struct OkResponse"},
        {R"(null)", "invalid type: null, expected struct OkResponse"},
    };
    for (const auto& c : cases) {
        const auto r = from_json<OkResponse>(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    const auto list = from_value<std::vector<std::string>>(tree(R"({"a":1})"));
    EXPECT_EQ(list.error().message, "invalid type: map, expected a sequence");
    // An element's error is passed up as it is, without its index or a mention of the list.
    const auto texts = from_value<std::vector<std::string>>(tree(R"(["a",2])"));
    EXPECT_EQ(texts.error().message, "invalid type: integer `2`, expected a string");
    // A member of type Json takes whatever is there, nested null included, and does no checking of
    // its own.
    const auto any = from_value<Json>(tree(R"({"a":[null]})"));
    ASSERT_TRUE(any.ok());
    EXPECT_EQ(*any, tree(R"({"a":[null]})"));
}

// A record with a default between required members and a two-state optional written as null.
struct Probe {
    std::string a;
    // The default is true so that a member filled in by default can be told from a
    // zero-initialised one.
    bool b = true;
    std::string c;
    std::optional<std::uint16_t> d;

    static constexpr std::string_view kName = "Probe";
    static constexpr Extras kExtras = Extras::refuse;
    static constexpr bool kArrayForm = true;
    // The table order does several jobs at once: it gives the positions of the array form, the
    // order of written members and the order of names in the unknown field message. Moving a row
    // changes all of them.
    static std::span<const Member<Probe>> members() {
        // Must be static, because the returned span only points at the table and would otherwise
        // dangle.
        static constexpr Member<Probe> table[] = {
            member<&Probe::a>("a"),
            member<&Probe::b, Rule::defaulted>("b"),
            member<&Probe::c>("c"),
            member<&Probe::d, Rule::optional_null>("d"),
        };
        return table;
    }
    bool operator==(const Probe&) const = default;
};

TEST(RecordKit, ArrayFormsAndPresenceRules) {
    struct Case {
        std::string input;
        std::string written;  // empty: refused with `error`
        std::string error;
    };
    // For ["x"], b at index 1 has a default, so c at index 2 is the first real gap and the message
    // says 2. Elements are read in order, so in [1,false,"y",7,8] the wrong type at the front is
    // reported before the surplus. A default replaces only an absent value, never a null, and an
    // unknown name is reported before a missing member.
    const Case cases[] = {
        {R"(["x"])", "", "invalid length 2, expected struct Probe with 4 elements"},
        {R"([])", "", "invalid length 0, expected struct Probe with 4 elements"},
        {R"(["x",false,"y"])", R"({"a":"x","b":false,"c":"y","d":null})", ""},
        {R"(["x",false,"y",7])", R"({"a":"x","b":false,"c":"y","d":7})", ""},
        {R"(["x",false,"y",null])", R"({"a":"x","b":false,"c":"y","d":null})", ""},
        {R"(["x",false,"y",7,8])", "", "invalid length 5, expected fewer elements in array"},
        {R"([1,false,"y",7,8])", "", "invalid type: integer `1`, expected a string"},
        {R"(["x",null,"y"])", "", "invalid type: null, expected a boolean"},
        {R"({"c":"y","a":"x"})", R"({"a":"x","b":true,"c":"y","d":null})", ""},
        {R"({"c":"y","a":"x","d":null})", R"({"a":"x","b":true,"c":"y","d":null})", ""},
        {R"({"c":"y","a":"x","d":65536})", "", "invalid value: integer `65536`, expected u16"},
        {R"({"c":"y","zz":1})", "", "unknown field `zz`, expected one of `a`, `b`, `c`, `d`"},
        {R"({"c":"y"})", "", "missing field `a`"},
        {R"(true)", "", "invalid type: boolean `true`, expected struct Probe"},
    };
    for (const auto& c : cases) {
        const auto r = from_json<Probe>(c.input);
        // An empty written text marks a refusal, so a row that should read must always state its
        // full output, including the filled-in b and the null d.
        if (c.written.empty()) {
            ASSERT_FALSE(r.ok()) << c.input;
            EXPECT_EQ(r.error().message, c.error) << c.input;
        } else {
            ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message;
            EXPECT_EQ(str(to_json(*r)), c.written) << c.input;
            EXPECT_EQ(to_value(*r), tree(c.written)) << c.input;
        }
    }
}

}  // namespace
}  // namespace ct::records
