/*
 * Reduces a proxied request to a few short lines of prompt text, in two steps.
 * summarize_request_body takes the first rule whose host matches and gathers name=value items from
 * the headers and then from a JSON or form body. describe_http_request lays that summary out
 * beneath the request line, the query and the headers. Rule items are cleaned and cut as they are
 * made, but the summary for an unmatched host still holds the raw body, which is cleaned and cut
 * only in the second step.
 */
#include "ct-core/summarize.hpp"

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-core/json_text.hpp"
#include "ct-base/sanitize_text.hpp"
#include "ct-base/utf.hpp"
#include "ct-base/text_join.hpp"
#include "ct-i18n/language.hpp"

namespace ct::core {

namespace {

using ct::base::sanitize_prompt_text;
using ct::base::truncate_with_ellipsis;
using ct::base::json::Json;
using ct::base::json::String;
using ct::i18n::pick_text;

constexpr std::string_view kItemSeparator = " \xC2\xB7 ";  // " · "

bool rule_matches(const BodySummaryRule& rule, std::string_view host) {
    const std::string lowered = base::ascii_lower(host);
    if (lowered == rule.host)
        return true;
    // The dot before the suffix keeps the match on a label boundary: "files.slack.com" matches
    // "slack.com", "notslack.com" does not. The strict size test comes first because the index
    // would otherwise run below zero.
    return lowered.size() > rule.host.size() && lowered.ends_with(rule.host) &&
           lowered[lowered.size() - rule.host.size() - 1] == '.';
}

std::string cut_value(std::string_view value) {
    // Cleaning comes before cutting, so the limit applies to the text as it will be shown.
    return truncate_with_ellipsis(sanitize_prompt_text(value), kBodyValueChars);
}

std::string item(std::string_view name, std::string_view value) { return std::string(name) + "=" + cut_value(value); }


void add_json_fields(const BodySummaryRule& rule, const Json& object, std::vector<std::string>& items) {
    // Items follow the rule's field order, not the body's. Only top-level members are looked up,
    // and null, an array or an object is passed over: {"n":null,"model":"m"} gives just model=m.
    for (std::string_view field : rule.fields) {
        const auto it = object.find(String(field.data(), field.size()));
        if (it == object.end())
            continue;
        if (it->is_boolean())
            items.push_back(item(field, it->get<bool>() ? "true" : "false"));
        else if (it->is_number())
            items.push_back(item(field, ct::base::json::to_std(ct::base::json::write_compact(*it))));
        else if (it->is_string())
            items.push_back(item(field, view(it->get_ref<const String&>())));
    }
}

// "metadata[name]" answers to the field "name".
bool form_key_names(std::string_view key, std::string_view field) {
    if (key == field)
        return true;
    // Only the last bracket pair counts. For "metadata[name]" the rest after '[' is "name]", five
    // characters, which is the field's four plus the closing bracket; "a[b][name]" answers to
    // "name" too.
    const auto bracket = key.rfind('[');
    if (bracket == std::string_view::npos)
        return false;
    const std::string_view inside = key.substr(bracket + 1);
    return inside.size() == field.size() + 1 && inside.starts_with(field) && inside.back() == ']';
}

void add_form_fields(const BodySummaryRule& rule, std::string_view body, std::vector<std::string>& items) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // The index runs one past the end so that the last piece, which has no '&' after it, is still
    // taken. A piece without '=' is dropped.
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i != body.size() && body[i] != '&')
            continue;
        const std::string_view piece = body.substr(start, i - start);
        start = i + 1;
        const auto eq = piece.find('=');
        // The split at the first '=' happens on the encoded text and decoding follows, so an
        // encoded '&' or '=' stays inside its value, while a key sent as "metadata%5Bname%5D"
        // still matches "name".
        if (eq != std::string_view::npos)
            pairs.emplace_back(form_decode_component(piece.substr(0, eq)), form_decode_component(piece.substr(eq + 1)));
    }
    for (std::string_view field : rule.fields)
        for (const auto& [key, value] : pairs)
            if (form_key_names(key, field)) {
                items.push_back(item(field, value));
                // A repeated key shows its first value only.
                break;
            }
}

// Gives -1 for a character that is not a hex digit, which the decoder tests before it uses the
// value.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = base::ascii_lower(c);
    return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

}  // namespace

