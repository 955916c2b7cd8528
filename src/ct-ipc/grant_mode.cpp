/*
 * Converts grant modes to and from their names, for owner-facing text and for records. Both
 * directions rest on one table indexed by the enumerator's value, and both name readers go through
 * the same exact match. The record reader also takes a map form and reports failures without
 * quoting the input.
 */
#include "ct-ipc/grant_mode.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace ct::ipc {

namespace {

using ct::base::Error;
using ct::base::json::String;

// A name's position is its enumerator's value: index 2 is per_session. Names and enumerators must
// change together, or the casts in both directions give the wrong mode.
constexpr std::array<std::string_view, 4> kNames = {"per_use", "per_credential", "per_session", "remember"};

std::optional<GrantMode> exact_name(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == text)
            return static_cast<GrantMode>(i);
    return std::nullopt;
}

std::string_view view(const String& s) noexcept { return {s.data(), s.size()}; }

// The name that was given is not repeated: error texts never quote the input.
Error unknown_variant() {
    return Error::invalid("unknown variant, expected one of `per_use`, `per_credential`, `per_session`, `remember`");
}

}  // namespace

std::string_view grant_mode_name(GrantMode mode) noexcept {
    const auto i = static_cast<std::size_t>(mode);
    // A value outside the enumeration, possible through a cast, gets the narrowest mode's name
    // instead of reading past the table.
    return i < kNames.size() ? kNames[i] : std::string_view("per_use");
}

std::optional<GrantMode> grant_mode_from_name(std::string_view text) noexcept {
    if (text == "all")
        return GrantMode::per_session;
    return exact_name(text);
}

ct::base::Result<GrantMode> deserialize_grant_mode(const Json& value, const ct::base::json::Document* doc) {
    if (value.is_string()) {
        if (auto mode = exact_name(view(value.get_ref<const String&>())))
            return *mode;
        return unknown_variant();
    }
    if (value.is_object()) {
        const auto& members = value.get_ref<const Json::object_t&>();
        // This also keeps begin() below from being dereferenced on an empty object.
        if (members.size() != 1)
            return Error::invalid("invalid value: expected a map with a single key");
        const auto& [key, inner] = *members.begin();
        // A parsed object holds one member per key, so {"per_use":null,"per_use":null} has size 1;
        // only the document can tell that the key was repeated.
        if (doc && doc->key_repeated(value, view(key)))
            return Error::invalid("invalid value: expected a map with a single key");
        const auto mode = exact_name(view(key));
        if (!mode)
            return unknown_variant();
        // {"remember":null} is accepted, while {"remember":1} fails with the type name "number",
        // not the value.
        if (!inner.is_null())
            return Error::invalid(std::string("invalid type: ") + inner.type_name() + ", expected unit variant");
        return *mode;
    }
    return Error::invalid(std::string("invalid type: ") + value.type_name() + ", expected string or map");
}

Json serialize_grant_mode(GrantMode mode) {
    const auto name = grant_mode_name(mode);
    return Json(String(name.data(), name.size()));
}

}  // namespace ct::ipc
