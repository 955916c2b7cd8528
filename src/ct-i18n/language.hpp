// The process language. Every bilingual message is picked in it at the moment the message is
// made, so an error carries one text, never a pair.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ct::i18n {

enum class Language { chinese, english };

// The one reading of a language setting: white space trimmed at both ends, then lower-cased;
// "zh…" is Chinese, "en…" English; anything else (also a text shorter than 2) names nothing.
std::optional<Language> recognise_language(std::string_view text);

// Gives a variable's value, or nullptr when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The language the environment names: CORSANTH_LANG when recognised, else the first
// recognised of LC_ALL, LC_MESSAGES and LANG (in that order), else English. Unlike POSIX
// precedence, a value such as LC_ALL=C is skipped rather than taken as English.
Language language_from_environment(const EnvironmentLookup& lookup);

// The process language: read from the environment on first use, then kept until
// set_language changes it.
Language current_language();

// Makes Chinese or English the language of every later message of the process when `text`
// is recognised; leaves it unchanged otherwise (and for no text).
void set_language(std::optional<std::string_view> text);

// The Chinese or the English form, by the process language.
std::string pick_text(std::string_view zh, std::string_view en);

// Forgets the decided language so that the next use reads the environment again.
void forget_language_for_tests();

}  // namespace ct::i18n
