#include "ct-hook/detection_rules.hpp"
#include "ct-hook/secret_detector.hpp"
#include "support/finding_text.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "ct-base/ascii_case.hpp"
#include "ct-base/utf.hpp"

#include <algorithm>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ct::hook {
namespace {

// Synthetic key material: a fixed cycle of letters and digits cut to length. It holds none of
// the placeholder words and has more than ten distinct characters from length 10 on.
std::string fill(std::size_t n, std::string_view cycle = "Q7mZ2vK9pT4wR8nB3jL6cH1dF5gJ0sY") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(cycle[i % cycle.size()]);
    return out;
}
std::string hex(std::size_t n) { return fill(n, "3f9a1c7e5b2d8046"); }
std::string upper(std::size_t n) { return fill(n, "Q7MZ2VK9PT4WR8NB3JL6"); }

std::string key_line(std::string_view key) { return "key: " + std::string(key) + "\n"; }

struct RuleCase {
    int number;
    const char* id;
    const char* label;
    std::string positive;
    std::string near_miss;  // a tail one short, or (rules 16, 18, 25) no trailing boundary
};

std::vector<RuleCase> rule_cases() {
    return {
        {1, "anthropic", "Anthropic API key", "sk-ant-" + fill(32), "sk-ant-" + fill(31)},
        {2, "openrouter", "OpenRouter API key", "sk-or-v1-" + fill(40), "sk-or-v1-" + fill(39)},
        {3, "openai", "OpenAI API key", "sk-proj-" + fill(20), "sk-proj-" + fill(19)},
        {4, "openai", "OpenAI-style API key (OpenAI, DeepSeek, …)", "sk-" + fill(32), "sk-" + fill(31)},
        {5, "github", "GitHub token", "ghp_" + fill(36), "ghp_" + fill(35)},
        {6, "gitlab", "GitLab token", "glpat-" + fill(20), "glpat-" + fill(19)},
        {7, "slack", "Slack token", "xoxb-" + fill(20), "xoxb-" + fill(19)},
        {8, "stripe", "Stripe secret key", "sk_live_" + fill(20), "sk_live_" + fill(19)},
        {9, "google_gemini", "Google API key (Gemini or another Google API)", "AIza" + fill(35), "AIza" + fill(34)},
        {10, "groq", "Groq API key", "gsk_" + fill(40), "gsk_" + fill(39)},
        {11, "xai", "xAI API key", "xai-" + fill(40), "xai-" + fill(39)},
        {12, "huggingface", "Hugging Face token", "hf_" + fill(30), "hf_" + fill(29)},
        {13, "replicate", "Replicate token", "r8_" + fill(30), "r8_" + fill(29)},
        {14, "perplexity", "Perplexity API key", "pplx-" + fill(40), "pplx-" + fill(39)},
        {15, "tavily", "Tavily API key", "tvly-" + fill(20), "tvly-" + fill(19)},
        {16, "firecrawl", "Firecrawl API key", "fc-" + hex(32), "fc-" + hex(32) + "é"},
        {17, "pinecone", "Pinecone API key", "pcsk_" + fill(40), "pcsk_" + fill(39)},
        {18, "npm", "npm token", "npm_" + fill(36), "npm_" + fill(36) + "中"},
        {19, "sendgrid", "SendGrid API key", "SG." + fill(22) + "." + fill(43), "SG." + fill(21) + "." + fill(43)},
        {20, "resend", "Resend API key", "re_" + fill(8) + "_" + fill(16), "re_" + fill(8) + "_" + fill(15)},
        {21, "notion", "Notion token", "ntn_" + fill(40), "ntn_" + fill(39)},
        {22, "linear", "Linear API key", "lin_api_" + fill(40), "lin_api_" + fill(39)},
        {23, "digitalocean", "DigitalOcean token", "dop_v1_" + hex(64), "dop_v1_" + hex(63)},
        {24, "sentry", "Sentry token", "sntrys_" + fill(40), "sntrys_" + fill(39)},
        {25, "aws", "AWS access key ID", "AKIA" + upper(16), "AKIA" + upper(16) + "_"},
        {26, "private_key", "private key (PEM)", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY----"},
        {27, "bearer", "JWT / bearer token", "eyJ" + fill(10) + ".eyJ" + fill(10) + "." + fill(10),
         "eyJ" + fill(10) + ".eyJ" + fill(10) + "." + fill(9)},
    };
}

std::optional<std::string> expected_hint(int rule) {
    if (rule == 25)
        return "credential_setup_aws";
    if (rule == 26)
        return "credential_set (value_file if it is in a file)";
    return std::nullopt;
}

TEST(DetectionRules, EveryRuleFindsItsFormatAndMissesTheNearMiss) {
    const auto cases = rule_cases();
    const auto& rules = build_detection_rules();
    ASSERT_EQ(rules.size(), 27u);
    ASSERT_EQ(cases.size(), 27u);

    for (const auto& c : cases) {
        SCOPED_TRACE("rule " + std::to_string(c.number));
        const auto& rule = rules[c.number - 1];
        EXPECT_EQ(rule.id, c.id);
        EXPECT_EQ(rule.label, c.label);
        EXPECT_EQ(rule.header_only, c.number == 26);

        const auto found = find_secrets(key_line(c.positive), false);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].value.view(), c.positive);
        EXPECT_EQ(found[0].id, std::optional<std::string>(c.id));
        EXPECT_EQ(found[0].label, c.label);
        EXPECT_EQ(found[0].store_hint, expected_hint(c.number));
        EXPECT_EQ(found[0].ambiguous, c.number == 4 || c.number == 9);
        const std::string masked = c.positive.substr(0, 6) + "…" + c.positive.substr(c.positive.size() - 4);
        // The PEM line has no digit and is reported all the same, shown whole.
        EXPECT_EQ(found[0].preview, c.number == 26 ? c.positive : masked);

        EXPECT_TRUE(find_secrets(key_line(c.near_miss), false).empty()) << c.near_miss;

        // Only rules 1-3 and 26 match inside a longer word, of any script; a scalar that is
        // no word character (punctuation, an invalid byte) leaves every rule matching.
        for (std::string_view word : {"é", "中", "_", "𝐀", "٣", "x"}) {
            const auto inside = find_secrets(key_line(std::string(word) + c.positive), false);
            const bool matches_inside = c.number <= 3 || c.number == 26;
            ASSERT_EQ(inside.size(), matches_inside ? 1u : 0u) << word;
            if (matches_inside) {
                EXPECT_EQ(inside[0].value.view(), c.positive) << word;
            }
        }
        for (std::string_view other : {"。", "—", "-", "\xff"}) {
            const auto after = find_secrets(key_line(std::string(other) + c.positive), false);
            ASSERT_EQ(after.size(), 1u) << other;
            EXPECT_EQ(after[0].value.view(), c.positive);
        }
    }
}

