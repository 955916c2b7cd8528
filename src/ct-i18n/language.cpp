#include "ct-i18n/language.hpp"

#include <array>
#include <cstdlib>
#include <mutex>

namespace ct::i18n {
namespace {

std::mutex g_mutex;
std::optional<Language> g_language;

// UTF-8 forms of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_white_space(std::string_view text) {
    for (bool cut = true; cut && !text.empty();) {
        cut = false;
        for (std::string_view ws : kWhiteSpace) {
            if (text.starts_with(ws)) {
                text.remove_prefix(ws.size());
                cut = true;
            }
            if (text.ends_with(ws)) {
                text.remove_suffix(ws.size());
                cut = true;
            }
        }
    }
    return text;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Language> recognise_language(std::string_view text) {
    text = trim_white_space(text);
    if (text.size() < 2)
        return std::nullopt;
    // Only the first two characters decide, and no character outside ASCII lower-cases to
    // an ASCII letter that matters here, so ASCII lower-casing gives the full reading.
    const char first = ascii_lower(text[0]);
    const char second = ascii_lower(text[1]);
    if (first == 'z' && second == 'h')
        return Language::chinese;
    if (first == 'e' && second == 'n')
        return Language::english;
    return std::nullopt;
}

Language language_from_environment(const EnvironmentLookup& lookup) {
    for (const char* name : {"CORSANTH_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = lookup(name)) {
            if (auto language = recognise_language(value))
                return *language;
        }
    }
    return Language::english;
}

Language current_language() {
    std::lock_guard lock(g_mutex);
    if (!g_language)
        g_language = language_from_environment([](const char* name) { return std::getenv(name); });
    return *g_language;
}

void set_language(std::optional<std::string_view> text) {
    if (!text)
        return;
    const auto language = recognise_language(*text);
    if (!language)
        return;
    std::lock_guard lock(g_mutex);
    g_language = *language;
}

std::string pick_text(std::string_view zh, std::string_view en) {
    return std::string(current_language() == Language::chinese ? zh : en);
}

void forget_language_for_tests() {
    std::lock_guard lock(g_mutex);
    g_language.reset();
}

}  // namespace ct::i18n
