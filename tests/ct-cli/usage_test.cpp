// The usage text, pinned byte for byte by golden files in both languages, and the entry's
// help words and language choice.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cli_fixtures.hpp"
#include "ct-cli/dispatch.hpp"
#include "ct-cli/usage.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {
namespace {

std::string golden(const char* name) {
    std::ifstream in(std::string(CT_SOURCE_DIR) + "/tests/ct-cli/golden/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Usage : public ::testing::Test {
  protected:
    void TearDown() override { i18n::forget_language_for_tests(); }
};

TEST_F(Usage, MatchesTheGoldenFilesWithoutAFinalLineFeed) {
    i18n::set_language("en");
    const std::string en = print_usage();
    EXPECT_EQ(en + "\n", golden("usage.en.txt"));
    EXPECT_EQ(en.rfind("Usage: corsanth <command>\n", 0), 0u);
    EXPECT_TRUE(en.ends_with("\n  All remote commands support --json."));
    i18n::set_language("zh");
    const std::string zh = print_usage();
    EXPECT_EQ(zh + "\n", golden("usage.zh.txt"));
    EXPECT_EQ(zh.rfind("用法：corsanth <命令>\n", 0), 0u);
}

TEST_F(Usage, DisplayWidthCountsWideCharactersTwice) {
    EXPECT_EQ(display_width(""), 0u);
    EXPECT_EQ(display_width("  set <type> <name> [options]"), 29u);
    EXPECT_EQ(display_width("  set <type> <name> [选项]"), 26u);
    EXPECT_EQ(display_width("（）：、"), 8u);
    EXPECT_EQ(display_width("\u2026"), 1u);          // the ellipsis is narrow
    EXPECT_EQ(display_width("\xF0\xA0\x80\x80"), 2u);  // U+20000, outside the BMP
}

TEST_F(Usage, HelpWordsPrintTheUsageWithStatusZero) {
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {"help"}, {"-h"}, {"--help"}, {"help", "types"}, {"--lang", "en"}, {"--lang", "en", "--help"}}) {
        i18n::set_language("en");
        testing::ScriptedConsole console;
        EXPECT_EQ(main_dispatch(words, console), 0);
        EXPECT_EQ(console.out_text, golden("usage.en.txt"));
        EXPECT_EQ(console.err_text, "");
    }
}

TEST_F(Usage, LeadingLanguageChoice) {
    i18n::set_language("en");
    testing::ScriptedConsole zh;
    EXPECT_EQ(main_dispatch({"--lang", "zh"}, zh), 0);
    EXPECT_EQ(zh.out_text, golden("usage.zh.txt"));

    // An unrecognised value leaves the language as it was; a lone --lang is removed.
    i18n::set_language("en");
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"--lang", "fr", "help"}, {"--lang"}}) {
        testing::ScriptedConsole console;
        EXPECT_EQ(main_dispatch(words, console), 0);
        EXPECT_EQ(console.out_text, golden("usage.en.txt"));
    }
}

TEST_F(Usage, ACommandsOwnLinesInTheProcessLanguage) {
    i18n::set_language("zh");
    EXPECT_EQ(command_usage("audit"), "  audit [行数]                        查看审计日志（默认 50 行）\n");
    i18n::set_language("en");
    EXPECT_EQ(command_usage("enclave-test"), command_usage("hello-test"));
    // The remote commands answer their own help; an unknown word has no lines.
    for (const char* word : {"status", "pair", "frobnicate", "", "--help"})
        EXPECT_EQ(command_usage(word), std::nullopt) << word;
    testing::ScriptedConsole console;
    EXPECT_EQ(main_dispatch({"delete-type", "--help"}, console), 0);
    EXPECT_EQ(console.out_text, *command_usage("delete-type"));
    EXPECT_EQ(console.err_text, "");
}

TEST_F(Usage, UnlockPurposeNamesTheWordCutTo24Characters) {
    i18n::set_language("en");
    EXPECT_EQ(command_unlock_purpose("frobnicate"), "run vault command: frobnicate");
    const std::string thirty(30, 'w');
    EXPECT_EQ(command_unlock_purpose(thirty), "run vault command: " + std::string(23, 'w') + "\u2026");
    EXPECT_EQ(command_unlock_purpose(std::string(24, 'w')), "run vault command: " + std::string(24, 'w'));
    EXPECT_EQ(command_unlock_purpose("a\x1b[2J\n\u200Bb"), "run vault command: a [2J b");
    i18n::set_language("zh");
    EXPECT_EQ(command_unlock_purpose("types"), "在终端执行 types");
}

}  // namespace
}  // namespace ct::cli
