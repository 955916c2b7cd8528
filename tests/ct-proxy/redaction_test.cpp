#include "ct-proxy/redaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ct::proxy {
namespace {

std::string redact(std::string_view text, std::vector<std::string_view> secrets) {
    const auto needles = redaction_needles(secrets);
    return std::string(replace_secret_variants(text, needles).view());
}

TEST(Redaction, ReplacesEveryOccurrenceWithoutRegardToAsciiCase) {
    struct Case {
        std::string_view text;
        std::vector<std::string_view> secrets;
        std::string_view expected;
    };
    const Case cases[] = {
        {"key sk-Zq8Lm3Pv7Rt2 rejected", {"sk-Zq8Lm3Pv7Rt2"}, "key [REDACTED] rejected"},
        {"KEY SK-ZQ8LM3PV7RT2, sk-zq8lm3pv7rt2", {"sk-Zq8Lm3Pv7Rt2"}, "KEY [REDACTED], [REDACTED]"},
        // Only ASCII letters fold: "@" and "`", "[" and "{" differ by the same bit but are
        // different characters.
        {"a`b{c and a@b[c", {"a@b[c"}, "a`b{c and [REDACTED]"},
        // Shorter than four bytes: never redacted; four bytes: redacted.
        {"abc abcd", {"abc"}, "abc abcd"},
        {"abc abcd", {"abcd"}, "abc [REDACTED]"},
        // Empty values and an empty list change nothing.
        {"nothing to hide", {""}, "nothing to hide"},
        {"nothing to hide", {}, "nothing to hide"},
        {"", {"secret"}, ""},
        // Occurrences that share bytes become one marker, so no part of either survives;
        // occurrences that only touch stay two.
        {"xxabcdefghyy", {"abcdef", "cdefgh"}, "xx[REDACTED]yy"},
        {"0123456789", {"5678", "0123", "2345"}, "[REDACTED]9"},
        {"aaaaaa", {"aaaa"}, "[REDACTED]"},
        {"abcdabcd", {"abcd"}, "[REDACTED][REDACTED]"},
        // A value inside a longer one and the same value twice.
        {"id=tok-abcd-1234 and tok-abcd", {"tok-abcd", "tok-abcd-1234", "tok-abcd"}, "id=[REDACTED] and [REDACTED]"},
        // UTF-8: whole characters match, non-ASCII letters are compared as they are, and
        // bytes that are not UTF-8 pass through untouched.
        {"mot: pässwört / PäSSWöRT / PÄSSWÖRT", {"pässwört"}, "mot: [REDACTED] / [REDACTED] / PÄSSWÖRT"},
        {"\xff" "secret\xfe", {"secret"}, "\xff[REDACTED]\xfe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redact(c.text, c.secrets), c.expected) << c.text;
}

// A long text is scanned in blocks, and by another way when the forms begin with many
// different bytes: a form is found at every offset from a block's edge, in either case, and
// nothing else is touched.
TEST(Redaction, FindsAFormAtEveryOffsetOfALongText) {
    const std::vector<std::string_view> few{"sk-Zq8Lm3Pv7Rt2"};
    const std::vector<std::string_view> many{"sk-Zq8Lm3Pv7Rt2", "alpha-1234", "bravo-1234", "delta-1234",
                                             "ghost-1234",      "india-1234", "juliet-123", "kilo-12345",
                                             "lima-12345",      "mike-12345"};
    for (const auto* secrets : {&few, &many}) {
        const auto needles = redaction_needles(*secrets);
        EXPECT_EQ(needles.begin_count == 0, secrets == &many);
        for (std::size_t offset = 0; offset < 40; ++offset) {
            for (const std::string_view form : {std::string_view("sk-Zq8Lm3Pv7Rt2"), std::string_view("SK-ZQ8LM3PV7RT2")}) {
                const std::string text = std::string(offset, '.') + std::string(form) + std::string(37, 'x');
                const std::string expected = std::string(offset, '.') + "[REDACTED]" + std::string(37, 'x');
                EXPECT_EQ(std::string(replace_secret_variants(text, needles).view()), expected)
                    << offset << " " << secrets->size();
            }
        }
        const std::string plain(1000, 'x');
        EXPECT_EQ(std::string(replace_secret_variants(plain, needles).view()), plain);
    }
}

TEST(Redaction, NeedlesAreDistinctLongestFirstAndSkipShortValues) {
    const std::vector<std::string_view> secrets{"bbbb", "", "xyz", "aaaa", "longer-one", "bbbb"};
    const auto needles = redaction_needles(secrets);
    std::vector<std::string> got;
    for (const auto& n : needles.strings)
        got.emplace_back(n.view());
    EXPECT_EQ(got, (std::vector<std::string>{"6c6f6e6765722d6f6e65", "bG9uZ2VyLW9uZQ==", "bG9uZ2VyLW9uZQ", "longer-one",
                                             "61616161", "62626262", "YWFhYQ==", "YmJiYg==", "YWFhYQ", "YmJiYg", "aaaa",
                                             "bbbb"}));
    EXPECT_TRUE(redaction_needles(std::vector<std::string_view>{"ab", ""}).empty());
}

std::vector<std::string> listed(const RedactionStrings& needles) {
    std::vector<std::string> out;
    for (const auto& n : needles.strings)
        out.emplace_back(n.view());
    return out;
}

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return text;
}

TEST(Redaction, EveryFormOfAValueIsReplacedInEitherCase) {
    EXPECT_EQ(listed(redaction_needles(std::vector<std::string_view>{"abcd"})),
              (std::vector<std::string>{"61626364", "YWJjZA==", "YWJjZA", "abcd"}));
    const std::vector<std::string_view> secret{"ab/c d"};
    const auto needles = redaction_needles(secret);
    const std::string forms[] = {"ab/c d", "ab%2Fc%20d", "ab%2Fc+d", "ab\\/c d", "YWIvYyBk", "61622f632064"};
    for (const std::string& form : forms) {
        for (const std::string& shown : {form, upper(form)}) {
            EXPECT_EQ(std::string(replace_secret_variants("<" + shown + ">", needles).view()), "<[REDACTED]>") << shown;
            EXPECT_TRUE(contains_secret_variant("x" + shown, needles)) << shown;
        }
    }
    // JSON escapes and Base64 URL-safe forms of values that need them.
    const std::vector<std::string_view> quoted{"q\"\x01\xff?>"};
    const auto quoted_needles = listed(redaction_needles(quoted));
    for (std::string_view form : {"q\\\"\\u0001\xff?>", "cSIB/z8+", "cSIB_z8-", "q%22%01%FF%3F%3E", "712201ff3f3e"})
        EXPECT_NE(std::find(quoted_needles.begin(), quoted_needles.end(), std::string(form)), quoted_needles.end()) << form;

    const std::vector<std::string_view> short_value{"a/b"};
    EXPECT_TRUE(redaction_needles(short_value).empty());
    EXPECT_EQ(std::string(replace_secret_variants("a/b a%2Fb YS9i", redaction_needles(short_value)).view()),
              "a/b a%2Fb YS9i");
}

TEST(Redaction, ContainsFindsFormsWithoutRegardToCase) {
    const std::vector<std::string_view> secret{"ab/c d"};
    const auto needles = redaction_needles(secret);
    EXPECT_TRUE(contains_secret_variant("YWIVYYBK", needles));
    EXPECT_TRUE(contains_secret_variant("...AB%2fC+D", needles));
    EXPECT_FALSE(contains_secret_variant("YWIvYy", needles));
    EXPECT_FALSE(contains_secret_variant("", needles));
    EXPECT_FALSE(contains_secret_variant("ab/c d", RedactionStrings{}));
}

// Texts of filler and whole forms of six-letter secrets, and texts stirred from pieces of those
// forms: streamed through random splits (fixed seed), the output never holds back more than the
// longest form minus one byte, whole-form texts give exactly the whole-text result, and no
// joined output holds any form.
TEST(StreamRedactor, SplitsGiveTheWholeTextResultAndLeakNoForm) {
    const std::vector<std::string_view> secrets{"qwzxkv", "mnbvpo"};
    const auto needles = redaction_needles(secrets);
    const std::vector<std::string> forms = listed(needles);
    std::mt19937 random(20261217);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    const std::string filler[] = {" ", ", ", "; ", "..", "\n"};

    const auto stream = [&](const std::string& text, std::size_t& most_held) {
        StreamRedactor redactor(redaction_needles(secrets));
        std::string out;
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t size = std::min(text.size() - at, 1 + pick(12));
            out += redactor.push(std::string_view(text).substr(at, size)).view();
            most_held = std::max(most_held, redactor.held());
            at += size;
        }
        out += redactor.finish().view();
        EXPECT_EQ(redactor.held(), 0u);
        return out;
    };

    const std::size_t holdback = needles.longest() - 1;
    for (int round = 0; round < 300; ++round) {
        std::string whole_forms;
        std::string stirred;
        for (int piece = 0; piece < 8; ++piece) {
            std::string form = forms[pick(forms.size())];
            if (pick(2) == 0)
                form = upper(form);
            whole_forms += filler[pick(5)] + form;
            stirred += form.substr(pick(form.size()), 1 + pick(form.size())) + (pick(3) == 0 ? filler[pick(5)] : "");
        }
        std::size_t most_held = 0;
        EXPECT_EQ(stream(whole_forms, most_held), std::string(replace_secret_variants(whole_forms, needles).view()))
            << whole_forms;
        const std::string joined = stream(stirred, most_held);
        EXPECT_FALSE(contains_secret_variant(joined, needles)) << stirred << " -> " << joined;
        EXPECT_LE(most_held, holdback);
    }
}

TEST(StreamRedactor, HoldsBackOnlyWhatCouldStillBecomeAForm) {
    const std::vector<std::string_view> secret{"s3cr3t-key"};
    StreamRedactor redactor(redaction_needles(secret));
    EXPECT_EQ(std::string(redactor.push("token=s3cr").view()), "token=");
    EXPECT_EQ(redactor.held(), 4u);
    EXPECT_EQ(std::string(redactor.push("3T-KEY; next s3").view()), "[REDACTED]; next ");
    EXPECT_EQ(std::string(redactor.finish().view()), "s3") << "a tail that never became a form passes unchanged";

    StreamRedactor passthrough{RedactionStrings{}};
    EXPECT_EQ(passthrough.holdback(), 0u);
    for (std::string_view chunk : {"abc", "", "s3cr3t-key"}) {
        EXPECT_EQ(std::string(passthrough.push(chunk).view()), chunk);
        EXPECT_EQ(passthrough.held(), 0u);
    }
    EXPECT_TRUE(passthrough.finish().empty());
}

}  // namespace
}  // namespace ct::proxy