// A search looks for a key only where one of its rule's fixed starts stands.
TEST(DetectionRules, EveryKeyBeginsWithOneOfItsRulesStarts) {
    const auto& rules = build_detection_rules();
    const auto begins_with_a_start = [](const DetectionRule& rule, std::string_view key) {
        return std::any_of(rule.starts.begin(), rule.starts.end(),
                           [&](const std::string& start) { return key.starts_with(start); });
    };
    for (const auto& c : rule_cases())
        EXPECT_TRUE(begins_with_a_start(rules[c.number - 1], c.positive)) << c.positive;
    EXPECT_EQ(rules[4].starts, (std::vector<std::string>{"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"}));
    EXPECT_EQ(rules[7].starts, (std::vector<std::string>{"sk_live_", "sk_test_", "rk_live_", "rk_test_"}));
    EXPECT_EQ(rules[18].starts, (std::vector<std::string>{"SG."}));
}

TEST(DetectionRules, OtherDocumentedPrefixesOfARule) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"sk-svcacct-" + fill(20), "openai"},  {"sk-admin-" + fill(20), "openai"},
        {"gho_" + fill(36), "github"},         {"ghs_" + fill(36), "github"},
        {"github_pat_" + fill(40), "github"},  {"xoxe-" + fill(20), "slack"},
        {"rk_test_" + fill(20), "stripe"},     {"secret_" + fill(40), "notion"},
        {"doo_v1_" + hex(64), "digitalocean"}, {"dor_v1_" + hex(64), "digitalocean"},
        {"sntryu_" + hex(64), "sentry"},       {"-----BEGIN PRIVATE KEY-----", "private_key"},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", "private_key"},
    };
    for (const auto& [key, id] : keys) {
        const auto found = find_secrets(key_line(key), false);
        ASSERT_EQ(found.size(), 1u) << key;
        EXPECT_EQ(found[0].id, std::optional<std::string>(id)) << key;
        EXPECT_EQ(found[0].value.view(), key);
    }
    EXPECT_TRUE(find_secrets(key_line("-----BEGIN PUBLIC KEY-----"), false).empty());
    EXPECT_TRUE(find_secrets(key_line("-----BEGIN rsa PRIVATE KEY-----"), false).empty());
}

TEST(FindSecrets, BoundaryFailureSearchesOnFromTheNextScalar) {
    // The first candidate (after "a") reaches to the end of the text; the key that starts inside
    // it, after a hyphen, is still found.
    const std::string inner = "xoxb-" + fill(20);
    auto found = find_secrets("axoxb-" + fill(5) + "-" + inner, false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].value.view(), inner);

    const std::string second = "ghp_" + fill(40);
    found = find_secrets("_ghp_" + fill(36) + " " + second, false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].value.view(), second);

    // The start and the end of the text are boundaries.
    const std::string aws = "AKIA" + upper(16);
    found = find_secrets(aws, false);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].value.view(), aws);

    // A key that ends in a hyphen is a boundary for the next key of the same rule.
    const std::string sendgrid1 = "SG." + fill(22) + "." + fill(42) + "-";
    const std::string sendgrid2 = "SG." + fill(22, "Zq8Lm3Pv7Rt2Wx") + "." + fill(43);
    found = find_secrets(sendgrid1 + sendgrid2, false);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].value.view(), sendgrid1);
    EXPECT_EQ(found[1].value.view(), sendgrid2);
}

TEST(FindSecrets, OrderAndRepeats) {
    const std::string github1 = "ghp_" + fill(36);
    const std::string github2 = "ghp_" + fill(37);
    const std::string anthropic = "sk-ant-" + fill(32);
    const auto found =
        find_secrets("a=" + github1 + " b=" + anthropic + " c=" + github1 + " d=" + github2 + " e=" + anthropic, false);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].value.view(), anthropic);
    EXPECT_EQ(found[1].value.view(), github1);
    EXPECT_EQ(found[2].value.view(), github2);

    // A provider key after a keyword and an assignment mark is reported once, by its table rule.
    const auto once = find_secrets("GITHUB_TOKEN=" + github1 + "\npassword: \"" + github1 + "\"", true);
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(once[0].id, std::optional<std::string>("github"));
}

