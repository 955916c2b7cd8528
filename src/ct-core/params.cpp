/*
 * Reads members out of a JSON `params` value and builds a few small values that operations share.
 * The typed readers all go through param_present, so the object test and the rule that null counts
 * as absent sit in one place, and each adds its own type test before it touches the value. They
 * return copies, while param_present returns a pointer into `params` that must not outlive it.
 */
#include "ct-core/params.hpp"

#include <time.h>

#include <nlohmann/json.hpp>

#include "ct-vault/names.hpp"

namespace ct::core {

using base::json::String;

const Json* param_present(const Json& params, std::string_view name) {
    if (!params.is_object())
        return nullptr;
    const auto it = params.find(String(name.data(), name.size()));
    if (it == params.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::optional<std::string> read_str_param(const Json& params, std::string_view name) {
    const Json* value = param_present(params, name);
    if (!value || !value->is_string())
        return std::nullopt;
    const auto& text = value->get_ref<const String&>();
    return std::string(text.data(), text.size());
}

std::string text_param(const Json& params, std::string_view name) { return read_str_param(params, name).value_or(""); }

bool read_bool_param(const Json& params, std::string_view name) {
    const Json* value = param_present(params, name);
    // get<bool>() throws on a value of another type, so the type test has to come first.
    return value && value->is_boolean() && value->get<bool>();
}

std::optional<double> read_number_param(const Json& params, std::string_view name) {
    const Json* value = param_present(params, name);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::vector<std::string> read_str_list_param(const Json& params, std::string_view name) {
    std::vector<std::string> out;
    const Json* value = param_present(params, name);
    if (!value || !value->is_array())
        return out;
    // Elements of other types are skipped, so ["a", 1, "b"] gives two texts.
    for (const Json& element : *value)
        if (element.is_string())
            out.emplace_back(element.get_ref<const String&>().data(), element.get_ref<const String&>().size());
    return out;
}

void add_note(Json& object, std::string_view text) {
    // Without this test operator[] would turn a null into an object and throw on an array.
    if (object.is_object())
        object["note"] = String(text.data(), text.size());
}

double now_unix_ms() {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
        return 0;
    // The integer division drops the part below a millisecond: 5 s and 1999999 ns give 5001.
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec / 1000000);
}

base::Result<std::string> format_credential_ref(std::string_view type, std::string_view name) {
    CT_ASSIGN_OR_RETURN(std::string checked_type, vault::validate_type_name(type));
    CT_ASSIGN_OR_RETURN(std::string checked_name, vault::validate_credential_name(name));
    return checked_type + "/" + checked_name;
}

}  // namespace ct::core
