/*
 * Pins how the interface language is chosen, from reading one tag up to the language the process
 * keeps. The parse and detect tests hand in made-up variables and a made-up system language, so
 * they touch no process state. The ProcessLanguage tests run against the real environment and the
 * remembered language, both of which the fixture resets around each test. There the order of calls
 * matters: the first use settles the language, and after that only a recognised set_language text
 * changes it.
 */
#include "ct-i18n/language.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace ct::i18n {
namespace {

using Env = std::map<std::string, std::string>;

// Runs detection on a map instead of the process environment. Without a second argument the system
// reports no language, so the variables alone decide.
Language decide(const Env& env, std::optional<std::string> system_language = std::nullopt) {
    return detect_language(
        [&env](const char* name) -> const char* {
            // A missing name gives null while a variable set to "" gives an empty string, so both
            // states can be tested. The pointer refers into env, which outlives the call.
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        },
        [&system_language] { return system_language; });
}

// Only the first two letters count once outer white space is gone and case is folded, so "zhx" and
// "English" are recognised. White space inside the tag stays: "z h" does not start with "zh" and
// gives nothing.
TEST(ParseLanguageTag, ReadsTrimmedLowerCasedPrefixes) {
    struct Case {
        const char* text;
        std::optional<Language> expected;
    };
    const Case cases[] = {
        {"zh", Language::chinese},
        {"ZH-cn", Language::chinese},
        {"zh_CN.UTF-8", Language::chinese},
        {"  Zh\t", Language::chinese},
        {"\xE3\x80\x80zh\xC2\xA0", Language::chinese},  // ideographic and no-break spaces
        {"en", Language::english},
        {"EN_us", Language::english},
        {"\nen-GB \r", Language::english},
        {"z", std::nullopt},
        {" e ", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"C", std::nullopt},
        {"POSIX", std::nullopt},
        {"C.UTF-8", std::nullopt},
        {"fr_FR.UTF-8", std::nullopt},
        {"z h", std::nullopt},
        {"xzh", std::nullopt},
        {"\xEF\xBD\x9A\xEF\xBD\x88", std::nullopt},  // full-width "zh"
        {"zhx", Language::chinese},
        {"English", Language::english},
        {"fr-FR", std::nullopt},
        {"\xC4\xB0n", std::nullopt},  // capital I with dot lower-cases to "i" and a combining dot
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_language_tag(c.text), c.expected) << '"' << c.text << '"';
    // An absent text gives no language, just as an empty one does.
    EXPECT_EQ(parse_language_tag(std::nullopt), std::nullopt);
}

// An unrecognised value does not end the search. With CORSANTH_LANG "fr" and LANG "zh_CN.UTF-8"
// the first is passed over and the second gives Chinese; when no variable is recognised, the
// answer is English.
TEST(DetectLanguage, TakesTheFirstRecognisedVariable) {
    struct Case {
        Env env;
        Language expected;
    };
    const Case cases[] = {
        {{}, Language::english},
        {{{"CORSANTH_LANG", "zh"}}, Language::chinese},
        {{{"CORSANTH_LANG", "en"}, {"LANG", "zh_CN.UTF-8"}}, Language::english},
        {{{"CORSANTH_LANG", "fr"}}, Language::english},
        {{{"CORSANTH_LANG", "fr"}, {"LANG", "zh_CN.UTF-8"}}, Language::chinese},
        {{{"CORSANTH_LANG", ""}, {"LC_MESSAGES", "zh_TW"}}, Language::chinese},
        {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, Language::chinese},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, Language::english},
        {{{"LC_MESSAGES", "zh_CN"}, {"LANG", "en_US"}}, Language::chinese},
        {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "C"}, {"LANG", "de_DE"}}, Language::english},
        {{{"CORSANTH_LANG", " ZH-cn "}, {"LANG", "en_US.UTF-8"}}, Language::chinese},
        {{{"CORSANTH_LANG", "fr"}, {"LC_ALL", ""}, {"LC_MESSAGES", "C"}, {"LANG", "zh_CN.UTF-8"}}, Language::chinese},
        // Values that are not UTF-8 count as unset, whatever they start with.
        {{{"CORSANTH_LANG", "zh\xFF"}, {"LANG", "en_US"}}, Language::english},
        {{{"LC_ALL", "zh_CN.GB2312\xC0"}, {"LANG", "en_US"}}, Language::english},
    };
    for (const Case& c : cases) {
        // Lists the row's variables in the failure message, since an Env has no short text of its
        // own.
        std::string shown;
        for (const auto& [k, v] : c.env)
            shown += k + "=" + v + " ";
        EXPECT_EQ(decide(c.env), c.expected) << shown;
    }
}

