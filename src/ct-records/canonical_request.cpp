/*
 * Reduces an approval request to one fixed byte string and hashes it, so that spellings which
 * differ only in host case, path escapes or query key order give the same digest. approval_digest
 * calls build_canonical_request, which normalises a copy field by field and hands it to the
 * canonical JSON writer. The path goes through normalize_request_path, which settles the percent
 * escapes before it removes dot segments. read_canonical_request goes the other way and returns
 * the fields as stored. The functions share no state.
 */
#include "ct-records/canonical_request.hpp"

#include <algorithm>

#include "ct-base/ascii_case.hpp"
#include "ct-base/crypto.hpp"
#include "ct-base/random.hpp"
#include "ct-base/utf.hpp"

namespace ct::records {

std::span<const Member<CanonicalAgent>> CanonicalAgent::members() {
    static constexpr Member<CanonicalAgent> table[] = {
        member<&CanonicalAgent::runtime>("runtime"),
        member<&CanonicalAgent::repo_or_cwd>("repo_or_cwd"),
        member<&CanonicalAgent::uid>("uid"),
        member<&CanonicalAgent::pid>("pid"),
        member<&CanonicalAgent::exe_sha256>("exe_sha256"),
    };
    return table;
}

std::span<const Member<CanonicalAction>> CanonicalAction::members() {
    static constexpr Member<CanonicalAction> table[] = {member<&CanonicalAction::kind>("kind")};
    return table;
}

std::span<const Member<CanonicalRequest>> CanonicalRequest::members() {
    // These key names and null rules are part of the hashed text, so changing one changes the
    // digest of the requests it touches. The canonical form sorts object names, so the order of
    // this table does not show in the bytes.
    static constexpr Member<CanonicalRequest> table[] = {
        member<&CanonicalRequest::v>("v"),
        member<&CanonicalRequest::kind>("kind"),
        member<&CanonicalRequest::requester>("requester"),
        member<&CanonicalRequest::credential, Rule::optional_null>("credential"),
        member<&CanonicalRequest::action>("action"),
        member<&CanonicalRequest::method, Rule::optional_null>("method"),
        member<&CanonicalRequest::host, Rule::optional_null>("host"),
        member<&CanonicalRequest::path, Rule::optional_null>("path"),
        member<&CanonicalRequest::query_keys>("query_keys"),
        member<&CanonicalRequest::body_sha256, Rule::optional_null>("body_sha256"),
        member<&CanonicalRequest::headers_digest, Rule::optional_null>("headers_digest"),
        member<&CanonicalRequest::agent>("agent"),
        member<&CanonicalRequest::purpose>("purpose"),
        member<&CanonicalRequest::nonce>("nonce"),
        member<&CanonicalRequest::exp>("exp"),
    };
    return table;
}

namespace {

using ct::base::RemoteProtocolError;
using ct::base::protocol_error;

ct::base::Error invalid_json() { return protocol_error(RemoteProtocolError::invalid_json); }

// The characters a percent escape may be decoded to without changing what the path means. The
// ranges are spelled out, so the locale has no say.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// C0 controls, DEL, and the C1 controls U+0080 to U+009F (UTF-8 C2 80 to C2 9F).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F)
            return true;
        // C2 85 is refused and C2 A0, the no-break space, passes. There is no lower bound: in
        // valid UTF-8 the byte after C2 is at least 80.
        if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// Drops the last segment of `output` and the "/" before it.
void drop_last_segment(std::string& output) {
    const auto slash = output.rfind('/');
    // "/a/b" becomes "/a" and "/a" becomes empty. An empty output stays empty, so ".." at the root
    // climbs no higher.
    output.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string input) {
    std::string output;
    std::string_view in = input;
    // Each round shortens `in` or moves one segment to `output`. For "/a/b/../c" the output grows
    // to "/a/b", falls back to "/a" at "/../", and ends as "/a/c". The branches for input without
    // a leading "/" are not reached from normalize_request_path, which insists on one.
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Leaves the second "/" in place, as it opens the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            drop_last_segment(output);
        } else if (in == "/..") {
            in = "/";
            drop_last_segment(output);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 to step over the segment's own leading "/". An empty segment
            // is therefore kept: "//a" yields "/" and then "/a".
            const auto next = in.find('/', 1);
            const std::size_t n = next == std::string_view::npos ? in.size() : next;
            output.append(in.substr(0, n));
            in.remove_prefix(n);
        }
    }
    return output;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    return ct::base::to_hex(
        ct::base::crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

Result<std::string> normalize_request_path(std::string_view path) {
    // These checks see the raw text only. An encoded "%3F" passes, and stays encoded below because
    // "?" is not unreserved.
    if (path.empty() || path.front() != '/' || path.find_first_of("?#") != std::string_view::npos ||
        has_control(path))
        return invalid_json();
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    std::string decoded;
    decoded.reserve(path.size());
    // A single pass, so decoded output is never decoded again: "%2541" stays "%2541" and does not
    // become "A".
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            decoded.push_back(path[i]);
            continue;
        }
        // The "%" and two digits must all be there; `i` is below the size, so the subtraction
        // cannot wrap.
        if (path.size() - i < 3)
            return invalid_json();
        const auto digits = ct::base::from_hex(path.substr(i + 1, 2));
        if (!digits)
            return invalid_json();
        const std::uint8_t byte = digits->front();
        // "%7e" becomes "~", while "%2f" becomes "%2F" and so never splits a segment.
        if (unreserved(byte)) {
            decoded.push_back(static_cast<char>(byte));
        } else {
            decoded.push_back('%');
            decoded.push_back(kUpperHex[byte >> 4]);
            decoded.push_back(kUpperHex[byte & 0x0F]);
        }
        i += 2;
    }
    // Must come after decoding: "/a/%2e%2e/b" is "/a/../b" by now and ends as "/b".
    return remove_dot_segments(std::move(decoded));
}

