// Reply lines read as text: what the one pass vouches for comes out exactly as the tree's
// indented form, and every line it does not vouch for is left to the tree, which alone
// refuses malformed lines.
#include "ct-mcp/reply_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"
#include "ct-base/json_strict.hpp"

namespace ct::mcp {
namespace {

// The result is pasted in as raw text, so callers can place malformed JSON at an exact spot. The
// surrounding line is well-formed and has the fixed id 7.
std::string reply_with(std::string_view result) { return R"({"id":7,"ok":true,"result":)" + std::string(result) + "}"; }

// The tree's reading of a reply line: its id and its result written indented, as the tool
// result writes a value; none when the tree refuses the line or finds no reply.
struct TreeReading {
    std::uint64_t id = 0;
    std::string indented;
};
std::optional<TreeReading> tree_reading(std::string_view line) {
    auto doc = ct::base::json::parse(line);
    if (!doc)
        return std::nullopt;
    const ct::base::json::Json* id = ct::base::json::find_member(doc->root(), "id");
    const ct::base::json::Json* result = ct::base::json::find_member(doc->root(), "result");
    // An id that is missing, negative, fractional or a string gives no number, and so no reading.
    // The ok member is not consulted, so a line with ok false still gives a reading if it has an
    // id and a result.
    const auto number = id ? ct::base::json::read_unsigned(*id) : std::nullopt;
    if (!number || result == nullptr)
        return std::nullopt;
    return TreeReading{*number, ct::base::json::to_std(ct::base::json::write_indented(*result))};
}

std::string indented_from_text(std::string_view text) {
    std::string out;
    append_indented(text, out);
    return out;
}

// For example, nested(2, "1") gives [[1]].
std::string nested(std::size_t levels, std::string_view inside) {
    return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

TEST(ReplyText, WhatTheScanVouchesForIsIndentedAsTheTreeIndentsIt) {
    // These samples sit on the edges of what may be copied through unchanged: integers at the
    // 64-bit limits, escapes in the spelling the tree itself writes, and keys rising in byte
    // order, where "cafe" comes before "caf\xC3\xA9" because 0x65 is below 0xC3. The last two
    // reach the deepest nesting allowed: 126 arrays, or 124 arrays plus an object and its array,
    // make 127 levels with the line's own object.
    const std::vector<std::string> results = {
        "[]",
        "{}",
        "[{}]",
        "[[]]",
        "[[],{},[{}]]",
        "[1,-2,0,18446744073709551615,-9223372036854775808,9223372036854775807]",
        "[true,false,null]",
        R"({"a":{"b":{"c":[true,false,null]}},"b":[]})",
        R"([{"attributes":{"env":"prod","team":"a b"},"kind":"http","name":"openai","type":"api"},{"kind":"static","name":"x","type":"t"}])",
        R"(["q\"b\\s\b\f\n\r\t","\u0000\u0001\u001f\u000b\u000e\u0010","raw delete: )" "\x7F" R"("])",
        R"(["a\\","\\\"","\\\\\"x","\"\"",""])",
        R"(["[{,:}]","  spaced  ",":",",","}","]"])",
        "[\"\xC3\xA9\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\xC2\x80\"]",
        R"({"":1,"A":2,"_":3,"a":4,"aa":5,"b":6})",
        "{\"cafe\":1,\"caf\xC3\xA9\":2,\"z\":3,\"\xC3\xA9\":4}",
        " [ 1 , { \"a\" : 2 ,\t\"b\" :\r\n[ ] } , \"x\" ] ",
        R"([{"name":"a/b","value":"http://x/"}])",
        nested(126, "1"),
        nested(124, "{\"a\":[]}"),
    };
    for (const std::string& result : results) {
        const std::string line = reply_with(result);
        const auto scanned = scan_reply_line(line);
        ASSERT_TRUE(scanned) << result;
        EXPECT_EQ(scanned->id, 7u);
        const std::string_view text = std::string_view(line).substr(scanned->result_offset, scanned->result_size);
        // The reported range starts at the value's first character and ends at its last, so spaces
        // around the result are left out while those inside remain. The expected side trims the
        // sample in the same way.
        EXPECT_EQ(text, std::string_view(result).substr(result.find_first_not_of(' '),
                                                          result.find_last_not_of(' ') - result.find_first_not_of(' ') + 1));
        EXPECT_EQ(scanned->result_is_array, text.front() == '[') << result;
        const auto tree = tree_reading(line);
        ASSERT_TRUE(tree) << result;
        // The property that matters: indenting straight from the text gives the same bytes as
        // parsing and writing the tree.
        EXPECT_EQ(indented_from_text(text), tree->indented) << result;
    }
}

