/*
 * Does the kind checks, range checks and text lookups that the member codecs share. A reader tests
 * the JSON kind first and the value second, then returns the converted value or a read_error
 * telling what was found and what was expected. The integer readers use the width name only in
 * that error, and read_closed returns a position that the codec casts to an enumerator.
 */
#include "ct-records/record.hpp"

#include "ct-base/json_strict.hpp"

namespace ct::records::detail {

Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view width) {
    // This test comes first because is_number_integer is also true for unsigned numbers. With max
    // 255, 255 is returned, 256 is an invalid value and 1.0 an invalid type.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > max)
            return read_error::invalid_value("integer `" + std::to_string(n) + "`", width);
        return n;
    }
    if (v.is_number_integer()) {
        // The parser keeps non-negative integers unsigned; a value built in code may hold one
        // signed.
        const auto n = v.get<std::int64_t>();
        // The sign is tested before the cast: -1 cast to unsigned would be the largest 64-bit
        // value and pass a u64 limit.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max)
            return static_cast<std::uint64_t>(n);
        return read_error::invalid_value("integer `" + std::to_string(n) + "`", width);
    }
    return read_error::invalid_type(v, width);
}

Result<std::int64_t> read_signed(const Json& v, std::string_view width) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        // Above 9223372036854775807 the cast below would give a negative number.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return read_error::invalid_value("integer `" + std::to_string(n) + "`", width);
        return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer())
        return v.get<std::int64_t>();
    return read_error::invalid_type(v, width);
}

Result<std::size_t> read_closed(const Json& v, std::span<const std::string_view> texts, const ReadContext& ctx) {
    auto find = [&](std::string_view text) -> Result<std::size_t> {
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (texts[i] == text)
                return i;
        return read_error::unknown_variant(text, texts);
    };
    if (v.is_string())
        return find(key_view(v.get_ref<const ct::base::json::String&>()));
    if (v.is_object()) {
        // The member count is examined before the key.
        if (v.size() != 1)
            return read_error::invalid_value("map", "map with a single key");
        const auto it = v.begin();
        // The key is looked up before its value is examined, so an unknown name is reported even
        // when the value is wrong too.
        CT_ASSIGN_OR_RETURN(const std::size_t index, find(key_view(it.key())));
        const Json& unit = it.value();
        if (unit.is_null() || (ctx.buffered && unit.is_object() && unit.empty()))
            return index;
        return read_error::invalid_type(unit, "unit");
    }
    return read_error::invalid_type(v, "string or map");
}

Result<std::string_view> read_text(const Json& v) {
    if (!v.is_string())
        return read_error::invalid_type(v, "a string");
    // The view borrows the string inside v, so v must outlive it.
    return key_view(v.get_ref<const ct::base::json::String&>());
}

Json text_value(std::string_view text) { return Json(ct::base::json::String(text.data(), text.size())); }

std::string_view key_view(const ct::base::json::String& key) { return {key.data(), key.size()}; }

bool key_repeated(const ReadContext& ctx, const Json& object, std::string_view key) {
    return ctx.doc != nullptr && ctx.doc->key_repeated(object, key);
}

}  // namespace ct::records::detail