Result<std::string> build_canonical_request(const CanonicalRequest& request) {
    if (request.v != 1)
        return protocol_error(RemoteProtocolError::unsupported_version);
    CanonicalRequest normal = request;
    if (normal.host) {
        if (normal.host->empty() ||
            std::any_of(normal.host->begin(), normal.host->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            return invalid_json();
        *normal.host = ct::base::ascii_lower(*normal.host);
    }
    if (normal.path) {
        auto path = normalize_request_path(*normal.path);
        if (!path)
            return invalid_json();
        *normal.path = std::move(*path);
    }
    // Each key is paired with its UTF-16 form, since UTF-8 byte order can differ: U+1F600 starts
    // with the unit D83D and sorts before U+FF5E, though its first UTF-8 byte, F0, is above EF.
    std::vector<std::pair<std::u16string, std::string>> keys;
    keys.reserve(normal.query_keys.size());
    // `std::move` is only a cast here; the string is moved inside `emplace_back`, after
    // `encode_utf16` has read it. The emptied slots are refilled after the sort, and repeated keys
    // are all kept.
    for (auto& key : normal.query_keys)
        keys.emplace_back(ct::base::encode_utf16(key), std::move(key));
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keys.size(); ++i)
        normal.query_keys[i] = std::move(keys[i].second);
    auto bytes = to_canonical_json(normal);
    if (!bytes)
        return invalid_json();
    return bytes;
}

Result<std::string> approval_digest(const CanonicalRequest& request) {
    // Passes the error on unchanged, so a wrong version can still be told from a malformed
    // request.
    CT_ASSIGN_OR_RETURN(const std::string bytes, build_canonical_request(request));
    return sha256_hex(bytes);
}

Result<CanonicalRequest> read_canonical_request(std::string_view bytes) {
    auto request = from_json<CanonicalRequest>(bytes);
    if (!request)
        return invalid_json();
    return request;
}

}  // namespace ct::records
