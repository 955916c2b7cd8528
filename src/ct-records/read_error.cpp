/*
 * Builds the error texts for records that fail to read. The builders in `read_error` put a message
 * together from a description of the value found and the names expected, and wrap it with
 * `Error::invalid`. `describe_found` gives numbers and booleans with their value but strings,
 * arrays and objects by kind only, and `float_digits` serves it for floating-point numbers.
 */
#include "ct-records/read_error.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_strict.hpp"

namespace ct::records {

using ct::base::Error;
using ct::base::json::Json;

namespace {

// A finite double as plain decimal digits (no exponent), the shortest that reads back as the
// same double, with ".0" added when no point is written: 1.0 -> "1.0", 5e1 -> "50.0".
std::string float_digits(double d) {
    // Handled first because the text of an infinity or NaN has no `e`, and the parsing below
    // relies on finding one.
    if (!std::isfinite(d))
        return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
    char buf[64];
    // Without a precision argument `to_chars` writes the shortest text that reads back as the same
    // double, and in scientific form that text has at most 24 characters, so the buffer cannot run
    // out.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_at = sci.find('e');
    bool negative = false;
    std::string digits;
    // Keeps the bare digits and the sign apart: -1.25e+02 gives "125" and `negative`, with the
    // exponent 2 read next.
    for (const char c : sci.substr(0, e_at)) {
        if (c == '-')
            negative = true;
        else if (c != '.')
            digits.push_back(c);
    }
    int exponent = 0;
    // `from_chars` accepts a leading minus but not a plus, so a plus is stepped over; otherwise
    // the exponent of 5e+01 would stay 0.
    std::from_chars(sci.data() + e_at + 1 + (sci[e_at + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // digits d0 d1 d2 ... stand for d0.d1d2... × 10^exponent
    const long point = static_cast<long>(exponent) + 1;
    std::string out;
    // `point` is how many digits stand before the decimal point. For 0.00125 (1.25e-03) it is -2,
    // so two zeros go between "0." and "125".
    if (point <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 5e+01 has one digit and `point` 2, so one zero is added: "50.0". Zero itself has `point`
        // 1 and comes out as "0.0".
        out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
        // The point falls inside the digits: 12.5 is 1.25e+01, `point` is 2, and "125" splits into
        // "12" and "5".
        out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return negative ? "-" + out : out;
}

}  // namespace

std::string describe_found(const Json& value) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null: return "null";
        case nlohmann::detail::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case nlohmann::detail::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        // Kept apart from the signed case so that integers above the `int64_t` maximum are printed
        // with their true value.
        case nlohmann::detail::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case nlohmann::detail::value_t::number_float: return "floating point `" + float_digits(value.get<double>()) + "`";
        case nlohmann::detail::value_t::string: return "string (value not shown)";
        case nlohmann::detail::value_t::array: return "sequence";
        case nlohmann::detail::value_t::object: return "map";
        default: return "unexpected value";
    }
}

std::string names_list(std::span<const std::string_view> names) {
    return ct::base::json::expected_names(std::vector<std::string_view>(names.begin(), names.end()));
}

namespace read_error {

Error invalid_type(const Json& found, std::string_view expectation) {
    return Error::invalid("invalid type: " + describe_found(found) + ", expected " + std::string(expectation));
}

Error invalid_value(std::string_view found, std::string_view expectation) {
    return Error::invalid("invalid value: " + std::string(found) + ", expected " + std::string(expectation));
}

Error too_few(std::size_t count, std::string_view record, std::size_t members) {
    // The singular is for records of one member: an empty array then reads "invalid length 0,
    // expected struct X with 1 element".
    return Error::invalid("invalid length " + std::to_string(count) + ", expected struct " + std::string(record) +
                          " with " + std::to_string(members) + (members == 1 ? " element" : " elements"));
}

Error too_many(std::size_t count) {
    return Error::invalid("invalid length " + std::to_string(count) + ", expected fewer elements in array");
}

Error missing_field(std::string_view key) { return Error::invalid("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) { return Error::invalid("duplicate field `" + std::string(key) + "`"); }

// The key comes from the input here, so it goes through `quote_input_name`, while the missing and
// duplicate errors put their key, a name of the record's own, between backticks directly.
Error unknown_field(std::string_view key, std::span<const std::string_view> names) {
    return Error::invalid("unknown field " + ct::base::json::quote_input_name(key) + ", expected " + names_list(names));
}

Error unknown_variant(std::string_view text, std::span<const std::string_view> names) {
    return Error::invalid("unknown variant " + ct::base::json::quote_input_name(text) + ", expected " +
                          names_list(names));
}

}  // namespace read_error

}  // namespace ct::records
