#include "ct-i18n/language.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace ct::i18n {
namespace {

using Env = std::map<std::string, std::string>;

Language decide(const Env& env) {
    return language_from_environment([&env](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(RecogniseLanguage, ReadsTrimmedLowerCasedPrefixes) {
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
    };
    for (const Case& c : cases)
        EXPECT_EQ(recognise_language(c.text), c.expected) << '"' << c.text << '"';
}

TEST(LanguageFromEnvironment, TakesTheFirstRecognisedVariable) {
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
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& [k, v] : c.env)
            shown += k + "=" + v + " ";
        EXPECT_EQ(decide(c.env), c.expected) << shown;
    }
}

// Changes the process environment for one test and puts it back afterwards.
class ProcessLanguage : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
            ::unsetenv(name);
        }
        forget_language_for_tests();
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        forget_language_for_tests();
    }
    static constexpr const char* kNames[] = {"CORSANTH_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ProcessLanguage, IsDecidedOnceAndKeptWhenTheEnvironmentChanges) {
    ::setenv("LANG", "zh_CN.UTF-8", 1);
    EXPECT_EQ(current_language(), Language::chinese);
    ::setenv("CORSANTH_LANG", "en", 1);
    EXPECT_EQ(current_language(), Language::chinese);
    EXPECT_EQ(pick_text("中文", "English"), "中文");
}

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

TEST_F(ProcessLanguage, SetLanguageBeforeFirstUseWins) {
    ::setenv("CORSANTH_LANG", "zh", 1);
    set_language("en");
    EXPECT_EQ(current_language(), Language::english);
}

}  // namespace
}  // namespace ct::i18n
