#include "ct-base/canonical_json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/protocol_error.hpp"

namespace ct::base::json {
namespace {

std::string canonical_of_text(std::string_view text) {
    auto doc = parse(text);
    if (!doc.ok())
        return "(unreadable: " + doc.error().message + ")";
    auto out = write_canonical(doc->root());
    return out.ok() ? *out : "(refused: " + out.error().message + ")";
}

std::string code_of(const Json& value) {
    auto out = write_canonical(value);
    return out.ok() ? "(written " + *out + ")" : out.error().code.value_or("(no code)");
}

TEST(CanonicalJson, PublishedExamples) {
    // The mixed example: members sorted, numbers in ECMAScript form, minimal string escapes.
    EXPECT_EQ(canonical_of_text(R"({
          "numbers": [333333333.33333329, 1E30, 4.50, 2e-3, 0.000000000000000000000000001],
          "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
          "literals": [null, true, false]
        })"),
              "{\"literals\":[null,true,false],\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
              "\"string\":\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
    // The sorting example: UTF-16 code units, so the emoji (D83D DE00) comes before U+FB33.
    EXPECT_EQ(canonical_of_text(R"({
          "\u20ac": "Euro Sign",
          "\r": "Carriage Return",
          "\ufb33": "Hebrew Letter Dalet With Dagesh",
          "1": "One",
          "\ud83d\ude00": "Emoji: Grinning Face",
          "\u0080": "Control",
          "\u00f6": "Latin Small Letter O With Diaeresis"
        })"),
              "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\","
              "\"\xC3\xB6\":\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\","
              "\"\xF0\x9F\x98\x80\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

TEST(CanonicalJson, PublishedNumberSamples) {
    struct Case {
        std::uint64_t bits;
        const char* expected;
    };
    const Case cases[] = {
        {0x0000000000000000, "0"},
        {0x8000000000000000, "0"},
        {0x0000000000000001, "5e-324"},
        {0x8000000000000001, "-5e-324"},
        {0x7fefffffffffffff, "1.7976931348623157e+308"},
        {0xffefffffffffffff, "-1.7976931348623157e+308"},
        {0x4340000000000000, "9007199254740992"},
        {0xc340000000000000, "-9007199254740992"},
        {0x4430000000000000, "295147905179352830000"},
        {0x44b52d02c7e14af5, "9.999999999999997e+22"},
        {0x44b52d02c7e14af6, "1e+23"},
        {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
        {0x444b1ae4d6e2ef4e, "999999999999999700000"},
        {0x444b1ae4d6e2ef4f, "999999999999999900000"},
        {0x444b1ae4d6e2ef50, "1e+21"},
        {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
        {0x3eb0c6f7a0b5ed8d, "0.000001"},
        {0x41b3de4355555553, "333333333.3333332"},
        {0x41b3de4355555554, "333333333.33333325"},
        {0x41b3de4355555555, "333333333.3333333"},
        {0x41b3de4355555556, "333333333.3333334"},
        {0x41b3de4355555557, "333333333.33333343"},
        {0xbecbf647612f3696, "-0.0000033333333333333333"},
        {0x43143ff3c1cb0959, "1424953923781206.2"},
    };
    for (const auto& c : cases) {
        const double d = std::bit_cast<double>(c.bits);
        EXPECT_EQ(format_ecmascript_number(d), c.expected) << std::hex << c.bits;
        auto written = write_canonical(Json(d));
        // Plain digits beyond 2^53 - 1 would read back as an integer the writer refuses.
        if (std::fabs(d) >= 9007199254740992.0 && std::fabs(d) < 1e21) {
            EXPECT_FALSE(written.ok()) << std::hex << c.bits;
            continue;
        }
        ASSERT_TRUE(written.ok()) << std::hex << c.bits;
        EXPECT_EQ(*written, c.expected);
    }
}

TEST(CanonicalJson, NumberEdges) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"1e21", "1e+21"},
        {"1e20", "(refused: integer out of range)"},
        {"1e-7", "1e-7"},
        {"1e-6", "0.000001"},
        {"-0", "0"},
        {"-0.0", "0"},
        {"1.0", "1"},
        {"[1.5e300,-12.50,0.1]", "[1.5e+300,-12.5,0.1]"},
        // Integers up to 2^53 − 1 either way; 2^53 and beyond would change in a peer's double.
        {"9007199254740991", "9007199254740991"},
        {"-9007199254740991", "-9007199254740991"},
        {"9007199254740992", "(refused: integer out of range)"},
        {"-9007199254740992", "(refused: integer out of range)"},
        {"18446744073709551615", "(refused: integer out of range)"},
        // Written with a fraction or an exponent it is a double, but its canonical form would
        // be those digits, which read back as the integer refused above: refused alike.
        {"9007199254740992.0", "(refused: integer out of range)"},
        {"9007199254740991.0", "9007199254740991"},
        {"{\"b\":2,\"a\":\"\xC3\xA9\",\"c\":[1.0,1e21]}", "{\"a\":\"\xC3\xA9\",\"b\":2,\"c\":[1,1e+21]}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonical_of_text(c.text), c.expected) << c.text;

    EXPECT_EQ(code_of(Json(std::numeric_limits<double>::quiet_NaN())), "invalid_json");
    EXPECT_EQ(code_of(Json(-std::numeric_limits<double>::infinity())), "invalid_json");
    EXPECT_EQ(code_of(Json::array({Json(std::uint64_t{9007199254740992})})), "invalid_json");
    EXPECT_EQ(code_of(Json(std::int64_t{-9007199254740991})), "(written -9007199254740991)");
}

TEST(CanonicalJson, StringsAndNames) {
    // Only the two-character escapes and \u00xx for other controls; DEL, U+2028 and "/" stay.
    Json v = Json::object();
    v["s"] = String("\x01\x1f\x7f\xE2\x80\xA8/\"\\\b\f\n\r\t", 14);
    EXPECT_EQ(code_of(v), "(written {\"s\":\"\\u0001\\u001f\x7f\xE2\x80\xA8/\\\"\\\\\\b\\f\\n\\r\\t\"})");
    // U+1F600 (first unit D83D) sorts before U+FF5E, the reverse of code-point order; nested
    // objects are sorted too, arrays keep their order.
    EXPECT_EQ(canonical_of_text("{\"\xEF\xBD\x9E\":1,\"\xF0\x9F\x98\x80\":2,\"z\":[{\"b\":1,\"a\":2},3]}"),
              "{\"z\":[{\"a\":2,\"b\":1},3],\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\x9E\":1}");
    // Around the point where the two orders first differ: U+D7FF and U+E000 keep code-point order, and
    // U+10000 (first unit D800) goes between them; names below U+E000 alone keep byte order.
    EXPECT_EQ(canonical_of_text("{\"\xEE\x80\x80\":1,\"\xF0\x90\x80\x80\":2,\"\xED\x9F\xBF\":3}"),
              "{\"\xED\x9F\xBF\":3,\"\xF0\x90\x80\x80\":2,\"\xEE\x80\x80\":1}");
    EXPECT_EQ(canonical_of_text("{\"\xED\x9F\xBF\":3,\"\xC3\xA9\":2,\"e\":1}"),
              "{\"e\":1,\"\xC3\xA9\":2,\"\xED\x9F\xBF\":3}");
    // Insertion-ordered values are sorted all the same.
    OrderedJson ordered = OrderedJson::object();
    ordered["kind"] = "use";
    ordered["a"] = 1;
    auto written = write_canonical(ordered);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, "{\"a\":1,\"kind\":\"use\"}");

    // Text that is not UTF-8 has no canonical form, as a value or as a member name.
    EXPECT_EQ(code_of(Json(String("\xC3"))), "invalid_json");
    Json bad_name = Json::object();
    bad_name[String("\xFF")] = 1;
    EXPECT_EQ(code_of(bad_name), "invalid_json");
}

TEST(CanonicalJson, NestingBeyondTheReadersLimitIsRefused) {
    Json deep = Json::array();
    for (std::size_t i = 1; i < kDefaultMaxDepth; ++i)
        deep = Json::array({std::move(deep)});
    EXPECT_TRUE(write_canonical(deep).ok());
    deep = Json::array({std::move(deep)});
    EXPECT_EQ(code_of(deep), "invalid_json");
}

TEST(RemoteProtocolErrors, EachCodeIsItsOwnTextInWireOrder) {
    const char* expected[] = {
        "invalid_json", "invalid_encoding", "invalid_key", "key_unavailable",
        "key_operation_failed", "unsupported_algorithm", "invalid_signature", "decryption_failed",
        "payload_too_large", "unsupported_version", "unsupported_type", "expired",
        "wrong_recipient", "wrong_sender", "unsupported_authority", "digest_mismatch",
        "nonce_mismatch", "insufficient_level", "invalid_scope", "invalid_grant",
        "invalid_directive", "missing_state", "replay", "not_waiting",
    };
    static_assert(std::size(expected) == kRemoteProtocolErrorCount);
    for (std::size_t i = 0; i < kRemoteProtocolErrorCount; ++i)
        EXPECT_EQ(protocol_error_code(static_cast<RemoteProtocolError>(i)), expected[i]);
    const Error e = protocol_error(RemoteProtocolError::not_waiting);
    EXPECT_EQ(e.code, "not_waiting");
}

}  // namespace
}  // namespace ct::base::json
