/*
 * Finds a client wait time from a template's own hint or, failing that, from a built-in table
 * keyed by template id. A look-up by host walks a catalogue and puts each template listing that
 * host through the same steps as a single template. The built-in catalogue and table are
 * function-local statics, built on first use and constant afterwards.
 */
#include "ct-protocols/template_timeout.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/json_strict.hpp"

namespace ct::embedded {
std::string_view builtin_catalog_json();
std::string_view builtin_timeout_hints_json();
}  // namespace ct::embedded

namespace ct::protocols {

using ct::base::Result;
using ct::base::json::find_member;

namespace {

// Never returns, so the loaders can use the parsed value right after their check without another
// branch.
[[noreturn]] void built_in_data_defect(const char* what) {
    std::fprintf(stderr, "corsanth: internal error: the built-in %s is invalid\n", what);
    std::abort();
}

}  // namespace

const Json& builtin_template_catalog() {
    static const Json catalog = [] {
        auto doc = ct::base::json::parse(ct::embedded::builtin_catalog_json());
        if (!doc)
            built_in_data_defect("template catalogue");
        return doc->release();
    }();
    return catalog;
}

const std::map<std::string, TemplateTimeout>& builtin_timeout_hints() {
    static const std::map<std::string, TemplateTimeout> hints = [] {
        auto doc = ct::base::json::parse(ct::embedded::builtin_timeout_hints_json());
        // The order matters: the root may be read only after a successful parse, and get_ref below
        // throws on a value that is not an object.
        if (!doc || !doc->root().is_object() || doc->any_key_repeated())
            built_in_data_defect("client time-out hints table");
        std::map<std::string, TemplateTimeout> out;
        for (const auto& [id, entry] : doc->root().get_ref<const Json::object_t&>()) {
            auto hint = read_template_timeout(entry, &*doc);
            if (!hint)
                built_in_data_defect("client time-out hints table");
            out.emplace(ct::base::json::to_std(id), *hint);
        }
        return out;
    }();
    return hints;
}

Result<std::optional<std::uint64_t>> template_timeout_for(const Json& template_value) {
    auto own = read_template_timeout(template_value);
    if (!own)
        return std::move(own).error();
    // Tests presence, not value: a template's own hint of 0 is returned as 0 and the table is not
    // asked.
    if (own->client_timeout_hint_s)
        return own->client_timeout_hint_s;
    if (const auto id = ct::base::json::text_member(template_value, "id")) {
        const auto& hints = builtin_timeout_hints();
        if (const auto it = hints.find(std::string(*id)); it != hints.end())
            return it->second.client_timeout_hint_s;
    }
    return std::optional<std::uint64_t>();
}

std::optional<std::uint64_t> template_hint_for_host_in(const Json& catalog, std::string_view host) {
    const Json* templates = find_member(catalog, "templates");
    if (!templates || !templates->is_array())
        return std::nullopt;
    for (const Json& candidate : *templates) {
        const Json* hosts = find_member(candidate, "hosts");
        if (!hosts || !hosts->is_array())
            continue;
        bool listed = false;
        for (const Json& entry : *hosts)
            if (entry.is_string()) {
                const auto& text = entry.get_ref<const ct::base::json::String&>();
                // Whole names are compared, so "API.example.com" matches "api.example.com" but
                // "example.com" does not.
                listed = listed || ct::base::equal_ignoring_ascii_case(std::string_view(text.data(), text.size()), host);
            }
        if (!listed)
            continue;
        auto hint = template_timeout_for(candidate);
        // A listed template without a readable hint does not end the search: if two templates list
        // the host and only the second has a hint, 300, the result is 300.
        if (hint && *hint)
            return *hint;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> template_hint_for_host(std::string_view host) {
    return template_hint_for_host_in(builtin_template_catalog(), host);
}

}  // namespace ct::protocols
