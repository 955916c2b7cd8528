// The plain-form reader against the full reader and the writers: over generated trees and
// many damaged copies of their texts, every text it accepts reads to a value that both the
// canonical writer and the compact writer give back byte for byte, and two accepted texts
// are the same value exactly when they are the same bytes.
#include "ct-base/plain_json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/canonical_json.hpp"
#include "ct-base/json_equal.hpp"
#include "ct-base/json_strict.hpp"

namespace ct::base::json {
namespace {

class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // A tree that is mostly within the plain form, with now and then a piece that is not.
    Json object(int depth) {
        // The drawn count is an upper bound: a name drawn twice overwrites its earlier value, so
        // the tree itself has no repeated keys.
        Json out = Json::object();
        const int members = pick(0, 5);
        for (int i = 0; i < members; ++i)
            out[text(name())] = value(depth + 1);
        return out;
    }

    std::string mutate(std::string text) {
        // Mostly bytes with a meaning in JSON, so that many edits give almost valid texts; the
        // rest are whitespace, control bytes and the two halves of a multi-byte character, which
        // an edit can place alone.
        static const std::string kBytes = "{}[]\":,-.0123456789eE+tfnrulas \\/\t\n\xC3\xA9\x7F\x01";
        const int edits = pick(1, 3);
        // Erasing may empty a short text between edits. The check then stops the loop, because
        // pick(0, -1) would be an invalid range for the distribution.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            const auto at = static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
            const char byte = kBytes[static_cast<std::size_t>(pick(0, static_cast<int>(kBytes.size()) - 1))];
            switch (pick(0, 3)) {
                case 0: text[at] = byte; break;
                case 1: text.insert(at, 1, byte); break;
                case 2: text.erase(at, 1); break;
                default: {
                    const auto other = static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1));
                    std::swap(text[at], text[other]);
                }
            }
        }
        return text;
    }

    // Both bounds are inclusive, so index draws pass size - 1. The standard leaves the
    // distribution's algorithm open: the same seed can give other trees with another standard
    // library.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  private:
    std::string name() {
        static const char* const kNames[] = {"a", "b", "op", "ts", "pid", "audit_seq", "remote_hash", "Z", "a b",
                                             "\xC3\xA9", "\xEE\x80\x80", "q\"", "n\n", "", "aa", "ab"};
        return kNames[pick(0, static_cast<int>(std::size(kNames)) - 1)];
    }

    Json value(int depth) {
        // Beyond depth 6 the draw stops at case 6, which leaves scalars, so the recursion ends: a
        // container made at depth 6 fills itself with values at depth 7, and those cannot nest
        // further. Below that, 8 and 9 both lead to an object.
        switch (pick(0, depth > 6 ? 6 : 9)) {
            case 0: return Json(nullptr);
            case 1: return Json(pick(0, 1) == 1);
            case 2: {
                // The list straddles the digit limit of the plain form: 999999999999999 with 15
                // digits is inside it, 1000000000000000 with 16 is not.
                static const std::int64_t kNumbers[] = {0, 1, -1, 7, 42, -42, 999999999999999, -999999999999999,
                                                        1000000000000000, 9007199254740991, -9007199254740991};
                const std::int64_t n = kNumbers[pick(0, static_cast<int>(std::size(kNumbers)) - 1)];
                // Non-negative numbers are stored as unsigned, the kind the parser gives them, so
                // a generated tree and its reparsed text agree in number kind as well.
                return n >= 0 ? Json(static_cast<std::uint64_t>(n)) : Json(n);
            }
            case 3: {
                static const double kFloats[] = {1.5, -0.0, 0.1, 1e21, 2.0, -3.25};
                return Json(kFloats[pick(0, static_cast<int>(std::size(kFloats)) - 1)]);
            }
            case 4:
            case 5: {
                static const char* const kTexts[] = {"", "x", "dev-own", "a/b", "~!@#$%^&*()", "two words",
                                                     "\xC3\xA9t\xC3\xA9", "line\nbreak", "tab\t", "q\"uote",
                                                     "back\\slash", "\x7F", "\x01", "0123456789abcdef"};
                return Json(text(kTexts[pick(0, static_cast<int>(std::size(kTexts)) - 1)]));
            }
            case 6: return Json(text("s" + std::to_string(pick(0, 9))));
            case 7: {
                Json out = Json::array();
                const int items = pick(0, 4);
                for (int i = 0; i < items; ++i)
                    out.push_back(value(depth + 1));
                return out;
            }
            default: return object(depth);
        }
    }

    std::mt19937 random_;
};

