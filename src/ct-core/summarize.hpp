// What an approval prompt says about a proxied request: one line each for the request, its
// query, its headers and its body. For known services the body is reduced to a few named
// fields, so the owner never reads the rest of it; for any other host the beginning of the
// body itself is shown. Every value from the session is cleaned and cut before it is shown.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ct::core {

inline constexpr std::size_t kRequestLineChars = 120;
inline constexpr std::size_t kDetailLineChars = 80;
inline constexpr std::size_t kBodyTextChars = 60;
inline constexpr std::size_t kBodyValueChars = 40;

// What a prompt may say about a request body.
struct BodySummary {
    enum class Kind { none, fields, size, text };
    Kind kind = Kind::none;
    std::string text;       // fields: the items joined; text: the body
    std::size_t bytes = 0;  // size: the body's length in bytes
};

struct BodySummaryHeader {
    std::string_view header;  // compared ignoring ASCII case
    std::string_view label;
};

// One known service: a host (matching itself and every name below it), the request headers
// and the body fields worth showing, in order.
struct BodySummaryRule {
    std::string_view host;
    std::vector<BodySummaryHeader> headers;
    std::vector<std::string_view> fields;
};

// The six rules in the order they are tried.
const std::array<BodySummaryRule, 6>& body_summary_rules();

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first rule matching the host: its fields found in a JSON object body or a form body
// (and its headers), else the body's size; for a host no rule matches, the body text.
BodySummary summarize_request_body(std::string_view host, const HeaderList& headers,
                                   const std::optional<std::string>& body);

// The request's lines joined by line feeds: "METHOD target" (120), "?query" (80), the
// headers (80) and the body line.
std::string describe_http_request(std::string_view method, std::string_view target,
                                  const std::optional<std::string>& query, const HeaderList& headers,
                                  const BodySummary& summary);

// One key or value of an application/x-www-form-urlencoded body: "+" is a space, "%" and two
// hex digits the byte, any other "%" stays; the bytes read as UTF-8 with U+FFFD for invalid
// sequences.
std::string form_decode_component(std::string_view text);

}  // namespace ct::core
