/*
 * Checks the hook's event reader against the strict JSON reader by giving both the same text. They
 * must accept or refuse alike, and on acceptance their trees, brought to a common form by two
 * converters, must be equal. The texts come from a list of edge cases, from nesting around the
 * depth limits and from random changes to samples. A last test covers what the comparison cannot
 * show: where string views point and what a failed lookup returns.
 */
#include "ct-hook/event_input.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"

namespace ct::hook {
namespace {

using ct::base::json::Json;

// The event value written as the strict reader's tree, for comparing the two readers.
Json event_as_json(const EventValue& value) {
    // Arrays and objects are converted recursively, so a difference at any depth shows up in the
    // final comparison.
    switch (value.kind()) {
        case EventValue::Kind::null:
            return Json(nullptr);
        case EventValue::Kind::boolean:
            return Json(value.boolean());
        case EventValue::Kind::number:
            // Only whether a number is a non-negative integer, and which, is read from events.
            if (const auto v = value.unsigned_integer())
                return Json(*v);
            // Negative numbers, fractions and integers too large to be read as unsigned all end up
            // as this one marker, so their exact values are not compared.
            return Json("<number>");
        case EventValue::Kind::string:
            return Json(ct::base::json::text(value.text()));
        case EventValue::Kind::array: {
            Json out = Json::array();
            for (const EventValue& element : value.elements())
                out.push_back(event_as_json(element));
            return out;
        }
        case EventValue::Kind::object: {
            Json out = Json::object();
            for (const EventMember& member : value.members())
                out[ct::base::json::text(member.key)] = event_as_json(member.value);
            return out;
        }
    }
    return Json();
}

Json strict_numbers_marked(const Json& value) {
    // Has to come before the general number check, which is true for unsigned integers too. With
    // this order 3 stays 3, while 1.5 and -12 become the marker.
    if (value.is_number_unsigned())
        return value;
    if (value.is_number())
        return Json("<number>");
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value)
            out.push_back(strict_numbers_marked(element));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, member] : value.items())
            out[key] = strict_numbers_marked(member);
        return out;
    }
    return value;
}

// Both readers on `text` as the hook reads its input: the same verdict, and the same values.
void expect_same_reading(const std::string& text, std::size_t depth = 128) {
    auto strict = ct::base::json::parse(text, depth);
    const auto event = parse_event(text, depth);
    // A fatal failure leaves only this helper, so the caller goes on with its next text.
    ASSERT_EQ(event.has_value(), strict.ok()) << text;
    // Both refused the text, so there are no trees to compare.
    if (!event)
        return;
    EXPECT_EQ(event_as_json(event->root()), strict_numbers_marked(strict->root())) << text;
}

TEST(EventInput, ReadsWhatTheStrictReaderReads) {
    // No verdicts are listed, only texts on both sides of a rule. 18446744073709551615 is the
    // largest unsigned 64-bit integer and the next entry is one more; 1.7976931348623157e308 is
    // the largest double and the next one rounds to infinity. Texts containing a NUL byte are
    // given with their length, since a bare literal would end at it.
    const std::vector<std::string> texts = {
        "", " ", "{}", " \t\r\n{} \n", "\f{}", "{}\v", "[]", "[1,]", "[,1]", "{,}", "{\"a\":1,}", "{\"a\" 1}",
        "{1:2}", "{\"a\":}", "nul", "null", "nullx", "true", "tru", "truex", "false", "[true false]", "\"x\"",
        "\"x", "\"a\\\"b\"", "\"\\/\\b\\f\\n\\r\\t\\\\\"", "\"\\x\"", "\"\\u00e9\\u4E2D\"", "\"\\u00g0\"",
        "\"\\u00\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ud83dx\"", "\"\\ud83d\\u0041\"", "\"\\ude00\"",
        "\"\\u0000\"", std::string("\"a\0b\"", 5), std::string("{}\0", 3), "\"tab\there\"", "\"é中\"",
        "\xEF\xBB\xBF{}", "0", "-0", "01", "-01", "1.", "1.5", ".5", "-", "+1", "1e", "1e+", "1E+2", "1e-2",
        "-12", "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "1e400", "-1e400", "1e-400",
        "0.0000e999", "0e999999999999", "1" + std::string(400, '0'), "0." + std::string(400, '0') + "1",
        "{\"loop_count\":3}", "{\"loop_count\":3.0}", "{\"loop_count\":-0}",
        // Repeated keys: the later value, in the key's place; nested objects repeated too.
        "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":{\"x\":1,\"x\":2},\"a\":{\"y\":[1,{\"z\":1,\"z\":\"2\"}]}}",
        "{\"k\":\"1\",\"k\\u0000\":\"2\",\"k\":\"3\",\"\":\"4\"}", "{\"\\u006b\":1,\"k\":2}",
        // Keys in byte order, not in the order of their code points' UTF-16 units.
        "{\"\xEF\xBD\x81\":1,\"\xF0\x9F\x98\x80\":2,\"z\":3,\"Z\":4}",
        "{\"a\":[]}", "[[],{},[{}]]", "{} {}", "[] x", "{\"a\":1}}", "[1]]",
    };
    for (const std::string& text : texts)
        expect_same_reading(text);
}

TEST(EventInput, DepthLimitCountsEveryContainer) {
    for (const std::size_t depth : {1u, 2u, 127u, 128u, 129u}) {
        // Arrays and objects are nested separately, with a single number inside. At a limit of 128
        // the depths 127, 128 and 129 lie around the edge; at a limit of 2 the small ones do.
        for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"k\":", "}"}}) {
            std::string text;
            for (std::size_t k = 0; k < depth; ++k)
                text += open;
            text += "1";
            for (std::size_t k = 0; k < depth; ++k)
                text += close;
            expect_same_reading(text, 128);
            expect_same_reading(text, 2);
        }
    }
    std::string mixed;
    for (int k = 0; k < 64; ++k)
        mixed += "[{\"a\":";
    // 64 rounds of an array holding an object make 128 containers, and this empty array is the one
    // beyond.
    mixed += "[]";
    for (int k = 0; k < 64; ++k)
        mixed += "}]";
    expect_same_reading(mixed);  // 129 containers
    // Cutting the first and last character removes the outermost array and leaves valid JSON.
    expect_same_reading(mixed.substr(1, mixed.size() - 2));  // 128
}

