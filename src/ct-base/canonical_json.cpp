/*
 * Turns a parsed JSON value into one exact text by a recursive walk that appends to a single
 * string. Scalars and arrays are written directly, while objects go through a step that puts their
 * members in UTF-16 order, or skips the sort when a map-backed object already has it. Nested
 * values re-enter the same walk one level deeper. An unfit value ends in an error instead of a
 * text, so a caller never receives a partial result.
 */
#include "ct-base/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/json_escape.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/protocol_error.hpp"
#include "ct-base/utf.hpp"

namespace ct::base::json {
namespace {

Error unfit(std::string detail) { return protocol_error(RemoteProtocolError::invalid_json, std::move(detail)); }

// Callers have already checked the text as UTF-8 when it gets here.
void append_string(std::string& out, std::string_view s) { (void)append_quoted(s, out); }

// One writer serves one call and one value type; J also decides whether the shortcut for ordered
// objects is tried.
template <typename J>
class CanonicalWriter {
  public:
    // depth counts the containers around v, starting at 0. Containers at depths 0 to
    // kDefaultMaxDepth - 1 are written and a deeper one is refused, which also bounds the
    // recursion; scalars need no depth check.
    Status write(const J& v, std::size_t depth) {
        switch (v.type()) {
            case nlohmann::detail::value_t::null: out += "null"; return ok_status();
            case nlohmann::detail::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return ok_status();
            case nlohmann::detail::value_t::number_integer: {
                const auto n = v.template get<std::int64_t>();
                // Both ends are compared directly because the lowest int64 has no positive
                // counterpart to take a magnitude from. 9007199254740991 passes and
                // 9007199254740992 fails.
                if (n > kMaxCanonicalInteger || n < -kMaxCanonicalInteger)
                    return unfit("integer out of range");
                out += std::to_string(n);
                return ok_status();
            }
            case nlohmann::detail::value_t::number_unsigned: {
                const auto n = v.template get<std::uint64_t>();
                // The limit is cast, not n: a value from 2^63 up cast to a signed type would turn
                // negative and pass.
                if (n > static_cast<std::uint64_t>(kMaxCanonicalInteger))
                    return unfit("integer out of range");
                out += std::to_string(n);
                return ok_status();
            }
            case nlohmann::detail::value_t::number_float: {
                // A whole double loses its fraction, so 5.0 is written as 5. 9007199254740992.0 is
                // refused, while 1e21 passes because the formatter uses an exponent from there on.
                const double d = v.template get<double>();
                if (!std::isfinite(d))
                    return unfit("invalid float value");
                // Written as plain digits, such a double reads back as an integer beyond the
                // canonical range: refused like that integer, so the form stays re-readable.
                if (const double magnitude = std::fabs(d); magnitude >= 9007199254740992.0 && magnitude < 1e21)
                    return unfit("integer out of range");
                out += format_ecmascript_number(d);
                return ok_status();
            }
            case nlohmann::detail::value_t::string: {
                const auto& s = v.template get_ref<const typename J::string_t&>();
                const std::string_view text(s.data(), s.size());
                if (!is_valid_utf8(text))
                    return unfit("invalid UTF-8 in a string");
                append_string(out, text);
                return ok_status();
            }
            case nlohmann::detail::value_t::array: {
                if (depth >= kDefaultMaxDepth)
                    return unfit("recursion limit exceeded");
                out.push_back('[');
                bool first = true;
                for (const auto& element : v) {
                    if (!first)
                        out.push_back(',');
                    first = false;
                    CT_TRY(write(element, depth + 1));
                }
                out.push_back(']');
                return ok_status();
            }
            case nlohmann::detail::value_t::object: return write_object(v, depth);
            default: return unfit("not a JSON value");
        }
    }

    std::string out;

