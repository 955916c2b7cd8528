#include "ct-vault/names.hpp"

#include "ct-base/utf.hpp"
#include "ct-vault/text.hpp"

namespace ct::vault {

using base::Error;

namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The whole text must match: checked character by character, so a trailing line feed
// cannot slip past the way it does past a regular expression's "$".
template <typename Allowed>
bool matches(std::string_view text, std::size_t max, bool first_alnum, Allowed allowed) {
    if (text.empty() || text.size() > max)
        return false;
    if (first_alnum && !lower_or_digit(text.front()))
        return false;
    for (char c : text)
        if (!allowed(c))
            return false;
    return true;
}

}  // namespace

base::Result<std::string> validate_credential_name(std::string_view name) {
    const std::string_view trimmed = base::trim_white_space(name);
    if (matches(trimmed, kMaxCredentialNameLength, true, [](char c) {
            return lower_or_digit(c) || c == '_' || c == '.' || c == '@' || c == ':' || c == '-';
        }))
        return std::string(trimmed);
    return Error::invalid(fill(pick_text("非法的凭证名 \"{}\"：只允许小写字母、数字、_ . @ : -，以字母或数字开头，最长 128",
                                         "Invalid credential name \"{}\": only lowercase letters, digits, _ . @ : - "
                                         "are allowed, must start with a letter or digit, max 128 characters"),
                              {name}));
}

base::Result<std::string> validate_type_name(std::string_view name) {
    const std::string_view trimmed = base::trim_white_space(name);
    if (matches(trimmed, kMaxTypeNameLength, true,
                [](char c) { return lower_or_digit(c) || c == '_' || c == '.' || c == '-'; }))
        return std::string(trimmed);
    return Error::invalid(fill(pick_text("非法的凭证类型 \"{}\"：只允许小写字母、数字、_ . -，以字母或数字开头，最长 64",
                                         "Invalid credential type \"{}\": only lowercase letters, digits, _ . - are "
                                         "allowed, must start with a letter or digit, max 64 characters"),
                              {name}));
}

base::Result<TextMap> validate_attributes(const std::optional<TextMap>& attributes) {
    if (!attributes)
        return TextMap();
    if (attributes->size() > kMaxAttributes)
        return Error::invalid(fill(pick_text("attributes 最多 {} 项", "attributes may have at most {} entries"),
                                   {std::to_string(kMaxAttributes)}));
    for (const auto& [name, value] : *attributes) {
        const bool name_ok = matches(name, kMaxAttributeNameLength, false, [](char c) {
            return lower_or_digit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '-';
        });
        if (!name_ok)
            return Error::invalid(fill(pick_text("非法的 attribute 名 \"{}\"", "Invalid attribute name \"{}\""), {name}));
        if (base::utf16_length(value) > kMaxAttributeValueLength)
            return Error::invalid(fill(pick_text("attribute \"{}\" 必须是不超过 {} 字符的字符串",
                                                 "attribute \"{}\" must be a string of at most {} characters"),
                                       {name, std::to_string(kMaxAttributeValueLength)}));
    }
    return *attributes;
}

base::Result<std::string> validate_description(const std::optional<std::string_view>& description) {
    if (!description)
        return std::string();
    if (base::utf16_length(*description) > kMaxDescriptionLength)
        return Error::invalid(fill(pick_text("description 必须是不超过 {} 字符的字符串",
                                             "description must be a string of at most {} characters"),
                                   {std::to_string(kMaxDescriptionLength)}));
    return std::string(*description);
}

base::Result<base::SecretString> validate_value(const std::optional<std::string_view>& value) {
    if (!value || value->empty() || base::utf16_length(*value) > kMaxValueLength)
        return Error::invalid(fill(pick_text("凭证值必须是 1~{} 字符的字符串", "Credential value must be a string of 1-{} characters"),
                                   {std::to_string(kMaxValueLength)}));
    return base::SecretString(*value);
}

}  // namespace ct::vault