// Checks every promise the plain form makes for one accepted text.
void expect_plain_promises(const std::string& text, const std::vector<PlainMember>& members) {
    // A failed ASSERT in this helper leaves the helper, not the calling test, which goes on with
    // its next text.
    auto doc = parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    EXPECT_FALSE(doc->any_key_repeated()) << text;
    ASSERT_TRUE(doc->root().is_object()) << text;
    const auto canonical = write_canonical(doc->root());
    ASSERT_TRUE(canonical.ok()) << text;
    // Holding both writers to the original bytes is what lets a caller use an accepted text as its
    // own canonical form without writing it again.
    EXPECT_EQ(*canonical, text);
    EXPECT_EQ(to_std(write_compact(doc->root())), text);
    ASSERT_EQ(members.size(), doc->root().size()) << text;
    for (const PlainMember& member : members) {
        const Json* value = find_member(doc->root(), member.name);
        ASSERT_NE(value, nullptr) << text;
        // A member's value is a piece of JSON text, not a decoded value, so it must parse as a
        // document of its own and equal what the full reader found under that name.
        auto member_doc = parse(member.value);
        ASSERT_TRUE(member_doc.ok()) << text;
        EXPECT_TRUE(same_json_value(member_doc->root(), *value)) << text;
        // The whole-number helper must answer exactly for non-negative integers: 5 gives a value,
        // while -5, true or a string gives none.
        EXPECT_EQ(plain_whole_number(member.value).has_value(),
                  value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0))
            << text;
        EXPECT_EQ(plain_text_value(member.value).has_value(), value->is_string()) << text;
    }
}

TEST(PlainJson, EveryAcceptedTextReadsAndWritesBackAsItself) {
    Generator generate(20261229);
    std::vector<PlainMember> members;
    int accepted = 0;
    int accepted_damaged = 0;
    std::vector<std::string> kept;
    for (int round = 0; round < 1500; ++round) {
        const Json tree = generate.object(0);
        const auto canonical = write_canonical(tree);
        std::vector<std::string> texts{to_std(write_compact(tree))};
        if (canonical)
            texts.push_back(*canonical);
        // Even rounds damage the compact text and odd ones the canonical text. When the tree has
        // no canonical form, all eight copies start from the compact one.
        for (int k = 0; k < 8; ++k)
            texts.push_back(generate.mutate(texts[static_cast<std::size_t>(k % 2 == 0 || !canonical ? 0 : 1)]));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (!read_plain_object(texts[i], members)) {
                // The vector is reused from text to text, so a refusal must leave it empty;
                // otherwise members of an earlier or half-read text could pass for this one's.
                EXPECT_TRUE(members.empty());
                continue;
            }
            ++accepted;
            // With a canonical text, indexes 0 and 1 are undamaged; without one, only index 0 is.
            // From 2 on a text is a damaged copy in both cases.
            if (i >= 2)
                ++accepted_damaged;
            expect_plain_promises(texts[i], members);
            // The cap holds the comparison of pairs below to 300 x 300 = 90,000. Skipping a text
            // equal to the last one kept drops the common case where the compact and canonical
            // forms of a tree are the same.
            if (kept.size() < 300 && (kept.empty() || kept.back() != texts[i]))
                kept.push_back(texts[i]);
        }
    }
    // The generator reaches both sides of the form, damaged texts included.
    EXPECT_GT(accepted, 500);
    // Without these lower bounds a reader that refused everything would pass, since the promises
    // are checked for accepted texts alone.
    EXPECT_GT(accepted_damaged, 50);

    // Equal values are equal bytes, and only they.
    std::vector<Json> values;
    for (const std::string& text : kept)
        values.push_back(parse(text).value().release());
    // Runs over ordered pairs, including a text with itself, so both directions are covered: equal
    // bytes must give equal values, and different bytes different ones.
    for (std::size_t i = 0; i < kept.size(); ++i)
        for (std::size_t j = 0; j < kept.size(); ++j)
            EXPECT_EQ(same_json_value(values[i], values[j]), kept[i] == kept[j]) << kept[i] << " / " << kept[j];
}