// Texts near the samples, changed byte by byte: both readers must keep agreeing on each.
TEST(EventInput, AgreesOnChangedTexts) {
    const std::vector<std::string> samples = {
        R"({"tool_name":"Write","tool_input":{"file_path":"/a/b.cpp","content":"int main() {\n\treturn 0;\n}\n"}})",
        R"({"stop_hook_active":false,"loop_count":2,"b":[1,-2,3.5e3,true,null,"\u00e9\ud83d\ude00"]})",
        R"([{"a":"x","a":"y"},{"b":{"c":[[]]}}, "\"\\\/"])",
        // Strings longer than the blocks the reader passes at once, escapes at odd offsets in
        // them, several escaped strings written out one after another.
        R"({"content":"0123456789abcdef0123456789\n0123456789abcdef\"0123456789abcdef0123\u00e9xyz",)"
        R"("edits":[{"new_string":"first line of the edit\tand more after it"},)"
        R"({"new_string":"é中 long text without escapes, but non-ASCII bytes ü in it"},)"
        R"({"new_string":"\\\\server\\share\\path\\to\\a\\file.txt and some more words"}]})",
    };
    // Mostly characters that mean something to a JSON reader: brackets, quotes, escape letters,
    // digits and parts of the literals. A control character and the two bytes of é, drawn one at a
    // time, also lead to raw controls and broken UTF-8.
    const std::string alphabet = "{}[]\":,\\/ u0123456789abcdefABCDEF-+.eEtrnl\t\n\x01\xc3\xa9";
    // With a fixed seed this generator gives the same sequence everywhere, so a failing text comes
    // up again on the next run.
    std::mt19937 random(20261229);
    int checked = 0;
    for (const std::string& sample : samples) {
        for (int round = 0; round < 3000; ++round) {
            std::string text = sample;
            const int edits = 1 + static_cast<int>(random() % 3);
            for (int e = 0; e < edits; ++e) {
                // May equal the size of the text. An insertion then appends, while erasing or
                // replacing has no character to act on and is skipped.
                const std::size_t at = random() % (text.size() + 1);
                const char c = alphabet[random() % alphabet.size()];
                switch (random() % 3) {
                    case 0:
                        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
                        break;
                    case 1:
                        if (at < text.size())
                            text.erase(at, 1);
                        break;
                    default:
                        if (at < text.size())
                            text[at] = c;
                        break;
                }
            }
            if (!ct::base::is_valid_utf8(text))
                continue;  // the hook refuses such bytes before either reader sees them
            expect_same_reading(text);
            ++checked;
        }
    }
    // Guards against a test that filters out nearly everything: of the 12000 rounds, more than
    // 3000 must pass the UTF-8 check.
    EXPECT_GT(checked, 3000);
}

TEST(EventInput, StringsWithoutEscapesViewTheText) {
    const std::string text = R"({"plain":"abc","escaped":"a\nb"})";
    const auto event = parse_event(text, 128);
    ASSERT_TRUE(event);
    const std::string_view plain = event->root().find("plain")->text();
    EXPECT_EQ(plain, "abc");
    // The view has to point into the input itself, so no copy was made and text must outlive the
    // event. The escaped string cannot work that way, as its decoded form differs from the input;
    // only its content is checked.
    EXPECT_GE(plain.data(), text.data());
    EXPECT_LT(plain.data(), text.data() + text.size());
    EXPECT_EQ(event->root().find("escaped")->text(), "a\nb");
    EXPECT_EQ(event->root().find("missing"), nullptr);
    // Looking up a key in something that is not an object gives null, just as a missing key does.
    EXPECT_EQ(event->root().find("plain")->find("x"), nullptr);
}

}  // namespace
}  // namespace ct::hook
