// The span readers against the tree and the canonical writer they stand in for, over many
// seeded texts and their damaged forms: a text they accept as canonical is the writer's own
// text, two texts they call the same read as one tree, and the grant's signing bytes cut from
// its text are the long road's bytes, or its error, every time.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ct-base/json_equal.hpp"
#include "ct-records/canonical_spans.hpp"
#include "ct-records/canonical_text.hpp"
#include "ct-records/grant.hpp"
#include "ct-records/grant_text.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::text_of;

// Pieces of strings and names that the writers treat each in their own way: escapes, control
// bytes, DEL, two- and three-byte characters, U+2028, characters from U+E000 up and beyond
// U+FFFF (where byte order and UTF-16 order differ), and bytes that are no UTF-8.
const char* const kPieces[] = {"a",  "Z",  "sig", "0",  " ",        "!",            "\"",       "\\", "/",
                               "\n", "\t", "\x01", "\x1f", "\x7f", "\xc3\xa9",    "\xe2\x80\xa8", "\xee\x80\x80",
                               "\xef\xbf\xbd",     "\xf0\x9f\x98\x80", "\xff",     "\xc3"};

class JsonMaker {
  public:
    explicit JsonMaker(std::uint32_t seed) : random_(seed) {}

    std::string text(std::size_t most) {
        std::string out;
        const std::size_t n = pick(most + 1);
        for (std::size_t k = 0; k < n; ++k)
            out += kPieces[pick(std::size(kPieces))];
        return out;
    }

    Json value(int depth) {
        switch (pick(depth > 3 ? 6 : 8)) {
            case 0: return Json(nullptr);
            case 1: return Json(pick(2) == 1);
            case 2: return Json(integer());
            case 3: return Json(static_cast<std::uint64_t>(9007199254740991ULL + pick(3)));
            case 4: return Json(pick(4) == 0 ? -0.0 : pick(2) == 0 ? 1.5 : 1e300);
            case 5: return Json(ct::base::json::text(text(4)));
            case 6: {
                Json list = Json::array();
                for (std::size_t k = pick(4); k > 0; --k)
                    list.push_back(value(depth + 1));
                return list;
            }
            default: {
                Json object = Json::object();
                for (std::size_t k = pick(5); k > 0; --k)
                    object[ct::base::json::text(text(3))] = value(depth + 1);
                return object;
            }
        }
    }

    std::int64_t integer() {
        const std::int64_t values[] = {0, 1, -1, 7, 10, -250, 1718000000, 9007199254740991, -9007199254740991,
                                       -9007199254740992};
        return values[pick(std::size(values))];
    }

    // `text` damaged once: a byte changed or dropped, white space, an escape written another
    // way, a number in another form.
    std::string damaged(std::string text) {
        if (text.empty())
            return text;
        const std::size_t at = pick(text.size());
        static const char kBytes[] = "{}[],:\"\\ 0-.eEu1aA";
        switch (pick(7)) {
            case 0: text[at] = kBytes[pick(sizeof kBytes - 1)]; break;
            case 1: text.erase(at, 1); break;
            case 2: text.insert(at, pick(2) == 0 ? " " : "\n"); break;
            case 3: {
                // A plain character as \u00xx (in either case) or a short escape as \u00xx.
                static const char* const kEscapes[][2] = {
                    {"a", "\\u0061"}, {"Z", "\\u005A"}, {"\\n", "\\u000a"}, {"\\t", "\\u0009"}, {"/", "\\/"},
                    {"\\u0001", "\\u0001"}, {"\\u001f", "\\u001F"}};
                const auto& pair = kEscapes[pick(std::size(kEscapes))];
                if (const auto found = text.find(pair[0], at); found != std::string::npos)
                    text.replace(found, std::string_view(pair[0]).size(), pair[1]);
                break;
            }
            case 4: {
                static const char* const kNumbers[] = {"1.0", "01", "-0", "1e2", "10E0", "2.5", "9007199254740992"};
                const std::size_t digit = text.find_first_of("0123456789", at);
                if (digit != std::string::npos) {
                    const std::size_t end = text.find_first_not_of("0123456789", digit);
                    text.replace(digit, end == std::string::npos ? std::string::npos : end - digit,
                                 kNumbers[pick(std::size(kNumbers))]);
                }
                break;
            }
            case 5: text.insert(at, kPieces[pick(std::size(kPieces))]); break;
            default: {
                // Two members of one object in the other order, where two neighbours are found.
                const std::size_t comma = text.find(",\"", at);
                const std::size_t before = comma == std::string::npos ? comma : text.rfind("{\"", comma);
                if (before != std::string::npos && text.find('{', before + 1) > comma) {
                    const std::string first = text.substr(before + 1, comma - before - 1);
                    const std::size_t end = text.find_first_of(",}", comma + 1);
                    if (end != std::string::npos) {
                        const std::string second = text.substr(comma + 1, end - comma - 1);
                        text.replace(before + 1, end - before - 1, second + "," + first);
                    }
                }
                break;
            }
        }
        return text;
    }

