#include "ct-protocols/options.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"

namespace ct::protocols {

using ct::base::Error;
using ct::base::Result;
using ct::base::SecretString;
using ct::base::json::JsonBox;
using ct::i18n::pick_text;

namespace {

constexpr std::size_t kMaxListElementChars = 500;
constexpr std::size_t kMaxMapValueChars = 1000;
constexpr std::size_t kMaxMapKeyChars = 64;

Error string_error(std::string_view name, std::size_t max) {
    const std::string n(name);
    const std::string m = std::to_string(max);
    return Error::invalid(pick_text(n + " 必须是 1~" + m + " 字符的字符串", n + " must be a string of 1-" + m + " characters"));
}

Error object_error(std::string_view name) {
    const std::string n(name);
    return Error::invalid(pick_text(n + " 必须是对象", n + " must be an object"));
}

// The text of a JSON string of 1 to max characters, borrowed from the value.
Result<std::string_view> string_view_option(const Json* value, std::string_view name, std::size_t max) {
    if (!value || !value->is_string())
        return string_error(name, max);
    const auto& s = value->get_ref<const ct::base::json::String&>();
    const std::string_view text(s.data(), s.size());
    const std::size_t chars = ct::base::utf16_length(text);
    if (chars == 0 || chars > max)
        return string_error(name, max);
    return text;
}

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool valid_map_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxMapKeyChars)
        return false;
    for (char c : key)
        if (!is_key_char(c))
            return false;
    return true;
}

}  // namespace

bool has_white_space(std::string_view utf8) {
    for (std::size_t pos = 0; pos < utf8.size();) {
        const auto c = ct::base::decode_utf8_char(utf8, pos);
        if (c.valid && ct::base::is_white_space(c.code_point))
            return true;
        pos += c.length;
    }
    return false;
}

Result<std::string> string_option_max_chars(const Json* value, std::string_view name, std::size_t max) {
    auto text = string_view_option(value, name, max);
    if (!text)
        return std::move(text).error();
    return std::string(*text);
}

Result<SecretString> secret_string_option(const Json* value, std::string_view name, std::size_t max) {
    auto text = string_view_option(value, name, max);
    if (!text)
        return std::move(text).error();
    return SecretString(*text);
}

Result<std::optional<std::string>> optional_string_option(const Json* value, std::string_view name,
                                                          std::size_t max) {
    if (!value || value->is_null() || (value->is_string() && value->get_ref<const ct::base::json::String&>().empty()))
        return std::optional<std::string>();
    auto text = string_option_max_chars(value, name, max);
    if (!text)
        return std::move(text).error();
    return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> int_option_in_range(const Json* value, std::string_view name, std::int64_t min,
                                         std::int64_t max, std::int64_t fallback) {
    if (!value || value->is_null())
        return fallback;
    const auto read = ct::base::json::read_signed(*value);
    if (read && *read >= min && *read <= max)
        return *read;
    const std::string n(name);
    const std::string lo = std::to_string(min);
    const std::string hi = std::to_string(max);
    return Error::invalid(
        pick_text(n + " 必须是 " + lo + "~" + hi + " 之间的整数", n + " must be an integer between " + lo + " and " + hi));
}

std::string one_of_error(std::string_view name, std::span<const std::string_view> allowed) {
    std::string list;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        if (i)
            list += " / ";
        list += allowed[i];
    }
    const std::string n(name);
    return pick_text(n + " 必须是 " + list + " 之一", n + " must be one of " + list);
}

Result<std::string> enum_option(const Json* value, std::string_view name, std::span<const std::string_view> allowed,
                                std::string_view fallback) {
    if (!value || value->is_null())
        return std::string(fallback);
    if (value->is_string()) {
        const auto& s = value->get_ref<const ct::base::json::String&>();
        const std::string_view text(s.data(), s.size());
        for (const std::string_view candidate : allowed)
            if (candidate == text)
                return std::string(candidate);
    }
    return Error::invalid(one_of_error(name, allowed));
}

Result<std::vector<std::string>> string_list_option(const Json* value, std::string_view name, std::size_t max) {
    std::vector<std::string> out;
    if (!value || value->is_null())
        return out;
    const std::string n(name);
    if (!value->is_array() || value->size() > max) {
        const std::string m = std::to_string(max);
        return Error::invalid(
            pick_text(n + " 必须是最多 " + m + " 项的字符串数组", n + " must be an array of at most " + m + " strings"));
    }
    for (std::size_t i = 0; i < value->size(); ++i) {
        const std::string index = std::to_string(i);
        auto text = string_view_option(&(*value)[i], n + "[" + index + "]", kMaxListElementChars);
        if (!text)
            return std::move(text).error();
        if (has_white_space(*text))
            return Error::invalid(pick_text(n + "[" + index + "] 不能包含空白字符",
                                            n + "[" + index + "] must not contain whitespace"));
        out.emplace_back(*text);
    }
    return out;
}

Result<TextMap> string_map_option(const Json* value, std::string_view name, std::size_t max) {
    TextMap out;
    if (!value || value->is_null())
        return out;
    if (!value->is_object())
        return object_error(name);
    const std::string n(name);
    if (value->size() > max) {
        const std::string m = std::to_string(max);
        return Error::invalid(pick_text(n + " 最多 " + m + " 项", n + " may have at most " + m + " entries"));
    }
    // The object type keeps its members in byte order of their keys.
    for (const auto& [stored_key, item] : value->get_ref<const Json::object_t&>()) {
        const std::string key = ct::base::json::to_std(stored_key);
        if (!valid_map_key(key))
            return Error::invalid(
                pick_text(n + " 的键 \"" + key + "\" 非法", n + " has an invalid key \"" + key + "\""));
        auto text = string_view_option(&item, n + "." + key, kMaxMapValueChars);
        if (!text)
            return std::move(text).error();
        out.emplace(key, std::string(*text));
    }
    return out;
}

Result<JsonBox> json_object_option(const Json* value, std::string_view name, std::size_t max_bytes) {
    if (!value || value->is_null())
        return JsonBox(Json::object());
    if (!value->is_object())
        return object_error(name);
    if (ct::base::json::write_compact(*value).size() > max_bytes) {
        const std::string n(name);
        return Error::invalid(pick_text(n + " 过大", n + " is too large"));
    }
    return JsonBox(*value);
}

}  // namespace ct::protocols