TEST(PlainJson, TheFormsEdgesAreWhereTheFullReaderOrTheWritersWouldDiffer) {
    const struct {
        const char* text;
        bool plain;
    } cases[] = {
        {R"({})", true},
        {R"({"a":1,"b":[true,false,null,"x",{}],"c":{"d":-5}})", true},
        {R"({"a":999999999999999})", true},
        {R"({"a":1000000000000000})", false},   // beyond the digits the form takes
        {R"({"a":-0})", false},                 // reads as a double, written "0"
        {R"({"a":0})", true},
        {R"({"a":01})", false},
        {R"({"a":1.0})", false},
        {R"({"a":1e2})", false},
        {R"({"a":-})", false},
        {R"({"b":1,"a":2})", false},            // names out of order
        {R"({"a":1,"a":2})", false},            // repeated
        {R"({"a":"\u0041"})", false},
        {R"({"a":"\""})", false},
        {"{\"a\":\"\xC3\xA9\"}", false},
        {"{\"a\":\"\x7F\"}", false},
        {"{\"a\":\"\x01\"}", false},
        {R"({ "a":1})", false},
        {R"({"a":1} )", false},
        {R"({"a":1})" "\n", false},
        {R"([1])", false},
        {R"("a")", false},
        {R"({"a":tru})", false},
        {R"({"a":[1,]})", false},
        {R"({"a":[,1]})", false},
        {R"({"a":1,})", false},
        {R"({"a"})", false},
        {R"({"a":1}{})", false},
        {"", false},
        // Long strings are read sixteen bytes a step: a stop byte at any place of a block.
        {R"({"a":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})", true},
        {"{\"a\":\"0123456789abcdef0123\xC3\xA9" "456789abcdef\"}", false},
        {"{\"a\":\"0123456789abcdef01234567\x7F" "9abcdef\"}", false},
        {"{\"a\":\"0123456789abcdef0123456789abcde\x1F\"}", false},
        {R"({"a":"0123456789abcdef0123456789abc\def"})", false},
        {R"({"a":"0123456789abcdef0123456789abcdef","b":"0123456789abcdef"})", true},
        {R"({"a":"0123456789abcdef0123456789abcdef)", false},
    };
    std::vector<PlainMember> members;
    for (const auto& c : cases) {
        // A refused text is a plain false with no reason attached, so the reader cannot tell a
        // caller whether the text is broken JSON or valid JSON in another form.
        EXPECT_EQ(read_plain_object(c.text, members), c.plain) << c.text;
        if (c.plain)
            expect_plain_promises(c.text, members);
    }
    // Nesting: up to the form's depth, and refused one level beyond.
    const auto nested = [](std::size_t depth) {
        // The innermost {} counts as a level, hence the loops start at 1: depth 1 is {} and depth
        // 3 is {"a":{"a":{}}}.
        std::string text;
        for (std::size_t i = 1; i < depth; ++i)
            text += "{\"a\":";
        text += "{}";
        for (std::size_t i = 1; i < depth; ++i)
            text += "}";
        return text;
    };
    // Testing the limit and the level just above it catches an off-by-one in either direction, and
    // taking both from the constant keeps the test valid if the limit changes.
    EXPECT_TRUE(read_plain_object(nested(kPlainMaxDepth), members));
    EXPECT_FALSE(read_plain_object(nested(kPlainMaxDepth + 1), members));
    // A text with a NUL is not plain (the full reader refuses what follows it).
    EXPECT_FALSE(read_plain_object(std::string("{\"a\":\"\0\"}", 9), members));
}

}  // namespace
}  // namespace ct::base::json