    std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  private:
    std::mt19937 random_;
};

std::string describe(const ct::base::Result<std::string>& result) {
    if (result)
        return "ok " + *result;
    return "error " + result.error().code.value_or("") + ": " + result.error().message;
}

TEST(CanonicalSpans, TextTakenAsCanonicalIsTheWritersOwnText) {
    JsonMaker maker(20261229);
    int taken = 0;
    for (int round = 0; round < 6000; ++round) {
        const Json value = maker.value(0);
        const auto canonical = canonical_text_of(value);
        std::vector<std::string> texts{text_of(value)};
        if (canonical) {
            texts.push_back(*canonical);
            for (int k = 0; k < 4; ++k)
                texts.push_back(maker.damaged(*canonical));
        }
        for (const std::string& text : texts) {
            if (!plainly_canonical(text))
                continue;
            ++taken;
            ASSERT_TRUE(parse_json_strict(text).ok()) << text;
            const auto rewritten = canonical_text(text);
            ASSERT_TRUE(rewritten.ok()) << text << " " << rewritten.error().message;
            ASSERT_EQ(*rewritten, text);
        }
    }
    // Most canonical texts are taken (those with a fraction, a high name or deep nesting are not).
    EXPECT_GT(taken, 3000);
}

TEST(CanonicalSpans, CanonicalTextsOfPlainValuesAreTaken) {
    const char* const texts[] = {
        R"({})", R"([])", R"("")", R"(0)", R"(-1)", R"(9007199254740991)", R"(-9007199254740991)", R"(true)",
        R"({"a":[1,{"b":null}],"b":"\"\\\b\f\n\r\t\u0001\u001f)" "\x7f" R"("})", "{\"\xc3\xa9\":\"\xf0\x9f\x98\x80\"}",
        R"({"":1,"a":2,"a!":3,"ab":4})"};
    for (const char* text : texts) {
        EXPECT_TRUE(plainly_canonical(text)) << text;
        EXPECT_EQ(canonical_text(text).value(), text);
    }
    const char* const refused[] = {
        R"({"b":1,"a":2})", R"({"a":1,"a":1})", R"({ "a":1})", R"(1.5)", R"(-0)", R"(01)", R"(1e2)",
        R"(9007199254740992)", R"("\u0041")", R"("\/")", R"("\u000a")", R"("\u001F")", R"("\u007f")", "\"\x01\"", "\"\xff\"",
        "{\"\xee\x80\x80\":1}", R"({"\n":1})", R"([1,])", R"({"a":1}x)", R"({"a":1)"};
    for (const char* text : refused)
        EXPECT_FALSE(plainly_canonical(text)) << text;
}

