/*
 * Compares two JSON trees by recursion, taking integers by value and containers member by member.
 * same_json_value_without walks two objects in step, passing over the excluded names, and hands
 * each remaining pair of values to same_json_value. Both walks depend on Json objects being sorted
 * maps, so equal objects list their names in the same order.
 */
#include "ct-base/json_equal.hpp"

#include <nlohmann/json.hpp>

namespace ct::base::json {
namespace {

using nlohmann::detail::value_t;

bool is_integer(const Json& v) { return v.is_number_integer(); }  // signed or unsigned

bool same_integer(const Json& a, const Json& b) {
    // Signs are settled first because -1 read as unsigned would equal 18446744073709551615. The
    // unsigned test comes before the signed read so that a large unsigned value is not taken for a
    // negative one.
    const bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg || b_neg)
        return a_neg && b_neg && a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

bool named(std::initializer_list<std::string_view> names, const String& name) {
    for (const std::string_view n : names)
        if (std::string_view(name.data(), name.size()) == n)
            return true;
    return false;
}

}  // namespace

bool same_json_value(const Json& a, const Json& b) {
    // Has to precede the type test, which would tell a signed 1 from an unsigned 1.
    if (is_integer(a) || is_integer(b))
        return is_integer(a) && is_integer(b) && same_integer(a, b);
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
        case value_t::null: return true;
        case value_t::boolean: return a.get<bool>() == b.get<bool>();
        // Plain floating-point equality: 0.0 equals -0.0, and a NaN differs even from itself.
        case value_t::number_float: return a.get<double>() == b.get<double>();
        case value_t::string: return a.get_ref<const String&>() == b.get_ref<const String&>();
        case value_t::array: {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            if (x.size() != y.size())
                return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!same_json_value(x[i], y[i]))
                    return false;
            return true;
        }
        case value_t::object: {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            if (x.size() != y.size())
                return false;
            // Equal sizes make the one end test enough for both iterators.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
                if (i->first != j->first || !same_json_value(i->second, j->second))
                    return false;
            return true;
        }
        default: return a == b;
    }
}

bool same_json_value_without(const Json& a, std::initializer_list<std::string_view> a_without, const Json& b,
                             std::initializer_list<std::string_view> b_without) {
    if (!a.is_object() || !b.is_object())
        return same_json_value(a, b);
    const auto& x = a.get_ref<const Json::object_t&>();
    const auto& y = b.get_ref<const Json::object_t&>();
    auto i = x.begin();
    auto j = y.begin();
    for (;;) {
        while (i != x.end() && named(a_without, i->first))
            ++i;
        while (j != y.end() && named(b_without, j->first))
            ++j;
        // Tested after the skips, so excluded names at the tail do not count: {"a":1,"z":2}
        // without "z" equals {"a":1}. Sizes cannot be compared up front, as an excluded name may
        // be absent.
        if (i == x.end() || j == y.end())
            return i == x.end() && j == y.end();
        if (i->first != j->first || !same_json_value(i->second, j->second))
            return false;
        ++i;
        ++j;
    }
}

}  // namespace ct::base::json