// CORSANTH_LANG is still asked first, and the system name comes next. A system name that is
// present but unrecognised, such as "fr-FR", ends in English even though LANG says Chinese.
TEST(DetectLanguage, ASystemLanguageNameHidesTheLocaleVariables) {
    struct Case {
        Env env;
        std::optional<std::string> system;
        Language expected;
    };
    const Case cases[] = {
        {{{"CORSANTH_LANG", " ZH-cn "}}, "en-GB", Language::chinese},
        {{{"CORSANTH_LANG", "fr"}}, "zh-CN", Language::chinese},
        {{}, "en-GB", Language::english},
        {{{"LANG", "zh_CN.UTF-8"}}, "fr-FR", Language::english},
        {{{"LC_ALL", "zh_CN.UTF-8"}}, "ja-JP", Language::english},
        // An empty name is no name: the variables decide.
        {{{"LANG", "zh_CN.UTF-8"}}, "", Language::chinese},
        {{{"LANG", "zh_CN.UTF-8"}}, std::nullopt, Language::chinese},
    };
    // The substitute text tells a missing system name from an empty one in a failure message.
    for (const Case& c : cases)
        EXPECT_EQ(decide(c.env, c.system), c.expected) << c.system.value_or("(none)");
}

TEST(DetectLanguage, LinuxHasNoSystemLanguage) { EXPECT_EQ(no_system_language(), std::nullopt); }

// Changes the process environment for one test and puts it back afterwards.
class ProcessLanguage : public ::testing::Test {
  protected:
    // Clears the variables so that the language of the machine running the tests cannot decide a
    // result. The remembered language is dropped as well, or an earlier test's choice would still
    // hold.
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            // The value is copied because the pointer from getenv need not survive the unsetenv
            // that follows. An empty optional records that the variable was not set, which differs
            // from being set to "".
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name);
        }
        forget_language_for_tests();
    }
    // Variables that were unset before the test are unset again rather than set to "". The
    // language is forgotten once more so that later tests do not inherit it.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        forget_language_for_tests();
    }
    // A test that sets a variable outside this list would leave it changed for the tests after it.
    static constexpr const char* kNames[] = {"CORSANTH_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::optional<std::string>> saved_;
};

// The first call reads LANG and keeps Chinese. CORSANTH_LANG would win in a fresh detection, but
// it is set too late to be looked at.
TEST_F(ProcessLanguage, IsDecidedOnceAndKeptWhenTheEnvironmentChanges) {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_EQ(current_language(), Language::chinese);
    ::setenv("CORSANTH_LANG", "en", 1);
    EXPECT_EQ(current_language(), Language::chinese);
    EXPECT_EQ(pick_text("中文", "English"), "中文");
}

// The first pick_text settles on English because every listed variable is unset. The ignored texts
// are tried while Chinese is in force, so a fall back to the English default would show.
TEST_F(ProcessLanguage, SetLanguageSwitchesOnlyOnARecognisedText) {
    EXPECT_EQ(pick_text("取消", "Cancel"), "Cancel");
    set_language(" ZH-Hans ");
    EXPECT_EQ(pick_text("取消", "Cancel"), "取消");
    for (std::optional<std::string_view> ignored :
         {std::optional<std::string_view>(), std::optional<std::string_view>("e"),
          std::optional<std::string_view>("fr"), std::optional<std::string_view>("")}) {
        set_language(ignored);
        EXPECT_EQ(current_language(), Language::chinese);
    }
    set_language("en-US");
    EXPECT_EQ(pick_text("取消", "Cancel"), "Cancel");
}

// If "de" or "" settled the language on English, the LANG set afterwards would have no effect and
// the next check would fail.
TEST_F(ProcessLanguage, AnIgnoredSetLanguageLeavesTheLanguageUndecided) {
    set_language("de");
    set_language("");
    ::setenv("LANG", "zh_CN.UTF-8", 1);  // read only when the language is first used
    EXPECT_EQ(current_language(), Language::chinese);
    // An empty Chinese text is returned as it is, with no fall back to the English one.
    EXPECT_EQ(pick_text("", "x"), "");
}

TEST_F(ProcessLanguage, AllUnsetGivesEnglish) { EXPECT_EQ(pick_text("中文", "English"), "English"); }

// An explicit choice made before the first use keeps the environment from being consulted, so
// CORSANTH_LANG does not override it.
TEST_F(ProcessLanguage, SetLanguageBeforeFirstUseWins) {
    ::setenv("CORSANTH_LANG", "zh", 1);
    set_language("en");
    EXPECT_EQ(current_language(), Language::english);
}

}  // namespace
}  // namespace ct::i18n