TEST(FindSecrets, FilteredKeysAreBlankedSoNoRuleReportsThem) {
    for (const std::string& key : {"ghp_xxxxxx" + fill(30), "ghp_" + fill(20) + "Example" + fill(9),
                                   "ghp_" + fill(36, "ab12"), "sk-ant-XXXXXX" + fill(26)}) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(find_secrets("token=" + key + "\n", true).empty());
        EXPECT_TRUE(find_secrets("token=" + key + "\n", false).empty());
        const std::string real = "ghp_" + fill(38);
        const auto after = find_secrets(key + " " + real, false);  // a skipped match ends nothing
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].value.view(), real);
        // Blanked to a space: what followed the key is a value of its own.
        const auto rest = find_secrets("password=" + key + ".Hk4mQ9zLw2Rt", true);
        ASSERT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0].value.view(), ".Hk4mQ9zLw2Rt");
        EXPECT_EQ(rest[0].label, kGenericFindingLabel);
    }
    EXPECT_TRUE(find_secrets("password=<Zq8Lm3Pv7Rt2>", true).empty());
    EXPECT_TRUE(find_secrets("password=${Zq8Lm3Pv7Rt2}", true).empty());

    // A candidate whose boundary fails is no match: it stays for the generic rule.
    const std::string glued = "_ghp_" + fill(36);
    EXPECT_TRUE(find_secrets("token=" + glued, false).empty());
    const auto generic = find_secrets("token=" + glued, true);
    ASSERT_EQ(generic.size(), 1u);
    EXPECT_EQ(generic[0].value.view(), glued);
}

TEST(FindSecrets, GenericAssignmentRule) {
    const auto found = find_secrets("pwd=Zq8Lm3Pv7Rt2", true);  // 16 bytes: the shortest finding
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].value.view(), "Zq8Lm3Pv7Rt2");
    EXPECT_EQ(found[0].label, "secret (password / token)");
    EXPECT_EQ(found[0].preview, "Zq8…");
    EXPECT_FALSE(found[0].id.has_value());
    EXPECT_FALSE(found[0].store_hint.has_value());
    EXPECT_FALSE(found[0].ambiguous);

    EXPECT_TRUE(find_secrets("pwd=Zq8Lm3Pv7Rt2", false).empty());
    EXPECT_TRUE(find_secrets("pwd=Zq8Lm3Pv7Rt", true).empty());
    EXPECT_TRUE(find_secrets("password = Zq8Lm3Pv7Rt", true).empty());  // 11 characters
    const auto thirteen = find_secrets("password = Zq8Lm3Pv7Rt2W", true);
    ASSERT_EQ(thirteen.size(), 1u);
    EXPECT_EQ(thirteen[0].preview, "Zq8Lm3…Rt2W");

    const std::vector<std::pair<std::string, std::string>> values = {
        {"\"api_key\": \"Zq8Lm3Pv7Rt2\"", "Zq8Lm3Pv7Rt2"},
        {"API-Key is `Zq8Lm3Pv7Rt2`", "Zq8Lm3Pv7Rt2"},
        {"export MY_SECRET='Zq8Lm3Pv7Rt2Wx'", "Zq8Lm3Pv7Rt2Wx"},
        {"PASSWORD：Zq8Lm3Pv7Rt2，其他", "Zq8Lm3Pv7Rt2"},
        {"我的密码是 Zq8Lm3Pv7Rt2；谢谢", "Zq8Lm3Pv7Rt2"},
        {"令牌为\u3000Zq8Lm3Pv7Rt2\u00a0end", "Zq8Lm3Pv7Rt2"},
        {"token: Zq8Lm3Pv7Rt2,other", "Zq8Lm3Pv7Rt2"},
    };
    for (const auto& [text, value] : values) {
        const auto hit = find_secrets(text, true);
        ASSERT_EQ(hit.size(), 1u) << text;
        EXPECT_EQ(hit[0].value.view(), value) << text;
    }
}

TEST(PlaceholderFilter, ExamplesReferencesAndThinValuesFail) {
    EXPECT_TRUE(passes_placeholder_filter("Zq8Lm3Pv7R"));
    EXPECT_TRUE(passes_placeholder_filter("a1中文字体漢語密码"));  // ten distinct scalars
    for (std::string_view value :
         {"Zq8Lm3Pv7Rxxxxxx", "Zq8Lm3Pv7R***", "Zq8Lm3Pv7R...", "Zq8Lm3Pv7R…", "YourZq8Lm3Pv7R",
          "Zq8EXAMPLELm3Pv7R", "Zq8Lm3Pv7RPlaceHolder", "dummyZq8Lm3Pv7R", "Zq8Lm3Pv7R_REDACTED", "${Zq8Lm3Pv7R}",
          "<Zq8Lm3Pv7R>", "process.env.Zq8Lm3Pv7R", "os.environ[Zq8Lm3Pv7R]", "ZqLmPvRtWxYb", "1234567890123",
          "Zq8Lm3Pv7Zq8Lm3Pv7", "a1é中文字体漢"})
        EXPECT_FALSE(passes_placeholder_filter(value)) << value;
}

// Values that pass the digit, letter and ten-scalar tests: the filter's answer is then the
// placeholder pattern's alone, so RE2 is the reference for the marks.
constexpr std::string_view kRichStem = "Zq8Lm3Pv7R";

bool pattern_finds_mark(std::string_view value) {
    return re2::RE2::PartialMatch(value, placeholder_pattern());
}

void expect_filter_follows_pattern(const std::string& value) {
    ASSERT_NE(value.find(kRichStem), std::string::npos);
    EXPECT_EQ(passes_placeholder_filter(value), !pattern_finds_mark(value)) << value;
}

