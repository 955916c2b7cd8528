/*
 * Accepts a device-key name by cutting its parts off from the left, so that the last check sees
 * only the digits.
 */
#include "ct-base/device_key_name.hpp"

#include "ct-base/random.hpp"

namespace ct::base {

namespace {

constexpr std::string_view kPrefix = "corsanth.remote.";
constexpr std::size_t kDigits = 32;

}  // namespace

bool is_device_key_name(std::string_view name, std::string_view role) {
    if (!name.starts_with(kPrefix))
        return false;
    name.remove_prefix(kPrefix.size());
    if (!name.starts_with(role))
        return false;
    name.remove_prefix(role.size());
    if (!name.starts_with('.'))
        return false;
    name.remove_prefix(1);
    // The exact length refuses anything trailing; from_hex then judges the characters.
    return name.size() == kDigits && from_hex(name).has_value();
}

}  // namespace ct::base
