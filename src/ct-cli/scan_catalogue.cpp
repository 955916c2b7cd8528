#include "ct-cli/scan_catalogue.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-base/paths.hpp"
#include "ct-platform/trust.hpp"

namespace ct::cli {

using base::json::Document;
using base::json::Json;

using ct::base::json::find_member;

namespace {

// A key written twice in any object of the document.
bool repeats_a_key(const Document& doc, const Json& value) {
    if (value.is_object()) {
        for (const auto& [key, member] : value.items())
            if (doc.key_repeated(value, std::string_view(key.data(), key.size())) || repeats_a_key(doc, member))
                return true;
    } else if (value.is_array()) {
        for (const Json& element : value)
            if (repeats_a_key(doc, element))
                return true;
    }
    return false;
}


std::optional<std::string> text_of(const Json* value) {
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    const auto& s = value->get_ref<const base::json::String&>();
    return std::string(s.data(), s.size());
}

std::optional<ScanTemplateField> read_field(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    ScanTemplateField field;
    auto name = text_of(find_member(value, "name"));
    if (!name)
        return std::nullopt;
    field.name = std::move(*name);
    if (const Json* secret = find_member(value, "secret")) {
        if (!secret->is_boolean())
            return std::nullopt;
        field.secret = secret->get<bool>();
    }
    return field;
}

std::optional<ScanTemplate> read_template(const Json& value) {
    if (!value.is_object())
        return std::nullopt;
    ScanTemplate out;
    auto id = text_of(find_member(value, "id"));
    auto name = text_of(find_member(value, "name"));
    const Json* fields = find_member(value, "fields");
    if (!id || !name || fields == nullptr || !fields->is_array())
        return std::nullopt;
    out.id = std::move(*id);
    out.name = std::move(*name);
    if (const Json* kind = find_member(value, "kind")) {
        auto text = text_of(kind);
        if (!text)
            return std::nullopt;
        out.kind = std::move(*text);
    }
    for (const Json& element : *fields) {
        auto field = read_field(element);
        if (!field)
            return std::nullopt;
        out.fields.push_back(std::move(*field));
    }
    if (const Json* inject = find_member(value, "inject"); inject && !inject->is_null())
        out.inject = base::json::JsonBox(*inject);
    if (const Json* test = find_member(value, "test"); test && !test->is_null())
        out.test = base::json::JsonBox(*test);
    if (const Json* hosts = find_member(value, "hosts"); hosts && !hosts->is_null()) {
        if (!hosts->is_array())
            return std::nullopt;
        for (const Json& host : *hosts) {
            auto text = text_of(&host);
            if (!text)
                return std::nullopt;
            out.hosts.push_back(std::move(*text));
        }
    }
    return out;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::vector<ScanTemplate>> parse_scan_catalogue(std::string_view text) {
    auto doc = base::json::parse(text);
    if (!doc.ok())
        return std::nullopt;
    const Json& root = doc->root();
    if (!root.is_object() || repeats_a_key(*doc, root))
        return std::nullopt;
    const Json* templates = find_member(root, "templates");
    if (templates == nullptr || !templates->is_array())
        return std::nullopt;
    std::vector<ScanTemplate> out;
    for (const Json& element : *templates) {
        auto read = read_template(element);
        if (!read)
            return std::nullopt;
        out.push_back(std::move(*read));
    }
    return out;
}

std::optional<std::vector<ScanTemplate>> read_scan_catalogue(const std::filesystem::path& path) {
    auto text = platform::read_trusted_data_file(path);
    if (!text)
        return std::nullopt;
    return parse_scan_catalogue(*text);
}

std::optional<std::vector<ScanTemplate>> read_scan_catalogue() {
    return read_scan_catalogue(base::paths::template_catalog());
}

const ScanTemplate* find_scan_template(const std::vector<ScanTemplate>& templates, std::string_view type) {
    while (!type.empty() && is_white_space(type.front()))
        type.remove_prefix(1);
    while (!type.empty() && is_white_space(type.back()))
        type.remove_suffix(1);
    for (const ScanTemplate& candidate : templates)
        if (ct::base::equal_ignoring_ascii_case(candidate.id, type))
            return &candidate;
    return nullptr;
}

bool qualifies_for_proxy_import(const ScanTemplate& found) {
    return found.kind == "static" &&
           std::count_if(found.fields.begin(), found.fields.end(), [](const auto& f) { return f.secret; }) == 1 &&
           found.inject.has_value() && !found.hosts.empty();
}

const std::string& secret_field_name(const ScanTemplate& qualifying) {
    return std::find_if(qualifying.fields.begin(), qualifying.fields.end(), [](const auto& f) { return f.secret; })
        ->name;
}

}  // namespace ct::cli