TEST(ReplyText, TheLinesMembersMayComeInAnyOrderAndAroundWhiteSpace) {
    // Unknown members are passed over, even nested ones. The line's own members need no sorting,
    // as "zzz" before "aaa" shows, whereas keys inside the result do, since the result is what
    // gets written out.
    const char* const lines[] = {
        R"({"result":[1],"ok":true,"id":3})",
        R"(  {"ok":true , "id" : 3,"result" :[1] , "extra":{"b":[{}],"c":"x"}} )",
        R"({"zzz":null,"id":3,"aaa":-1,"ok":true,"result":[1]})",
    };
    for (const char* line : lines) {
        const auto scanned = scan_reply_line(line);
        ASSERT_TRUE(scanned) << line;
        EXPECT_EQ(scanned->id, 3u);
        EXPECT_EQ(std::string_view(line).substr(scanned->result_offset, scanned->result_size), "[1]");
    }
}

// Lines the scan hands to the tree. `tree_accepts` says whether the tree reads a reply from
// the line: the scan declines many lines the tree reads, and never vouches for one it refuses.
TEST(ReplyText, LeavesToTheTreeEveryLineItCannotVouchFor) {
    struct Case {
        std::string line;
        bool tree_accepts;
    };
    // Overlong forms, a lone continuation byte, a sequence cut short, encoded surrogates, code
    // points above U+10FFFF and bytes that never occur in UTF-8. Their valid neighbours, such as
    // F4 8F BF BF, are among the accepted samples above.
    const std::string bad_utf8[] = {"\xC0\xAF", "\xC1\xBF", "\x80", "\xE4\xB8", "\xED\xA0\x80", "\xED\xBF\xBF",
                                    "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\xE0\x80\xAF", "\xF0\x80\x80\xAF"};
    // The scan's text is copied, not rewritten, so a valid line must still be declined when the
    // tree would change its spelling, key order or repeated keys. Some unsuccessful replies are
    // marked true because tree_reading asks just for an id and a result. The NUL cases give the
    // string an explicit length, as a plain literal would end at the NUL. The two nested cases are
    // one level deeper than the accepted ones, 128 with the line's own object, and the tree
    // refuses them too.
    std::vector<Case> cases = {
        // The tree reads these and writes them back otherwise.
        {reply_with(R"(["\/"])"), true},
        {reply_with(R"(["\u0041"])"), true},
        {reply_with(R"(["\u00e9"])"), true},
        {reply_with(R"(["\u001F"])"), true},
        {reply_with(R"(["\u0009"])"), true},
        {reply_with(R"(["\u000a"])"), true},
        {reply_with(R"(["\u007f"])"), true},
        {reply_with(R"(["\ud83d\ude00"])"), true},
        {reply_with("[1.5]"), true},
        {reply_with("[1.0]"), true},
        {reply_with("[1e3]"), true},
        {reply_with("[1E3]"), true},
        {reply_with("[-0]"), true},
        {reply_with("[18446744073709551616]"), true},
        {reply_with("[-9223372036854775809]"), true},
        {reply_with(R"({"b":1,"a":2})"), true},
        {reply_with(R"({"a":1,"a":2})"), true},
        {reply_with(R"([{"\u0061":1}])"), true},
        {reply_with(R"([{"a\"b":1}])"), true},
        {R"({"id":1,"ok":true,"result":[1],"result":[2]})", true},
        {R"({"id":1,"id":2,"ok":true,"result":[1]})", true},
        {R"({"id":1,"ok":true,"ok":true,"result":[1]})", true},
        {R"({"i\u0064":1,"ok":true,"result":[1]})", true},
        {R"({"id":1,"ok":true,"result":[1],"extra":1.5})", true},
        // Not successful replies.
        {R"({"id":1,"ok":false,"error":"e"})", false},
        {R"({"id":1,"ok":false,"result":[1]})", true},
        {R"({"op":"remote.approval.resolved","params":{}})", false},
        {R"({"id":1,"ok":true,"result":[1],"op":"x"})", true},
        {R"({"id":-1,"ok":true,"result":[1]})", false},
        {R"({"id":1.5,"ok":true,"result":[1]})", false},
        {R"({"id":"1","ok":true,"result":[1]})", false},
        {R"({"ok":true,"result":[1]})", false},
        {R"({"id":1,"result":[1]})", true},
        {R"({"id":1,"ok":"true","result":[1]})", true},
        {R"({"id":1,"ok":true})", false},
        {R"({})", false},
        {R"([{"id":1,"ok":true,"result":[1]}])", false},
        // Malformed: the tree refuses them too.
        {reply_with("[1]") + " x", false},
        {reply_with("[1]") + "}", false},
        {reply_with("[1]") + std::string("\0", 1), false},
        {reply_with("[1]") + std::string("\0", 1) + "{}", false},
        {"\xEF\xBB\xBF" + reply_with("[1]"), false},
        {reply_with("[1,]"), false},
        {reply_with("[,1]"), false},
        {reply_with("[1 2]"), false},
        {reply_with("{,}"), false},
        {reply_with(R"({"a"})"), false},
        {reply_with(R"({"a":})"), false},
        {reply_with(R"({"a" 1})"), false},
        {reply_with(R"({1:1})"), false},
        {reply_with("[01]"), false},
        {reply_with("[-]"), false},
        {reply_with("[-01]"), false},
        {reply_with("[+1]"), false},
        {reply_with("[.5]"), false},
        {reply_with("[1.]"), false},
        {reply_with("[1e]"), false},
        {reply_with("[1e400]"), false},
        {reply_with("[tru]"), false},
        {reply_with("[nul]"), false},
        {reply_with("[True]"), false},
        {reply_with("[\"a]"), false},
        {reply_with("[\"a\tb\"]"), false},
        {reply_with("[\"a\nb\"]"), false},
        {reply_with(R"(["\x"])"), false},
        {reply_with(R"(["\u00"])"), false},
        {reply_with(R"(["\u00g0"])"), false},
        {reply_with(R"(["\ud800"])"), false},
        {reply_with(R"(["\udc00"])"), false},
        {reply_with("['a']"), false},
        {reply_with("[\x0B]"), false},
        {reply_with("[\xC2\xA0" "1]"), false},
        {reply_with(nested(127, "1")), false},
        {reply_with(nested(125, "{\"a\":[]}")), false},
        {R"({"id":1,"ok":true,"result":[1])", false},
        {R"({"id":1,"ok":true,"result":)", false},
        {R"({"id":1,"ok":tr)", false},
        {"", false},
        {"not json", false},
    };
    // Each bad sequence is tried inside the result and in a key outside it, because the scan has
    // to check the whole line and not just the part it hands on.
    for (const std::string& bytes : bad_utf8) {
        cases.push_back({reply_with("[\"a" + bytes + "\"]"), false});
        cases.push_back({"{\"id\":1,\"ok\":true,\"result\":[1],\"x" + bytes + "\":1}", false});
    }
    for (const Case& c : cases) {
        EXPECT_FALSE(scan_reply_line(c.line)) << c.line;
        // Checking the tree as well keeps the table honest about which lines are malformed and
        // which are merely left to the slower path.
        EXPECT_EQ(tree_reading(c.line).has_value(), c.tree_accepts) << c.line;
    }
}

