/*
 * Turns members of a JSON record into typed values, or into errors that the reader builds from the
 * member's name. Finding and converting are separate steps: one group of functions decides what a
 * missing or null member means, the other checks the type of a value already found. The combined
 * functions at the end chain the two, and a caller that needs another pairing does the same by
 * hand.
 */
#include "ct-vault/record_fields.hpp"

#include <nlohmann/json.hpp>

namespace ct::vault::fields {

Result<const Json*> required(const RecordReader& r, std::string_view member) {
    const Json* v = r.get(member);
    if (!v)
        return r.missing(member);
    if (v->is_null())
        return r.invalid_type(member, "a value, found null");
    // On success the pointer is never null, so callers dereference it without a test.
    return v;
}

Result<const Json*> defaulted(const RecordReader& r, std::string_view member) {
    const Json* v = r.get(member);
    if (v && v->is_null())
        return r.invalid_type(member, "a value, found null");
    // A null pointer here is a success that means missing, so callers must test it before use.
    return v;
}

Result<std::string> text(const RecordReader& r, std::string_view member, const Json& value) {
    if (!value.is_string())
        return r.invalid_type(member, "a string");
    return base::json::to_std(value.get_ref<const base::json::String&>());
}

Result<base::SecretString> secret_text(const RecordReader& r, std::string_view member, const Json& value) {
    if (!value.is_string())
        return r.invalid_type(member, "a string");
    const auto& s = value.get_ref<const base::json::String&>();
    // Built straight from the JSON text through a view, so no ordinary std::string holds the
    // secret on the way.
    return base::SecretString(std::string_view(s.data(), s.size()));
}

Result<bool> boolean(const RecordReader& r, std::string_view member, const Json& value) {
    if (!value.is_boolean())
        return r.invalid_type(member, "a boolean");
    return value.get<bool>();
}

Result<std::uint64_t> unsigned_int(const RecordReader& r, std::string_view member, const Json& value,
                                   std::uint64_t max, std::string_view expected) {
    // A wrong type and a value above the limit give the same error: with a maximum of 255, both
    // "7" and 256 are reported as not being the expected type.
    const auto n = base::json::read_unsigned(value, max);
    if (!n)
        return r.invalid_type(member, expected);
    return *n;
}

Result<std::string> required_text(const RecordReader& r, std::string_view member) {
    CT_ASSIGN_OR_RETURN(const Json* v, required(r, member));
    return text(r, member, *v);
}

Result<std::string> defaulted_text(const RecordReader& r, std::string_view member) {
    CT_ASSIGN_OR_RETURN(const Json* v, defaulted(r, member));
    if (!v)
        return std::string();
    return text(r, member, *v);
}

Result<std::optional<std::string>> optional_text(const RecordReader& r, std::string_view member) {
    const Json* v = optional(r, member);
    // Missing and null both give an empty optional, while "" gives one that holds an empty text.
    if (!v)
        return std::optional<std::string>();
    CT_ASSIGN_OR_RETURN(std::string s, text(r, member, *v));
    return std::optional<std::string>(std::move(s));
}

Result<std::uint64_t> required_unsigned(const RecordReader& r, std::string_view member, std::uint64_t max,
                                        std::string_view expected) {
    CT_ASSIGN_OR_RETURN(const Json* v, required(r, member));
    return unsigned_int(r, member, *v, max, expected);
}

}  // namespace ct::vault::fields
