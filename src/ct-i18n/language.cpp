#include "ct-i18n/language.hpp"

#include <cstdlib>
#include <mutex>

#include "ct-base/utf.hpp"

namespace ct::i18n {
namespace {

std::mutex g_mutex;
std::optional<Language> g_language;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Language> recognise_language(std::string_view text) {
    text = ct::base::trim_white_space(text);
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