std::string every_scalar() {
    std::string scalars;
    for (char32_t code = 1; code < 0x110000; ++code)
        if (code < 0xD800 || code > 0xDFFF)
            ct::base::append_utf8(scalars, code);
    return scalars;
}

// The word with one letter written in one of the forms RE2's (?i) matches it with, for every
// letter and form: RE2, asked over every scalar, says which those are.
std::vector<std::string> folded_spellings(const std::string& word) {
    static const std::string scalars = every_scalar();
    std::vector<std::string> spellings;
    for (std::size_t at = 0; at < word.size(); ++at) {
        const char letter = word[at];
        if (letter < 'a' || letter > 'z')
            continue;
        const re2::RE2 folded(std::string("(?i)(") + letter + ")");
        re2::StringPiece rest(scalars);
        std::string form;
        std::size_t forms = 0;
        while (re2::RE2::FindAndConsume(&rest, folded, &form)) {
            ++forms;
            spellings.push_back(word.substr(0, at) + form + word.substr(at + 1));
        }
        EXPECT_GE(forms, 2u) << letter;  // at least its two cases
    }
    return spellings;
}

// Each letter of each mark in every form its case folding gives it: the ASCII forms, and "ſ"
// for s, which only the pattern can see.
TEST(PlaceholderFilter, MarksInEveryFormTheirLettersFold) {
    for (const std::string mark :
         {"xxxxxx", "your", "example", "placeholder", "dummy", "redacted", "process.env", "os.environ"}) {
        for (const std::string& written : folded_spellings(mark)) {
            for (const std::string& value :
                 {std::string(kRichStem) + written, written + std::string(kRichStem),
                  "a" + std::string(kRichStem) + ct::base::ascii_upper(written) + "b"}) {
                EXPECT_FALSE(passes_placeholder_filter(value)) << value;
                expect_filter_follows_pattern(value);
            }
        }
    }
}

// Marks whole and cut at a value's edges, marks broken by a byte, and the ends of "<…>".
TEST(PlaceholderFilter, MarksAtTheEdgesOfAValue) {
    const std::string stem(kRichStem);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"xxxxxx" + stem, false},        {stem + "XxXxXx", false},         {stem + "xxxxx", true},
        {"xxxxx" + stem + "x", true},    {"xxx_xxx" + stem, true},         {stem + "***", false},
        {"**" + stem + "*", true},       {stem + "...", false},            {".." + stem + ".", true},
        {stem + "…", false},             {stem + "\xE2\x80", true},        {"YOUR" + stem, false},
        {"you" + stem + "r", true},      {stem + "exampl", true},          {"xample" + stem, true},
        {stem + "PLACEHOLDER", false},   {stem + "placeholde", true},      {"dumm" + stem + "y", true},
        {stem + "Redacted", false},      {stem + "redacte", true},         {"${" + stem, false},
        {stem + "$", true},              {"$" + stem + "{", true},         {"{$" + stem, true},
        {"<" + stem + ">", false},       {"<>" + stem, false},             {stem + "<", true},
        {">" + stem + "<", true},        {"<" + stem + "\n>", true},       {"<" + stem + "\r>", false},
        {"<" + stem + "中>", false},     {"<\xFF>" + stem, true},          {"<\xFF" + stem + "\n<>", false},
        {"PROCESS.ENV" + stem, false},   {"process_env" + stem, true},     {stem + "process.en", true},
        {"os.environ" + stem, false},    {"OS.ENVIRO" + stem, true},       {"os-environ" + stem, true},
        {"proce\xC5\xBFs.env" + stem, false}, {"o\xC5\xBF.environ" + stem, false}, {"\xC5\xBF" + stem + "your", false},
        {"中" + stem + "exa mple", true}, {"\xFF" + stem + "dummy", false}, {"\xFF" + stem + "dum\xFFmy", true},
    };
    for (const auto& [value, passes] : cases) {
        EXPECT_EQ(passes_placeholder_filter(value), passes) << value;
        expect_filter_follows_pattern(value);
    }
}

// Values built from pieces of every mark in mixed case, cut anywhere, among the bytes that
// begin or end a mark, new lines, folded forms and invalid bytes.
TEST(PlaceholderFilter, AgreesWithThePatternOnGeneratedValues) {
    const std::vector<std::string> marks = {"xxxxxx", "***",   "...",      "…",  "your",        "example",
                                            "placeholder", "dummy", "redacted", "${", "process.env", "os.environ"};
    const std::vector<std::string> bytes = {"<", ">", "\n", ".", "*", "$", "{", "x", "X", "\xC5\xBF", "中", "\xFF",
                                            "\xE2\x80", "a", "Q", "7", "_", "-", " "};
    std::mt19937 random(0x5eed);
    std::size_t placeholders = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string value;
        const std::size_t stem_at = random() % 6;
        for (std::size_t piece = 0; piece < 6; ++piece) {
            if (piece == stem_at)
                value += kRichStem;
            if (random() % 3 == 0) {
                std::string mark = marks[random() % marks.size()];
                const std::size_t from = random() % 2 == 0 ? random() % mark.size() : 0;
                const std::size_t to = random() % 2 == 0 ? from + random() % (mark.size() - from + 1) : mark.size();
                mark = mark.substr(from, to - from);
                for (char& c : mark)
                    if (random() % 2 == 0)
                        c = ct::base::ascii_upper(c);
                value += mark;
            } else {
                value += bytes[random() % bytes.size()];
            }
        }
        placeholders += pattern_finds_mark(value) ? 1 : 0;
        expect_filter_follows_pattern(value);
    }
    // Both answers occur often enough to test either side.
    EXPECT_GT(placeholders, 4000u);
    EXPECT_LT(placeholders, 16000u);
}

