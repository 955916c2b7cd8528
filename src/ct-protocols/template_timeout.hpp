// The built-in template catalogue and client time-out hints, and the two look-ups the gateway
// asks: how long a client of a forwarded request should be told to wait, by the credential's
// template or by the request's host. Both texts are built into the program and parsed once;
// a text that does not parse is a build defect and stops the process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-protocols/records.hpp"

namespace ct::protocols {

// The built-in catalogue as a generic JSON value, parsed on first use.
const Json& builtin_template_catalog();
// The built-in hints table: template id -> hint, parsed on first use.
const std::map<std::string, TemplateTimeout>& builtin_timeout_hints();

// A template's own client_timeout_hint_s, else the hints table's entry for its `id`, else none;
// an error when the value does not read as a TemplateTimeout.
ct::base::Result<std::optional<std::uint64_t>> template_timeout_for(const Json& template_value);

// The first hint of a template of `catalog` whose `hosts` names the host (ASCII letters
// compared without case; templates whose hint does not read are passed over).
std::optional<std::uint64_t> template_hint_for_host_in(const Json& catalog, std::string_view host);
// The same over the built-in catalogue.
std::optional<std::uint64_t> template_hint_for_host(std::string_view host);

}  // namespace ct::protocols
