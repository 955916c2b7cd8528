// Message texts of the vault. Each is chosen from its Chinese and English form when the
// error is made.
#pragma once

#include <string>
#include <string_view>

namespace ct::vault {

// TODO(i18n): replace with ct::i18n::pick_text from "ct-i18n/text.hpp" once that module is on
// main. Same signature and argument order (Chinese first); until then the English form.
inline std::string pick_text(std::string_view zh, std::string_view en) {
    (void)zh;
    return std::string(en);
}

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