// The filter's answer from its definition: an ASCII digit, an ASCII letter and ten distinct
// scalars (for the valid UTF-8 these values are made of), and no mark the pattern finds.
bool filter_by_definition(std::string_view value) {
    const bool digit = std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letter = std::any_of(value.begin(), value.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    std::vector<std::string_view> scalars;
    for (std::size_t at = 0; at < value.size();) {
        std::size_t size = 1;
        while (at + size < value.size() && (static_cast<unsigned char>(value[at + size]) & 0xC0) == 0x80)
            ++size;
        scalars.push_back(value.substr(at, size));
        at += size;
    }
    std::sort(scalars.begin(), scalars.end());
    const auto distinct = std::unique(scalars.begin(), scalars.end()) - scalars.begin();
    return digit && letter && distinct >= 10 && !pattern_finds_mark(value);
}

// Long values, read sixteen bytes at a time where they allow: a mark or half of one at every
// place, so that each sits in a block, across two or in the bytes after the last block; few
// distinct bytes at the start and more later; a zero byte, a byte that differs from a mark's
// only in the bit that tells cases apart, and a non-ASCII scalar at every place.
TEST(PlaceholderFilter, LongValuesAtEveryPlace) {
    const std::string body = fill(40);
    const std::vector<std::string> inserts = {"your",  "YOUR", "xxxxxx", "xxxxx", "***", "**",  "...", "..",
                                              "${",    "$",    "<",      ">",     "dummy", "dumm", "os.environ",
                                              "\x0a*", "\x0e.", "\x04{", std::string(1, '\0'), "\x7f", "é",
                                              "中",    "…",    "Ex",     "pR",    "rE",  "oS"};
    std::size_t checked = 0;
    for (const std::size_t size : {16u, 17u, 20u, 31u, 32u, 33u, 40u, 47u, 48u, 49u, 64u}) {
        for (const std::string& insert : inserts) {
            for (std::size_t at = 0; at <= size; ++at) {
                std::string value = body.substr(0, std::min(size, body.size()));
                while (value.size() < size)
                    value += body.substr(0, size - value.size());
                value.insert(at, insert);
                EXPECT_EQ(passes_placeholder_filter(value), filter_by_definition(value)) << value;
                ++checked;
            }
        }
        // The same digit and letters in the first sixteen bytes, other bytes after them.
        for (std::size_t distinct_at = 0; distinct_at <= size; ++distinct_at) {
            std::string value(size, 'a');
            value[0] = '1';
            for (std::size_t k = distinct_at; k < size; ++k)
                value[k] = body[k % body.size()];
            EXPECT_EQ(passes_placeholder_filter(value), filter_by_definition(value)) << value;
            value[0] = 'A';  // no digit at all where the body has none
            EXPECT_EQ(passes_placeholder_filter(value), filter_by_definition(value)) << value;
        }
    }
    EXPECT_GT(checked, 5000u);
}

TEST(MaskSecret, CountsUnicodeScalars) {
    EXPECT_EQ(mask_secret("Zq8Lm3Pv7Rt2"), "Zq8…");
    EXPECT_EQ(mask_secret("Zq8Lm3Pv7Rt2W"), "Zq8Lm3…Rt2W");
    EXPECT_EQ(mask_secret("密码Zq8Lm3Pv7Rt2"), "密码Zq8L…7Rt2");
    EXPECT_EQ(mask_secret("密码口令Zq8Lm3Pv"), "密码口…");
    EXPECT_EQ(mask_secret("\xffZq8Lm3Pv7Rt2W"), "\xEF\xBF\xBDZq8Lm…Rt2W");
}

// --- The prefilter never changes a result.

using ct::test::describe_findings;

void expect_same_with_and_without_prefilter(const std::string& text) {
    for (const bool generic : {false, true}) {
        EXPECT_EQ(describe_findings(find_secrets(text, generic, RuleScreen::prefilter)),
                  describe_findings(find_secrets(text, generic, RuleScreen::every_rule)))
            << "generic " << generic << " text: " << text;
    }
}

TEST(DetectorPrefilter, SameFindingsOnTheRuleTable) {
    for (const auto& c : rule_cases()) {
        for (const std::string& text : {c.positive, c.near_miss, key_line(c.positive), key_line(c.near_miss),
                                        "password=" + c.positive, c.positive + " token: " + c.near_miss})
            expect_same_with_and_without_prefilter(text);
    }
}

TEST(DetectorPrefilter, BlankingThatJoinsWords) {
    // Blanking the Google key lets the AWS key after it match.
    const std::string joined = "key AIzaSyQ3ZT7RWL2M4PXN8Bq5Wd9Hk1Jm6Tv0Yc3AKIAQ3ZT7RWL2M4PXN8B end";
    EXPECT_EQ(find_secrets(joined, false).size(), 2u);
    expect_same_with_and_without_prefilter(joined);
    // Blanking the PEM line makes "api key": the generic keyword's literals must not hold a space.
    const std::string api_key = "api-----BEGIN PRIVATE KEY-----key=Zq8Lm3Pv7Rt2";
    EXPECT_EQ(find_secrets(api_key, true).size(), 2u);
    expect_same_with_and_without_prefilter(api_key);
}

// The rules without a leading boundary are matched at each place of their starts; in a long run
// of key characters after one that failed they are searched for by the pattern from there.
TEST(DetectorPrefilter, RulesWithoutABoundaryInRunsOfTheirStarts) {
    const auto repeated = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t k = 0; k < times; ++k)
            out.append(piece);
        return out;
    };
    const struct {
        std::string text;
        std::size_t findings;
    } cases[] = {
        {repeated("sk-", 40) + "proj-" + fill(20), 1},       // a long failed run, then the key in it
        {repeated("sk-", 10) + "proj-" + fill(20), 1},       // a short one
        {repeated("sk-", 40) + "proj-" + fill(19), 0},       // the key one character short
        {"x" + repeated("sk-ant-", 6) + fill(4) + " sk-ant-" + fill(32), 2},  // the run is itself a key
        {repeated("sk-or-v1-", 12) + fill(40), 1},
        {repeated("-----BEGIN ", 30) + "RSA PRIVATE KEY-----", 1},
        {repeated("-----BEGIN", 30) + " PRIVATE KEY----- -----BEGIN EC PRIVATE KEY-----", 2},
        {"task-runner disk-cache sk-admin-" + fill(24) + " risk-" + repeated("sk-", 30) + "svcacct-" + fill(30), 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_secrets(c.text, false).size(), c.findings) << c.text;
        expect_same_with_and_without_prefilter(c.text);
        expect_same_with_and_without_prefilter(" " + c.text + "\n" + c.text);
    }
}