  private:
    Status write_object(const J& v, std::size_t depth) {
        if (depth >= kDefaultMaxDepth)
            return unfit("recursion limit exceeded");
        // Only Json is tried for the shortcut, since the check relies on names already being in
        // byte order without repeats. Any other J takes the sorting path.
        if constexpr (std::is_same_v<J, Json>) {
            if (names_in_canonical_order(v))
                return write_members_in_order(v, depth);
        }
        // Only the UTF-16 key is owned here; name and value refer into v, which must stay
        // unchanged until the members are written.
        struct Member {
            std::u16string order;
            std::string_view name;
            const J* value;
        };
        std::vector<Member> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
            const auto& key = it.key();
            const std::string_view name(key.data(), key.size());
            if (!is_valid_utf8(name))
                return unfit("invalid UTF-8 in a member name");
            // For example, U+FF61 precedes U+1F600 by UTF-8 bytes (EF before F0) but follows it in
            // UTF-16 (FF61 after D83D).
            members.push_back(Member{encode_utf16(name), name, &it.value()});
        }
        // UTF-16 order differs from the byte order of UTF-8 names only where a character
        // beyond U+FFFF (a surrogate pair, D800–DFFF) meets one of U+E000–U+FFFF.
        std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.order < b.order; });
        // Sorting has put equal names side by side, so comparing neighbours finds every repeat.
        // This happens before the opening brace is written.
        for (std::size_t i = 1; i < members.size(); ++i)
            if (members[i].order == members[i - 1].order)
                return unfit("repeated member name");
        out.push_back('{');
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i)
                out.push_back(',');
            append_string(out, members[i].name);
            out.push_back(':');
            CT_TRY(write(*members[i].value, depth + 1));
        }
        out.push_back('}');
        return ok_status();
    }

    // A map-backed object holds its names in byte order, without repeats. That is the order
    // of their UTF-16 forms too unless a name holds a character from U+E000 up (lead bytes
    // 0xEE and beyond), so such an object needs neither the UTF-16 forms nor the sort.
    static bool names_in_canonical_order(const J& v) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            const auto& key = it.key();
            const std::string_view name(key.data(), key.size());
            // Continuation bytes lie in 0x80 to 0xBF, so in valid text this test matches lead
            // bytes alone. U+D7FF starts with 0xED and U+E000 with 0xEE.
            for (const char c : name)
                if (static_cast<unsigned char>(c) >= 0xEE)
                    return false;
            // False is not yet an error: the sorting path checks the name again and reports it.
            if (!is_valid_utf8(name))
                return false;
        }
        return true;
    }

    // Requires that write_object() has checked the depth and names_in_canonical_order() has
    // accepted the names, as neither is tested again here.
    Status write_members_in_order(const J& v, std::size_t depth) {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out.push_back(',');
            first = false;
            const auto& key = it.key();
            append_string(out, std::string_view(key.data(), key.size()));
            out.push_back(':');
            CT_TRY(write(it.value(), depth + 1));
        }
        out.push_back('}');
        return ok_status();
    }
};

template <typename J>
Result<std::string> canonical(const J& value) {
    CanonicalWriter<J> writer;
    CT_TRY(writer.write(value, 0));
    return std::move(writer.out);
}

}  // namespace

std::string format_ecmascript_number(double value) {
    if (value == 0)
        return "0";  // -0 as well
    // The shortest digits that read back as the same double, nearest to it among those:
    // what the ECMAScript algorithm asks for. In scientific form: d[.ddd]e±x.
    char buf[64];
    // Without a precision argument to_chars gives the shortest round-trip digits. They need at
    // most 24 characters for a double, so the buffer cannot run out.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t e_at = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_at))
        if (c != '.')
            digits.push_back(c);
    // The copy gives atoi a terminated string; it accepts the sign and leading zero of forms such
    // as "+03".
    const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
    const int k = static_cast<int>(digits.size());
    // For 12.5 the scientific form is 1.25e+01, so digits is "125", k is 3 and n is 2.
    const int n = exponent + 1;  // value = 0.digits × 10^n
    if (k <= n && n <= 21) {
        // A whole number, padded with zeros up to the decimal point: 1500 has digits "15" and n =
        // 4, so two zeros follow.
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // Here k > n, so at least one digit follows the point: "125" with n = 2 becomes 12.5.
        out += digits.substr(0, static_cast<std::size_t>(n));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // 0.000001 has n = -5 and gets five zeros after the point, the smallest scale written
        // without an exponent.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // Everything else takes an exponent of n - 1, with its sign always written: 1e-7 has n =
        // -6, and 1.5e21 has n = 22 and becomes 1.5e+21.
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(n - 1 < 0 ? '-' : '+');
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

// Objects with the same members give the same text through either overload, because insertion
// order does not survive the sort.
Result<std::string> write_canonical(const Json& value) { return canonical(value); }
Result<std::string> write_canonical(const OrderedJson& value) { return canonical(value); }

}  // namespace ct::base::json
