#include "ct-proxy/proxy_response.hpp"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "ct-base/ascii_case.hpp"
#include "ct-base/base64.hpp"
#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"

namespace ct::proxy {

using base::Error;
using base::SecretString;
using base::json::Json;

namespace {

constexpr std::string_view kEventSeparator = "\\r?\\n\\r?\\n";
constexpr std::string_view kLineSeparator = "\\r?\\n";

const re2::RE2& kept_header_pattern() {
    static const re2::RE2 pattern(
        "(?i)(content-type|content-length|location|retry-after|etag|last-modified|link|x-ratelimit-.*|ratelimit-.*|"
        "x-request-id|request-id)");
    return pattern;
}

const re2::RE2& textual_content_type_pattern() {
    static const re2::RE2 pattern(
        "(?i)(text/|application/(json|xml|javascript|x-www-form-urlencoded|[a-z.+-]*\\+(json|xml)))");
    return pattern;
}

bool kept_header(std::string_view name) {
    return re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kept_header_pattern());
}

bool textual_content_type(std::string_view type) {
    re2::StringPiece input(type.data(), type.size());
    return re2::RE2::Consume(&input, textual_content_type_pattern());
}

// Redacted, then decoded as UTF-8 with U+FFFD for ill-formed sequences.
SecretString redacted_text(std::string_view bytes, const RedactionStrings& needles) {
    const base::SecretBuffer redacted = replace_secret_variants(bytes, needles);
    SecretString out;
    base::append_utf8_lossy(out, redacted.view());
    return out;
}

bool visible_ascii_or_tab(std::string_view text) {
    for (const char c : text)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e)))
            return false;
    return true;
}

Json response_text(std::string_view s) { return Json(base::json::String(s.data(), s.size())); }

const Json* member(const Json& object, const char* name) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// Appends the value's text when it is a JSON string; true when it was one.
bool take_piece(const Json* value, SecretString& out) {
    if (!value || !value->is_string())
        return false;
    const auto& s = value->get_ref<const base::json::String&>();
    out.append(std::string_view(s.data(), s.size()));
    return true;
}

}  // namespace

bool truncate_secret_chars(SecretString& text, std::size_t max_chars) {
    const std::string_view view = text.view();
    std::size_t at = 0;
    for (std::size_t chars = 0; at < view.size(); ++chars) {
        if (chars == max_chars) {
            text.truncate(at);
            return true;
        }
        at += base::decode_utf8_char(view, at).length;
    }
    return false;
}