TEST(DetectorPrefilter, SameFindingsOnSeededTexts) {
    const std::vector<std::string> prefixes = {
        "sk-ant-", "sk-or-v1-", "sk-proj-", "sk-", "ghp_", "gho_", "github_pat_", "glpat-", "xoxb-", "sk_live_",
        "rk_test_", "AIza", "gsk_", "xai-", "hf_", "r8_", "pplx-", "tvly-", "fc-", "pcsk_", "npm_", "SG.", "re_",
        "ntn_", "secret_", "lin_api_", "dop_v1_", "sntrys_", "sntryu_", "AKIA", "eyJ", ".eyJ",
        "-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----"};
    const std::vector<std::string> bodies = {fill(8), fill(10), fill(16), fill(20), fill(22), fill(32), fill(36),
                                             fill(40), fill(43), hex(32), hex(64), upper(16), "your_key_here_123456",
                                             "xxxxxxxxxxxxxxx1"};
    const std::vector<std::string> separators = {"", " ", "_", "-", "=", "é", "中"};
    const std::vector<std::string> keywords = {"password", "PassWord", "TOKEN", "api key", "Api_Key", "apikey",
                                               "\xC5\xBF" "ecret",  // U+017F for the s
                                               "pa\xC5\xBF\xC5\xBFwd", "pwd", "令牌", "密码", "口令", "密钥", "api"};
    const std::vector<std::string> marks = {"=", ": ", " is ", "：", "是", " = \"", ""};
    const std::vector<std::string> invalid = {"\xff", "\xc3", "\xe4\xb8", "\xed\xa0\x80", "\xf4\x90\x80\x80"};

    std::mt19937 random(20261217);
    const auto any = [&](const std::vector<std::string>& list) {
        return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(random)];
    };
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int pieces = std::uniform_int_distribution<int>(2, 10)(random);
        for (int k = 0; k < pieces; ++k) {
            switch (std::uniform_int_distribution<int>(0, 4)(random)) {
            case 0:
                text += any(prefixes) + any(bodies);
                break;
            case 1:
                text += any(keywords) + any(marks) + any(bodies);
                break;
            case 2:
                text += any(invalid);
                break;
            case 3:
                text += any(bodies);
                break;
            default:
                text += any(prefixes);
                break;
            }
            text += any(separators);
        }
        expect_same_with_and_without_prefilter(text);
        if (::testing::Test::HasFailure())
            break;  // one reported text is enough
    }
}

// Keys of every length up to well past their rule's least, at the end of the text or before a
// scalar that ends them, so that the runs of key characters read in code end at every place of
// a block of sixteen bytes and at the text's end.
TEST(DetectorPrefilter, KeyRunsOfEveryLengthEndingAnywhere) {
    const std::vector<std::string> prefixes = {"ghp_", "github_pat_", "pcsk_", "sk-", "sk-proj-", "AIza", "gsk_",
                                               "xoxb-", "sntrys_", "dop_v1_", "re_Zq8Lm3Pv_", "AKIA", "fc-", "npm_",
                                               "eyJ"};
    const std::vector<std::string> ends = {"", " ", "-", "é", "\xff", "/"};
    for (const std::string& prefix : prefixes) {
        for (std::size_t length = 0; length <= 72; ++length) {
            for (const std::string& end : ends) {
                const std::string body = prefix == "AKIA" ? upper(length) : prefix == "dop_v1_" || prefix == "fc-" ? hex(length) : fill(length);
                expect_same_with_and_without_prefilter("x " + prefix + body + end);
                expect_same_with_and_without_prefilter(prefix + body + end + " " + prefix + body);
                if (::testing::Test::HasFailure())
                    return;  // one reported text is enough
            }
        }
    }
}