const std::array<BodySummaryRule, 6>& body_summary_rules() {
    // Built once, on first use, and handed out by reference, so the rule pointer taken during
    // matching stays valid.
    static const std::array<BodySummaryRule, 6> rules = {{
        {"api.openai.com", {}, {"model", "stream", "n", "size", "voice", "purpose"}},
        {"api.anthropic.com", {}, {"model", "max_tokens", "stream"}},
        {"api.github.com",
         {},
         {"name", "ref", "sha", "base", "head", "state", "private", "visibility", "permission", "title"}},
        {"api.stripe.com", {}, {"amount", "currency", "customer", "price", "quantity", "status", "limit"}},
        {"slack.com", {}, {"channel", "user", "name", "limit", "text"}},
        {"amazonaws.com", {{"x-amz-target", "target"}}, {"Action"}},
    }};
    return rules;
}

BodySummary summarize_request_body(std::string_view host, const HeaderList& headers,
                                   const std::optional<std::string>& body) {
    const bool has_body = body && !body->empty();
    const BodySummaryRule* rule = nullptr;
    for (const auto& r : body_summary_rules())
        if (rule_matches(r, host)) {
            rule = &r;
            break;
        }
    if (!rule)
        return has_body ? BodySummary{BodySummary::Kind::text, *body, 0} : BodySummary{};

    // Header items come first and do not depend on a body, so a bodiless request can still end up
    // as fields.
    std::vector<std::string> items;
    for (const auto& wanted : rule->headers)
        for (const auto& [name, value] : headers)
            if (base::equal_ignoring_ascii_case(name, wanted.header)) {
                items.push_back(item(wanted.label, value));
                break;
            }
    if (body) {
        auto parsed = ct::base::json::parse(*body);
        if (parsed.ok() && parsed->root().is_object()) {
            add_json_fields(*rule, parsed->root(), items);
        } else {
            const std::string_view trimmed = ct::base::trim_white_space(*body);
            // Text that opens like JSON but did not parse to an object, such as an array or a
            // broken object, is not read as a form; with no header item it is reported by size
            // alone.
            if (!trimmed.empty() && trimmed.front() != '{' && trimmed.front() != '[')
                add_form_fields(*rule, *body, items);
        }
    }
    // An empty list means that a rule matched the host but found nothing to show. The body's
    // length then stands in for its content, which stays out of the prompt.
    if (!items.empty())
        return BodySummary{BodySummary::Kind::fields, ct::base::join_texts(items, kItemSeparator), 0};
    if (has_body)
        return BodySummary{BodySummary::Kind::size, {}, body->size()};
    return BodySummary{};
}

namespace {

// A line feed and the line, appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict
// for `"\n" + string`.
void append_line(std::string& out, const std::string& text) {
    out += '\n';
    out += text;
}

}  // namespace

std::string describe_http_request(std::string_view method, std::string_view target,
                                  const std::optional<std::string>& query, const HeaderList& headers,
                                  const BodySummary& summary) {
    const auto line = [](std::string_view text, std::size_t chars) {
        return truncate_with_ellipsis(sanitize_prompt_text(text), chars);
    };
    std::string out = line(std::string(method) + " " + std::string(target), kRequestLineChars);
    if (query && !query->empty())
        append_line(out, line("?" + *query, kDetailLineChars));
    // All headers share one line and one limit, so a long early header can push later ones out of
    // view.
    if (!headers.empty()) {
        std::vector<std::string> shown;
        for (const auto& [name, value] : headers)
            shown.push_back(name + ": " + value);
        append_line(out, line(pick_text("请求头 ", "headers ") + ct::base::join_texts(shown, ", "), kDetailLineChars));
    }
    const std::string prefix = pick_text("请求体 ", "body ");
    switch (summary.kind) {
        case BodySummary::Kind::none:
            break;
        case BodySummary::Kind::fields:
            append_line(out, line(prefix + summary.text, kDetailLineChars));
            break;
        case BodySummary::Kind::size:
            out += "\n" + prefix + "(" + std::to_string(summary.bytes) + " B)";
            break;
        case BodySummary::Kind::text: {
            const std::string whole = sanitize_prompt_text(summary.text);
            const std::string shown = truncate_with_ellipsis(whole, kBodyTextChars);
            out += "\n" + prefix + shown;
            // The byte count goes on after the cut, so truncation cannot remove it. It appears
            // only when something was cut and counts the raw body, not the cleaned text: a
            // 500-byte body that was shortened ends in "(500 B)".
            if (shown != whole)
                out += " (" + std::to_string(summary.text.size()) + " B)";
            break;
        }
    }
    return out;
}

std::string form_decode_component(std::string_view text) {
    // Bytes are collected first and read as UTF-8 only at the end, because one character may span
    // several escapes, as in "%C3%A9".
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            // Skipping the two digits makes this a single pass: "%2541" becomes "%41" and is not
            // decoded again.
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return ct::base::utf8_lossy(bytes);
}

}  // namespace ct::core
