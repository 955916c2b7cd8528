// Texts joined with a separator, for messages and prompts that list several items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ct::base {

inline std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += separator;
        out += items[i];
    }
    return out;
}

}  // namespace ct::base