// Every start right after a character that may glue it to a word, ASCII or not, and after one
// that does not: the first pass drops the glued places of the rules that need a boundary before
// their start, and keeps those of the keywords and the rules that need none.
TEST(DetectorPrefilter, StartsGluedToAWord) {
    const std::vector<std::string> starts = {"sk-ant-", "sk-or-v1-", "sk-proj-", "sk-", "sk_live_", "ghp_",
                                             "github_pat_", "glpat-", "xoxb-", "AIza", "gsk_", "hf_", "r8_", "re_",
                                             "pcsk_", "npm_", "SG.", "secret_", "sntrys_", "AKIA", "eyJ", "fc-",
                                             "-----BEGIN PRIVATE KEY-----", "password=", "TOKEN: ", "api_key="};
    const std::vector<std::string> befores = {"a", "Z", "_", "9", "é", "中", "\u0301", "-", " ", "\xff", ""};
    for (const std::string& start : starts) {
        for (const std::string& before : befores) {
            const std::string body = start == "AKIA" ? upper(16) : start == "fc-" ? hex(32) : fill(44);
            expect_same_with_and_without_prefilter(before + start + body);
            expect_same_with_and_without_prefilter("x" + before + start + body + before + start + body + " " + start + body);
        }
    }
}

// Generic values of every length, read sixteen bytes at a time where they are ASCII, ended at
// every place by each kind of scalar that ends one (white space ASCII or not, a stop ASCII or
// full-width) or by the text's end, and values with a non-ASCII scalar inside.
TEST(DetectorPrefilter, GenericValuesOfEveryLengthEndingAnywhere) {
    const std::vector<std::string> ends = {"", " ", "\t", "\r", "\"", "'", "`", ",", ";", "，", "；",
                                           "\u3000", "\u00a0", "\u0085", "中", "é", "\x7f", "\x08"};
    for (std::size_t length = 8; length <= 50; ++length) {
        for (const std::string& end : ends) {
            const std::string value = fill(length);
            expect_same_with_and_without_prefilter("password: " + value + end);
            expect_same_with_and_without_prefilter("密码：" + value.substr(0, length / 2) + end + value.substr(length / 2) +
                                                   " token=" + value + end + "x");
            if (::testing::Test::HasFailure())
                return;  // one reported text is enough
        }
    }
}

// Each distinct value is reported once, at its first place, among many values repeated in any
// order: the repeats are found by grouping the values' hashes.
TEST(FindSecrets, ManyRepeatedValuesReportedOnceInTextOrder) {
    std::mt19937 random(20270102);
    std::vector<std::string> pool;
    for (std::size_t k = 0; k < 300; ++k) {
        std::string body = fill(36);
        std::shuffle(body.begin(), body.end(), random);
        pool.push_back("ghp_" + body);
    }
    for (const std::size_t count : {2u, 9u, 100u, 3000u}) {
        std::string text;
        std::vector<std::string> expected;
        for (std::size_t k = 0; k < count; ++k) {
            const std::string& key = pool[random() % (count < pool.size() ? count : pool.size())];
            text += "token " + key + "\n";
            if (std::find(expected.begin(), expected.end(), key) == expected.end())
                expected.push_back(key);
        }
        const auto found = find_secrets(text, false);
        std::vector<std::string> values;
        for (const auto& finding : found)
            values.emplace_back(finding.value.view());
        EXPECT_EQ(values, expected) << count;
    }
}

// The scalar just before a key decides; a table of what may stand there, for a rule of each
// kind: a plain boundary, one with a trailing boundary too, a key with '-' in its alphabet, and
// one with a part after its open-ended run.
TEST(FindSecrets, LeadingBoundaryHitsAndMisses) {
    const std::vector<std::string> keys = {"ghp_" + fill(36), "AKIA" + upper(16), "xoxb-" + fill(20),
                                           "eyJ" + fill(10) + ".eyJ" + fill(10) + "." + fill(10)};
    const std::vector<std::pair<std::string, bool>> befores = {
        {"", true},                // the start of the text
        {"\n", true},             // the start of a line
        {"e\u0301", false},       // a combining mark after a letter
        {"-\u0301", false},       // a combining mark after punctuation is still a mark
        {"\u0301", false},        // a mark as the first scalar of the text
        {"_", false},              {"a_", false},
        {"_-", true},              // the hyphen right before counts, not the '_' before it
        {"中", false},             {"ア", false},
        {"가", false},             {"中-", true},
        {"。", true},              {"「", true},
        {"\u3000", true},         // the ideographic space
        {"\u00a0", true},         {"\xef\xbf\xbd", true},  // U+FFFD, as an invalid byte reads
    };
    for (const auto& key : keys) {
        for (const auto& [before, hit] : befores) {
            const std::string text = before + key + "\n";
            SCOPED_TRACE(text);
            const auto found = find_secrets(text, false);
            ASSERT_EQ(found.size(), hit ? 1u : 0u);
            if (hit) {
                EXPECT_EQ(found[0].value.view(), key);
            }
            expect_same_with_and_without_prefilter(text);
        }
    }
}

// A candidate whose pattern fails after its boundary held: the next key is found past it,
// whatever stands before that one.
TEST(FindSecrets, KeyAfterACandidateThatFails) {
    const std::string jwt1 = "eyJ" + fill(12) + ".eyJ" + fill(12) + "." + fill(12);
    const std::string jwt2 = "eyJ" + fill(14, "Zq8Lm3Pv7Rt2Wx") + ".eyJ" + fill(10) + "." + fill(10);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"-eyJ" + fill(30) + " é" + jwt1 + " -" + jwt2, {jwt2}},
        {"-eyJ" + fill(30) + ".eyJabc —" + jwt1, {jwt1}},
        {"-eyJ-eyJ-eyJ-" + jwt1, {"eyJ-eyJ-eyJ-" + jwt1}},
        {"sk-" + fill(31) + " 中sk-" + fill(32) + " sk-" + fill(33), {"sk-" + fill(33)}},
        {" secret_store 漢secret_" + fill(40) + " (secret_" + fill(41) + ")", {"secret_" + fill(41)}},
    };
    for (const auto& [text, values] : cases) {
        SCOPED_TRACE(text);
        const auto found = find_secrets(text, false);
        ASSERT_EQ(found.size(), values.size());
        for (std::size_t k = 0; k < values.size(); ++k)
            EXPECT_EQ(found[k].value.view(), values[k]);
        expect_same_with_and_without_prefilter(text);
    }
}

