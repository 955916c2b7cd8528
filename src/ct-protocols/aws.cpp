#include "ct-protocols/aws.hpp"

#include <map>

#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-base/unicode_case.hpp"
#include "ct-base/utf.hpp"

namespace ct::protocols {

using ct::base::SecretBuffer;
using ct::base::crypto::HashAlgorithm;

namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

SecretBuffer hmac256(std::span<const std::uint8_t> key, std::string_view data) {
    return ct::base::crypto::hmac(HashAlgorithm::sha256, key, bytes(data));
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
    return ct::base::to_hex(ct::base::crypto::digest(HashAlgorithm::sha256, data));
}

// The value trimmed at both ends, each inner run of white space made one space.
std::string canonical_value(std::string_view value) {
    std::string out;
    bool gap = false;
    for (std::size_t pos = 0; pos < value.size();) {
        const auto c = ct::base::decode_utf8_char(value, pos);
        if (c.valid && ct::base::is_white_space(c.code_point)) {
            gap = !out.empty();
        } else {
            if (gap)
                out += ' ';
            gap = false;
            out.append(value.substr(pos, c.length));
        }
        pos += c.length;
    }
    return out;
}

}  // namespace

SecretBuffer sigv4_signing_key(std::string_view secret_access_key, std::string_view date_stamp, std::string_view region,
                               std::string_view service) {
    SecretBuffer seed(std::string_view("AWS4"));
    seed.append(bytes(secret_access_key));
    SecretBuffer key = hmac256(seed.span(), date_stamp);
    key = hmac256(key.span(), region);
    key = hmac256(key.span(), service);
    return hmac256(key.span(), "aws4_request");
}

std::string sign_sigv4(const SigV4Request& request) {
    // Sorted by the lower-cased name's bytes; a later header of a name replaces an earlier.
    std::map<std::string, std::string_view> headers;
    for (const auto& [name, value] : request.headers)
        headers.insert_or_assign(ct::base::unicode_lower(name), value);
    std::string canonical_headers;
    std::string signed_headers;
    for (const auto& [name, value] : headers) {
        canonical_headers += name + ":" + canonical_value(value) + "\n";
        if (!signed_headers.empty())
            signed_headers += ';';
        signed_headers += name;
    }
    const std::string canonical_request = std::string(request.method) + "\n" + std::string(request.canonical_uri) +
                                          "\n" + std::string(request.canonical_query) + "\n" + canonical_headers +
                                          "\n" + signed_headers + "\n" + sha256_hex(request.body);
    const std::string_view date_stamp = request.amz_date.substr(0, 8);
    const std::string scope = std::string(date_stamp) + "/" + std::string(request.region) + "/" +
                              std::string(request.service) + "/aws4_request";
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(request.amz_date) + "\n" + scope + "\n" +
                                sha256_hex(bytes(canonical_request));
    const SecretBuffer key =
        sigv4_signing_key(request.secret_access_key, date_stamp, request.region, request.service);
    const std::string signature = ct::base::to_hex(hmac256(key.span(), to_sign).span());
    return "AWS4-HMAC-SHA256 Credential=" + std::string(request.access_key_id) + "/" + scope +
           ", SignedHeaders=" + signed_headers + ", Signature=" + signature;
}

std::optional<std::string> xml_tag_text(std::string_view xml, std::string_view tag) {
    // Piece by piece: GCC 12 at -O3 reports a false -Wrestrict for "<" + string.
    std::string open(1, '<');
    open += tag;
    open += '>';
    std::string close("</");
    close += tag;
    close += '>';
    const std::size_t start = xml.find(open);
    if (start == std::string_view::npos)
        return std::nullopt;
    const std::size_t text = start + open.size();
    const std::size_t end = xml.find(close, text);
    if (end == std::string_view::npos)
        return std::nullopt;
    return std::string(xml.substr(text, end - text));
}

std::optional<std::string> aws_error_code(std::string_view xml) {
    auto code = xml_tag_text(xml, "Code");
    if (!code || code->empty() || code->size() > 64)
        return std::nullopt;
    for (const char c : *code) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        if (!allowed)
            return std::nullopt;
    }
    return code;
}

}  // namespace ct::protocols
