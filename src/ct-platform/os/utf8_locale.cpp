/*
 * Builds the locale settings for a dialog program by testing each candidate value against the C
 * library. A name is checked for its characters first, then loaded, and is kept if the loaded
 * locale reports UTF-8. LANG is decided last, since its fallback depends on what the other
 * variables settled, yet it is placed first in the list.
 */
#include "ct-platform/os/utf8_locale.hpp"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ct::platform::os {

bool is_plain_locale_name(std::string_view value) {
    return !value.empty() && value.size() <= 64 && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                      c == '.' || c == '-' || c == '@';
           });
}

bool is_utf8_locale(std::string_view name) {
    if (!is_plain_locale_name(name))
        return false;
    const std::string text(name);
    const locale_t loaded = ::newlocale(LC_CTYPE_MASK, text.c_str(), static_cast<locale_t>(nullptr));
    if (loaded == static_cast<locale_t>(nullptr))
        return false;
    const char* codeset = ::nl_langinfo_l(CODESET, loaded);
    // The codeset string belongs to the loaded locale, so it is compared before freelocale.
    const bool utf8 = codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
    ::freelocale(loaded);
    return utf8;
}

std::vector<std::string> utf8_locale_variables(const std::function<std::string(const char*)>& value_of) {
    std::vector<std::string> out;
    bool charset_settled = false;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) {
        const std::string value = value_of(name);
        if (!is_utf8_locale(value))
            continue;
        out.push_back(std::string(name) + "=" + value);
        // LC_MESSAGES picks the language of messages, not the character set. With
        // LC_MESSAGES=de_DE.UTF-8 installed and the rest unset, LANG=C.UTF-8 is still added.
        charset_settled = charset_settled || std::strcmp(name, "LC_MESSAGES") != 0;
    }
    const std::string lang = value_of("LANG");
    if (is_utf8_locale(lang))
        out.insert(out.begin(), "LANG=" + lang);
    else if (!charset_settled)
        out.insert(out.begin(), "LANG=" + std::string(kFallbackUtf8Locale));
    return out;
}

std::vector<std::string> utf8_locale_environment() {
    return utf8_locale_variables([](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    });
}

}  // namespace ct::platform::os
