// The answer of a proxied call as an AI session gets it: a short list of response headers, the
// body redacted (text) or refused when it would carry a secret (binary), shortened, and for the
// event streams of language-model APIs a summary that joins the streamed text deltas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"
#include "ct-base/secret.hpp"
#include "ct-net/https_client.hpp"
#include "ct-proxy/redaction.hpp"

namespace ct::proxy {

inline constexpr std::size_t kMaxResponseBodyBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kMaxReturnedBodyChars = 262144;
inline constexpr std::size_t kMaxSummarisedBodyChars = 4000;

struct StreamSummary {
    std::uint64_t events = 0;  // events with a non-empty data payload
    base::SecretString text;   // the joined text deltas, redacted
};

struct ProxyResponse {
    std::uint16_t status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    base::SecretString body;                     // redacted text, or Base64
    std::string body_encoding;                   // "text" or "base64"
    bool truncated = false;
    std::optional<StreamSummary> stream;
};

// The answer's JSON form, keys sorted; `stream` only when there is a summary.
base::json::Json proxy_response_to_json(const ProxyResponse& response);

// The response side of a proxied call: `response` is the upstream answer, read whole (its body
// at most kMaxResponseBodyBytes). Fails with
// "The response contains a credential secret; refusing to return this binary response".
base::Result<ProxyResponse> filter_proxy_response(net::BufferedResponse response, const RedactionStrings& needles);

// The text deltas of a server-sent-event stream of the OpenAI, Anthropic and Gemini APIs; none
// when no block carries a recognised delta.
std::optional<StreamSummary> summarize_event_stream(std::string_view text);

// The pieces of the text between the matches of the pattern (one piece without a match, one
// empty piece for an empty text). Each pattern is compiled once for the process.
std::vector<std::string_view> split_by_pattern(std::string_view text, std::string_view pattern);

// The first `max_chars` Unicode scalar values of UTF-8 text, wiping what is cut off; true when
// something was cut.
bool truncate_secret_chars(base::SecretString& text, std::size_t max_chars);

}  // namespace ct::proxy