std::vector<std::string_view> split_by_pattern(std::string_view text, std::string_view pattern) {
    // One cache for the process; its lock is held for the whole split, so concurrent splits run
    // one after the other.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> cache;
    const std::lock_guard lock(mutex);
    auto found = cache.find(pattern);
    if (found == cache.end())
        found = cache.emplace(std::string(pattern), std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size())))
                    .first;
    const re2::RE2& compiled = *found->second;
    std::vector<std::string_view> pieces;
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece match;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at <= text.size() && compiled.Match(input, at, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
        const auto begin = static_cast<std::size_t>(match.data() - text.data());
        const std::size_t end = begin + match.size();
        if (match.empty()) {  // never loop on an empty match
            at = begin + 1;
            continue;
        }
        pieces.push_back(text.substr(start, begin - start));
        start = at = end;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::optional<StreamSummary> summarize_event_stream(std::string_view stream_text) {
    StreamSummary summary;
    bool any_piece = false;
    for (const std::string_view block : split_by_pattern(stream_text, kEventSeparator)) {
        SecretString payload;
        bool first = true;
        for (const std::string_view line : split_by_pattern(block, kLineSeparator)) {
            if (!line.starts_with("data:"))
                continue;
            std::string_view rest = line.substr(5);
            if (rest.starts_with(' '))
                rest.remove_prefix(1);
            if (!first)
                payload.push_back('\n');
            payload.append(rest);
            first = false;
        }
        if (payload.empty())
            continue;
        ++summary.events;
        if (payload.view() == "[DONE]")
            continue;
        const Json value = Json::parse(payload.view(), nullptr, false);
        if (value.is_discarded())
            continue;
        if (const Json* choices = member(value, "choices"); choices && choices->is_array())
            for (const Json& choice : *choices) {
                if (const Json* delta = member(choice, "delta"))
                    any_piece |= take_piece(member(*delta, "content"), summary.text);
                any_piece |= take_piece(member(choice, "text"), summary.text);
            }
        const Json* type = member(value, "type");
        const std::string_view type_text =
            type && type->is_string() ? std::string_view(type->get_ref<const base::json::String&>().data(),
                                                         type->get_ref<const base::json::String&>().size())
                                      : std::string_view();
        if (type_text == "response.output_text.delta")
            any_piece |= take_piece(member(value, "delta"), summary.text);
        if (type_text == "content_block_delta")
            if (const Json* delta = member(value, "delta"))
                any_piece |= take_piece(member(*delta, "text"), summary.text);
        if (const Json* candidates = member(value, "candidates"); candidates && candidates->is_array())
            for (const Json& candidate : *candidates) {
                const Json* content = member(candidate, "content");
                const Json* parts = content ? member(*content, "parts") : nullptr;
                if (parts && parts->is_array())
                    for (const Json& part : *parts)
                        any_piece |= take_piece(member(part, "text"), summary.text);
            }
    }
    if (!any_piece)
        return std::nullopt;
    return summary;
}

base::Result<ProxyResponse> filter_proxy_response(net::BufferedResponse response, const RedactionStrings& needles) {
    ProxyResponse out;
    out.status = response.status;
    std::string content_type;
    bool has_content_type = false;
    for (const net::ResponseHeader& header : response.headers) {
        const std::string name = base::ascii_lower(header.name);
        if (name == "content-type") {
            content_type = header.value;
            has_content_type = true;
        }
        if (kept_header(name)) {
            const SecretString value = redacted_text(header.value, needles);
            out.headers.insert_or_assign(name, std::string(value.view()));
        }
    }
    if (!has_content_type || !visible_ascii_or_tab(content_type))
        content_type.clear();
    const std::string_view body = response.body.view();
    const bool is_text = textual_content_type(content_type) ||
                         (content_type.empty() && !body.empty() && body.find('\0') == std::string_view::npos);
    if (!is_text) {
        if (contains_secret_variant(body, needles))
            return Error::denied(i18n::pick_text("响应中包含凭证秘密，已拒绝返回该二进制响应",
                                                 "The response contains a credential secret; refusing to return "
                                                 "this binary response"));
        out.body = SecretString(base::base64_encode(response.body.span()));
        out.body_encoding = "base64";
    } else {
        out.body = redacted_text(body, needles);
        out.body_encoding = "text";
        if (base::ascii_lower(content_type).starts_with("text/event-stream"))
            if (auto summary = summarize_event_stream(out.body.view())) {
                if (contains_secret_variant(summary->text.view(), needles))
                    out.body = SecretString(kRedactedMarker);
                summary->text = redacted_text(summary->text.view(), needles);
                out.stream = std::move(summary);
            }
    }
    response.body.wipe();
    out.truncated = truncate_secret_chars(out.body, kMaxReturnedBodyChars);
    if (out.stream && truncate_secret_chars(out.body, kMaxSummarisedBodyChars))
        out.truncated = true;
    return out;
}

Json proxy_response_to_json(const ProxyResponse& response) {
    Json out = Json::object();
    out["status"] = response.status;
    Json headers = Json::object();
    for (const auto& [name, value] : response.headers)
        headers[base::json::String(name.data(), name.size())] = response_text(value);
    out["headers"] = std::move(headers);
    out["body"] = response_text(response.body.view());
    out["body_encoding"] = response_text(response.body_encoding);
    out["truncated"] = response.truncated;
    if (response.stream) {
        Json stream = Json::object();
        stream["events"] = response.stream->events;
        stream["text"] = response_text(response.stream->text.view());
        out["stream"] = std::move(stream);
    }
    return out;
}

}  // namespace ct::proxy
