// The texts a store binds to its columns, all made by the kit's one canonical routine
// (to_canonical_json for a record or enumeration, canonical_text_of for a JSON value): the
// canonical text or the failure's text, an enumeration's bare name, and an optional list that
// binds NULL when absent. A failure means nothing is written or hashed; no caller falls back to
// another text.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "ct-records/record.hpp"

namespace ct::records {

// The canonical text of a record, enumeration, list or JSON value; "invalid_json" on failure.
template <class T>
Result<std::string> canonical_json_bytes(const T& value) {
    if constexpr (std::is_same_v<T, Json>)
        return canonical_text_of(value);
    else
        return to_canonical_json(value);
}

// The canonical text, or the text "invalid_json" when there is none.
template <class T>
std::string canonical_json_text(const T& value) {
    auto text = canonical_json_bytes(value);
    if (!text)
        return std::string(ct::base::protocol_error_code(ct::base::RemoteProtocolError::invalid_json));
    return std::move(*text);
}

// The name an enumeration column holds: its canonical text without the quotation marks.
template <class E>
Result<std::string> enumeration_name(const E& value) {
    CT_ASSIGN_OR_RETURN(std::string text, canonical_json_bytes(value));
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return ct::base::protocol_error(ct::base::RemoteProtocolError::invalid_json);
    return text.substr(1, text.size() - 2);
}

// An optional list's column text: none when absent (bound as NULL), else its canonical text.
template <class T>
Result<std::optional<std::string>> optional_list_text(const std::optional<T>& list) {
    if (!list)
        return std::optional<std::string>();
    CT_ASSIGN_OR_RETURN(std::string text, canonical_json_bytes(*list));
    return std::optional<std::string>(std::move(text));
}

}  // namespace ct::records
