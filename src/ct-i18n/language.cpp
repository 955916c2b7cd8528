#include "ct-i18n/language.hpp"

#include <cstdlib>
#include <mutex>

#include "ct-base/ascii_case.hpp"
#include "ct-base/utf.hpp"

namespace ct::i18n {
namespace {

std::mutex g_mutex;
std::optional<Language> g_language;

// A variable's value, or nothing when it is unset or not UTF-8 (never parsed then).
std::optional<std::string_view> variable(const EnvironmentLookup& lookup, const char* name) {
    const char* value = lookup(name);
    if (!value || !ct::base::is_valid_utf8(value))
        return std::nullopt;
    return std::string_view(value);
}

}  // namespace

std::optional<Language> parse_language_tag(std::optional<std::string_view> text) {
    if (!text)
        return std::nullopt;
    const std::string_view trimmed = ct::base::trim_white_space(*text);
    if (trimmed.size() < 2)
        return std::nullopt;
    // Only the first two bytes of the lower-cased text decide. No character outside ASCII
    // lower-cases to a text starting with "z", "h", "e" or "n", so lower-casing the ASCII
    // letters gives the same answer as full Unicode lower-casing.
    const char first = ct::base::ascii_lower(trimmed[0]);
    const char second = ct::base::ascii_lower(trimmed[1]);
    if (first == 'z' && second == 'h')
        return Language::chinese;
    if (first == 'e' && second == 'n')
        return Language::english;
    return std::nullopt;
}

std::optional<std::string> no_system_language() { return std::nullopt; }

Language detect_language(const EnvironmentLookup& lookup, const SystemLanguageSource& system_language) {
    if (auto language = parse_language_tag(variable(lookup, "CORSANTH_LANG")))
        return *language;
    if (auto name = system_language(); name && !name->empty())
        return parse_language_tag(*name).value_or(Language::english);
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto language = parse_language_tag(variable(lookup, name)))
            return *language;
    }
    return Language::english;
}

Language detect_language() {
    return detect_language([](const char* name) { return std::getenv(name); }, no_system_language);
}

Language current_language() {
    std::lock_guard lock(g_mutex);
    if (!g_language)
        g_language = detect_language();
    return *g_language;
}

void set_language(std::optional<std::string_view> text) {
    const auto language = parse_language_tag(text);
    if (!language)
        return;
    std::lock_guard lock(g_mutex);
    g_language = *language;
}

std::string pick_text(std::string_view zh, std::string_view en) {
    return std::string(current_language() == Language::chinese ? zh : en);
}

#if CT_TEST_HOOKS
void forget_language_for_tests() {
    std::lock_guard lock(g_mutex);
    g_language.reset();
}
#endif

}  // namespace ct::i18n
