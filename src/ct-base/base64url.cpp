#include "ct-base/base64url.hpp"

#include "ct-base/base64.hpp"
#include "ct-base/secret.hpp"

namespace ct::base {

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    std::string text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
    if (text.size() % 4 == 1)
        return std::nullopt;
    // The text in the standard alphabet is the secret in another spelling: wiped storage.
    SecretString standard;
    standard.reserve(text.size() + 2);
    for (const char c : text) {
        // The standard alphabet's own characters and padding are not part of this form.
        if (c == '+' || c == '/' || c == '=')
            return std::nullopt;
        standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    // The strict decoder refuses leftover bits and any other character, and wipes what it
    // had decoded before refusing.
    return base64_decode(standard.view());
}

}  // namespace ct::base
