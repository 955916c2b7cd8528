// The process language. Every bilingual message is picked in it at the moment the message is
// made, so an error carries one text, never a pair.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ct::i18n {

enum class Language { chinese, english };

// The one reading of a language value: white space trimmed at both ends, then lower-cased;
// "zh…" is Chinese, "en…" English; anything else (also a text shorter than 2, or none)
// names nothing.
std::optional<Language> parse_language_tag(std::optional<std::string_view> text);

// Gives a variable's value, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// Gives the desktop's user-interface locale name, or nothing when the system has none.
using SystemLanguageSource = std::function<std::optional<std::string>()>;

// Linux keeps no user-interface language apart from the locale variables: always nothing.
std::optional<std::string> no_system_language();

// The language the process starts in, first answer wins: CORSANTH_LANG when recognised;
// else a system language name when the source gives one (Chinese or English as
// recognised, English for any other name, and the variables below are not looked at);
// else the first recognised of LC_ALL, LC_MESSAGES and LANG; else English. A value that
// is not UTF-8 counts as unset. Unlike POSIX precedence, LC_ALL=C is skipped rather than
// taken as English.
Language detect_language(const EnvironmentLookup& lookup, const SystemLanguageSource& system_language);

// detect_language over the process environment and no system language.
Language detect_language();

// The process language: detected on first use, then kept until set_language changes it.
Language current_language();

// Makes Chinese or English the language of every later message of the process when `text`
// is recognised; leaves it unchanged otherwise (an undecided language stays undecided).
void set_language(std::optional<std::string_view> text);

// The Chinese or the English form, by the process language.
std::string pick_text(std::string_view zh, std::string_view en);

#if CT_TEST_HOOKS
// Forgets the decided language so that the next use reads the environment again.
void forget_language_for_tests();
#endif

}  // namespace ct::i18n
