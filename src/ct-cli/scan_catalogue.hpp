// What the scan reads of the installed template catalogue: per template its id, name, kind,
// fields, injection, test request and hosts. A catalogue that is unsafe or malformed in any
// way gives no templates at all, which turns every import into a plain one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json_box.hpp"

namespace ct::cli {

struct ScanTemplateField {
    std::string name;
    bool secret = false;
};

struct ScanTemplate {
    std::string id;
    std::string name;
    std::string kind = "static";
    std::vector<ScanTemplateField> fields;
    std::optional<base::json::JsonBox> inject;  // null counts as absent
    std::optional<base::json::JsonBox> test;    // null counts as absent
    std::vector<std::string> hosts;             // null counts as empty
};

// The templates of a catalogue text in file order; nothing when the text is not exactly one
// valid catalogue (a byte-order mark, a repeated key in any object, a wrong type, a missing
// required member or trailing text all count).
std::optional<std::vector<ScanTemplate>> parse_scan_catalogue(std::string_view text);

// Reads and parses the catalogue at `path` (the installed one by default). It is used only
// when it and every folder above it pass the installed-file trust rule: the catalogue decides
// which hosts may receive an imported secret.
std::optional<std::vector<ScanTemplate>> read_scan_catalogue(const std::filesystem::path& path);
std::optional<std::vector<ScanTemplate>> read_scan_catalogue();

// The first template whose id equals the type with surrounding white space removed, ASCII
// letters compared without regard to case; nothing when none does.
const ScanTemplate* find_scan_template(const std::vector<ScanTemplate>& templates, std::string_view type);

// A template fit for a proxy-only import: kind exactly "static", exactly one secret field,
// an injection and at least one host.
bool qualifies_for_proxy_import(const ScanTemplate& found);

// The name of the one secret field of a qualifying template.
const std::string& secret_field_name(const ScanTemplate& qualifying);

}  // namespace ct::cli