TEST(CanonicalSpans, TextsCalledTheSameReadAsOneTree) {
    JsonMaker maker(4242);
    int same = 0;
    for (int round = 0; round < 4000; ++round) {
        const Json value = maker.value(0);
        const std::string a = text_of(value);
        for (const std::string& b : {a, maker.damaged(a), maker.damaged(maker.damaged(a))}) {
            if (!same_value_text(a, b))
                continue;
            ++same;
            const auto left = parse_json_strict(a);
            const auto right = parse_json_strict(b);
            ASSERT_TRUE(left.ok() && right.ok()) << a << " " << b;
            ASSERT_TRUE(ct::base::json::same_json_value(*left, *right)) << a << " " << b;
            const auto first = canonical_text(a);
            const auto second = canonical_text(b);
            ASSERT_EQ(first.ok(), second.ok());
            if (first.ok()) {
                ASSERT_EQ(*first, *second);
            }
        }
    }
    EXPECT_GT(same, 4000);
    EXPECT_TRUE(same_value_text(R"({"a":1,"b":[true,"x"]})", R"({"b":[true,"x"],"a":1})"));
    EXPECT_FALSE(same_value_text(R"({"a":1,"b":2})", R"({"a":1,"a":1})"));
    EXPECT_FALSE(same_value_text(R"({"a":1,"a":1})", R"({"a":1,"a":1})"));
    EXPECT_FALSE(same_value_text(R"({"a":1})", R"({"a":1.0})"));
    EXPECT_FALSE(same_value_text(R"(["a"])", R"(["\u0061"])"));
    EXPECT_FALSE(same_value_text(R"([1,2])", R"([2,1])"));
}

// Grants of every member state, extras of every kind included, as stored (canonical), as
// written compact and damaged: the bytes cut from the text are the long road's, or its error.
TEST(GrantRecord, SigningBytesReadFromTheTextAreTheLongRoadsOwn) {
    JsonMaker maker(77);
    int compared = 0;
    int cut = 0;
    for (int round = 0; round < 1200; ++round) {
        Grant grant;
        grant.jti = "01J9ZQ4V7KX3M2N8P5R6S0" + std::to_string(1000 + round);
        grant.iss = "dev-a";
        grant.iss_kind = ApproverKind::parse("device");
        grant.aud = maker.pick(4) == 0 ? "*" : "dev-b";
        grant.scope.level = maker.pick(2) == 0 ? GrantScopeLevel::credential : GrantScopeLevel::device;
        if (maker.pick(3) != 0)
            grant.scope.credential = maker.text(5);
        if (maker.pick(2) == 0)
            grant.scope.hosts = std::vector<std::string>{"api.example.com", maker.text(3)};
        if (maker.pick(3) == 0)
            grant.scope.methods = std::vector<std::string>{};
        if (maker.pick(3) == 0)
            grant.scope.paths = std::vector<std::string>{"/items/**"};
        if (maker.pick(4) == 0)
            grant.scope.agent = maker.text(4);
        grant.scope.max_tier = maker.pick(2) == 0 ? Tier::T1 : Tier::T2;
        if (maker.pick(2) == 0)
            grant.budget = Budget{.calls = maker.pick(20), .per = BudgetPeriod::one_hour};
        grant.nbf = maker.integer();
        if (maker.pick(3) != 0)
            grant.exp = maker.integer();
        grant.origin = maker.pick(2) == 0 ? "agent" : "settings";
        if (maker.pick(4) == 0)
            grant.confirm = maker.text(3);
        grant.sig = maker.pick(5) == 0 ? maker.text(3) : "MEUCIQDx";
        for (std::size_t k = maker.pick(3); k > 0; --k)
            grant.extra_fields[ct::base::json::text(maker.text(3))] = maker.value(1);
        if (maker.pick(3) == 0)
            grant.scope.extra_fields[ct::base::json::text(maker.text(2))] = maker.value(2);

        std::vector<std::string> texts{text_of(to_json(grant))};
        if (const auto stored = to_canonical_json(grant)) {
            texts.push_back(*stored);
            for (int k = 0; k < 4; ++k)
                texts.push_back(maker.damaged(*stored));
        }
        for (const std::string& text : texts) {
            const auto read = parse_grant_json(text);
            if (!read)
                continue;
            ++compared;
            ASSERT_EQ(describe(grant_signing_bytes_read_from(*read, text)), describe(grant_signing_bytes(*read)))
                << text;
            const auto written = to_json(*read);
            if (canonical_text_without_member(text, std::string_view(written.data(), written.size()), "sig"))
                ++cut;
        }
    }
    EXPECT_GT(compared, 2400);
    // Many stored texts are cut from: not those with a fraction, a name from U+E000 up or an
    // escape the writer would not write.
    EXPECT_GT(cut, 400);
}

}  // namespace
}  // namespace ct::records
