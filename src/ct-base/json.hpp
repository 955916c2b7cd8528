// The project's JSON value types. Both keep every text and container in wiped storage,
// because parsed lines and vault plaintext carry secrets. This header only declares the
// types; files that build or read values include <nlohmann/json.hpp> themselves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ct-base/secret.hpp"

namespace ct::base::json {

using String = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Objects are sorted maps: members are written in ascending byte order of their names.
using Json = nlohmann::basic_json<std::map, std::vector, String, bool, std::int64_t, std::uint64_t,
                                  double, WipingAllocator>;

// Objects keep insertion order: for records written in declaration order.
using OrderedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, String, bool, std::int64_t,
                                         std::uint64_t, double, WipingAllocator>;

// Compact JSON text (no white space). Never throws: text that is not valid UTF-8 (which no
// parsed value holds) is written with U+FFFD in place of the bad bytes.
String write_compact(const Json& value);
String write_compact(const OrderedJson& value);
// The same with line breaks and two-space indentation, for text shown to people.
String write_indented(const Json& value);

// Member `name` of an object; none when the value is not an object or has no such member.
// The pointer lives as long as the value.
const Json* find_member(const Json& object, std::string_view name);

// The text of member `name` of an object; nothing when the value is not an object or the
// member is absent or not text. The view lives as long as the value.
std::optional<std::string_view> text_member(const Json& object, std::string_view name);

// Copies a wiped JSON text into an ordinary string (for texts that are not secret).
inline std::string to_std(const String& s) { return std::string(s.data(), s.size()); }

// An ordinary text as the JSON string type (wiped storage).
inline String text(std::string_view s) { return String(s.data(), s.size()); }

}  // namespace ct::base::json