// The detector looks for the generic rule's keywords itself, so it must know every form the
// pattern's case folding gives their letters: RE2, asked over every scalar, says which those are.
TEST(FindSecrets, GenericKeywordsInEveryFormTheirLettersFold) {
    const std::string value = "Zq8Lm3Pv7Rt2Wx";
    for (const std::string keyword : {"api_key", "apikey", "api key", "secret", "token", "password", "passwd", "pwd"}) {
        for (const std::string& written : folded_spellings(keyword)) {
            SCOPED_TRACE(written);
            // Keywords far apart are searched from their places, close ones in one pass.
            for (const std::string& padding : {std::string(), std::string(400, ' ')}) {
                const std::string text = "cfg " + written + " = " + value + "\n" + padding;
                const auto found = find_secrets(text, true);
                ASSERT_EQ(found.size(), 1u);
                EXPECT_EQ(found[0].value.view(), value);
                EXPECT_EQ(found[0].label, kGenericFindingLabel);
                expect_same_with_and_without_prefilter(text);
            }
        }
    }
}

// Later rules and the generic rule search the text that earlier rules' matches were blanked
// out of: keys after blanked ones, a start that a blanked key swallowed, a keyword inside one.
TEST(FindSecrets, KeysAndKeywordsAfterBlankedKeys) {
    const std::string value = "Zq8Lm3Pv7Rt2Wx";
    const std::string github = "ghp_" + fill(36);
    const std::string github_longer = "ghp_" + fill(40, "Wx5Rt2Zq8Lm3Pv7");
    const std::string tavily = "tvly-" + fill(20);
    const std::string aws = "AKIA" + upper(16);
    const std::string notion = "secret_" + fill(40);
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {github + " x " + github_longer + " " + aws + " " + tavily + " token = " + value,
         {github, github_longer, tavily, aws, value}},
        // The GitHub key ends at the '-': the "fc-" it swallowed starts no Firecrawl key.
        {"ghp_" + fill(34) + "fc-" + hex(32), {"ghp_" + fill(34) + "fc"}},
        // The keyword inside the Notion token goes with it.
        {notion + " = " + value, {notion}},
        // Glued keys: the first runs on to the '_' of the second, whose start it swallowed.
        {"a " + github + github + " password: " + value + " " + github, {github + "ghp", github, value}},
        {"中" + aws + " " + aws + "_ " + aws + " pwd=" + value + " -----BEGIN PRIVATE KEY----- " + aws,
         {aws, "-----BEGIN PRIVATE KEY-----", value}},
    };
    for (const auto& [key_text, values] : cases) {
        for (const std::string& padding : {std::string(), std::string(400, ' ')}) {
            const std::string text = key_text + padding;
            SCOPED_TRACE(text);
            const auto found = find_secrets(text, true);
            ASSERT_EQ(found.size(), values.size());
            for (std::size_t k = 0; k < values.size(); ++k)
                EXPECT_EQ(found[k].value.view(), values[k]);
            expect_same_with_and_without_prefilter(text);
        }
    }
}


// The generic rule runs in code at its keywords' places; its pattern, run over the whole text,
// must find the same values. A table of what stands around the mark and in the value: Unicode
// white space, full-width stops, quotes and values just long or short enough in scalars.
TEST(FindSecrets, GenericRuleInCodeAgreesWithItsPattern) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"password: Zq8Lm3Pv7Rt2", 1},                                 // twelve scalars
        {"password: Zq8Lm3Pv7Rt", 0},                                  // eleven
        {"密码：Zq8Lm3Pv7R中文", 1},                                    // twelve, two of them CJK
        {"密码：Zq8Lm3Pv7R中", 0},                                      // eleven
        {"token\xC2\xA0=\xE3\x80\x80Zq8Lm3Pv7Rt2Wx", 1},                // NBSP before, U+3000 after
        {"token \"' = `Zq8Lm3Pv7Rt2Wx`", 1},                           // quotes before the mark, a backtick
        {"token = \"\"Zq8Lm3Pv7Rt2Wx", 0},                              // one quote only is skipped
        {"secret=Zq8Lm3Pv7Rt2，Wx5Rt2Zq8Lm3", 1},                      // a full-width comma ends it
        {"secret=Zq8Lm3；Pv7Rt2Wx5Rt2", 0},                             // a full-width semicolon
        {"api key IS Zq8Lm3Pv7Rt2Wx and API-KEY i\xC5\xBF Wx5Rt2Zq8Lm3Pv7", 2},  // "is" in its folded forms
        {"pwd==Zq8Lm3Pv7Rt2Wx", 1},                                    // the second '=' is the value's
        {"tokentoken: Zq8Lm3Pv7Rt2Wx password 是 Wx5Rt2Zq8Lm3Pv7", 2},  // a keyword glued to another
        {"password\tpassword: Zq8Lm3Pv7Rt2Wx", 1},                      // no mark after the first
        {"令牌为 Zq8Lm3Pv7Rt2Wx\x85 口令 : Wx5Rt2Zq8Lm3Pv7", 2},          // NEL ends a value
    };
    for (const auto& [text, count] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(find_secrets(text, true).size(), count);
        expect_same_with_and_without_prefilter(text);
    }
}

}  // namespace
}  // namespace ct::hook