// Lines made by cutting, changing and adding bytes in replies: whenever the scan vouches for
// one, the tree reads the same id and writes the same indented text.
TEST(ReplyText, EveryLineTheScanVouchesForTheTreeReadsTheSameWay) {
    const std::vector<std::string> seeds = {
        reply_with(R"([{"attributes":{"a":"b\n"},"kind":"http","name":"n-1","type":"api"},{"kind":"static","name":"\u0001","type":"t"}])"),
        reply_with("[\"\xC3\xA9\xF0\x9F\x98\x80\",[1,-2,[]],{\"a\":{},\"b\":null,\"c\":true}]"),
        R"({"extra":[{"a":0}],"id":12345,"ok":true,"result":[["\\\"",""]]})",
    };
    // The array begins with a NUL byte, so the alphabet is built with an explicit length. The
    // minus one drops the literal's terminator, which would otherwise add a second NUL.
    const char odd_bytes[] = "\0\x01\x1F\x7F\xC3\xA9\xE4\xB8\xAD\xED\xA0\xF0\x9F\x98\x80\xFF";
    const std::string alphabet =
        std::string("\"\\{}[],: \t\n0159-+.eEtrufalsn/ux") + std::string(odd_bytes, sizeof odd_bytes - 1);
    // A fixed seed makes each run try the same lines. The raw generator output is reduced with %
    // because the standard fixes that output, while the library distributions may differ between
    // implementations.
    std::mt19937 random(20261220);
    std::size_t vouched = 0;
    for (int round = 0; round < 40000; ++round) {
        // The rounds take the three seeds in turn, and each starts from an unchanged copy.
        std::string line = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        // One to three edits. The loop stops once the line is empty, since the choice of position
        // would otherwise take a remainder by zero.
        for (int e = 0; e < edits && !line.empty(); ++e) {
            const std::size_t at = random() % line.size();
            const char byte = alphabet[random() % alphabet.size()];
            switch (random() % 4) {
                case 0:
                    line[at] = byte;
                    break;
                case 1:
                    line.erase(at, 1);
                    break;
                case 2:
                    line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), byte);
                    break;
                default:
                    // Cuts off everything from the chosen position on. Position 0 leaves an empty
                    // line.
                    line.resize(at);
                    break;
            }
        }
        const auto scanned = scan_reply_line(line);
        // Declining is allowed for any line, so it proves nothing either way. Only lines the scan
        // accepts are held against the tree.
        if (!scanned)
            continue;
        // Counted because the property would also hold for a scan that declined everything. The
        // check after the loop rules that out.
        ++vouched;
        const auto tree = tree_reading(line);
        // Has to stop the test here, as the next lines read through tree.
        ASSERT_TRUE(tree) << line;
        EXPECT_EQ(scanned->id, tree->id) << line;
        EXPECT_EQ(indented_from_text(std::string_view(line).substr(scanned->result_offset, scanned->result_size)), tree->indented)
            << line;
    }
    // The edits leave many lines well-formed: the property is tried on a good number of them.
    EXPECT_GT(vouched, 1000u);
}

TEST(ReplyText, TheIndentedTextIsAppendedAfterWhatTheOutputHolds) {
    std::string out = "Credentials:\n";
    // Indentation starts at column zero whatever the output already holds, and the heading stays
    // untouched. The empty object is written as {} on one line, and the text ends without a
    // newline.
    append_indented(R"([{"a":[1,{}]}])", out);
    EXPECT_EQ(out, "Credentials:\n[\n  {\n    \"a\": [\n      1,\n      {}\n    ]\n  }\n]");
}

}  // namespace
}  // namespace ct::mcp
