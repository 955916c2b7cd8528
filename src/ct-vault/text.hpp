// Message texts of the vault. Each is chosen from its Chinese and English form when the
// error is made.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "ct-i18n/language.hpp"

namespace ct::vault {

using i18n::pick_text;

// Replaces each "{}" of `pattern` with the next argument, in order.
inline std::string fill(std::string pattern, std::initializer_list<std::string_view> args) {
    std::size_t from = 0;
    for (std::string_view arg : args) {
        const std::size_t at = pattern.find("{}", from);
        if (at == std::string::npos)
            break;
        pattern.replace(at, 2, arg);
        from = at + arg.size();
    }
    return pattern;
}

}  // namespace ct::vault
