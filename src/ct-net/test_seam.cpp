/*
 * Lets test builds redirect requests and replace the trusted roots through two environment
 * variables. apply_test_http_seam reads both and writes the results into the settings; the
 * redirect list passes through parse_connect_to_list, which hands each comma-separated entry to
 * parse_entry. The first malformed entry fails the whole list, so connect_to is either replaced in
 * full or left alone.
 */
#include "ct-net/test_seam.hpp"

#ifdef CT_TEST_HOOKS

#include <charconv>
#include <fstream>
#include <sstream>

namespace ct::net {

namespace {

using ct::base::Error;

bool read_port(std::string_view text, std::uint16_t& port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "80x", and an empty text already fails in
    // from_chars. The range is tested on the wider type, before the cast could cut 65536 down to
    // 0.
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

ct::base::Result<ConnectTo> parse_entry(std::string_view entry) {
    const Error bad = Error::invalid("test connect-to entry is not host:port:127.0.0.1:port: " + std::string(entry));
    const auto first = entry.find(':');
    if (first == std::string_view::npos || first == 0)
        return bad;
    const auto second = entry.find(':', first + 1);
    if (second == std::string_view::npos)
        return bad;
    const auto last = entry.rfind(':');
    if (last <= second || entry.substr(second + 1, last - second - 1) != "127.0.0.1")
        return bad;
    ConnectTo out;
    out.host = std::string(entry.substr(0, first));
    if (!read_port(entry.substr(first + 1, second - first - 1), out.port) ||
        !read_port(entry.substr(last + 1), out.target_port))
        return bad;
    return out;
}

}  // namespace

ct::base::Result<std::vector<ConnectTo>> parse_connect_to_list(std::string_view text) {
    std::vector<ConnectTo> entries;
    while (!text.empty()) {
        const auto comma = text.find(',');
        // Without a comma, substr takes all the rest. A trailing comma is accepted because the
        // text is then empty and the loop ends, while a leading or doubled one yields an empty
        // entry and an error.
        auto entry = parse_entry(text.substr(0, comma));
        if (!entry)
            return entry.error();
        entries.push_back(std::move(*entry));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return entries;
}

ct::base::Status apply_test_http_seam(HttpsClientSettings& settings, EnvReader getenv) {
    if (const char* path = getenv("CORSANTH_TEST_HTTP_CA"); path != nullptr && *path != '\0') {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        // A file that did not open leaves the stream failed, and an empty one lacks the marker;
        // both give the same error. Only the marker is looked for here, the certificate itself is
        // not parsed.
        if (!file || text.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            return Error::invalid(std::string("CORSANTH_TEST_HTTP_CA holds no PEM certificate: ") + path);
        settings.trust_anchors_pem = text.str();
    }
    if (const char* list = getenv("CORSANTH_TEST_HTTP_CONNECT_TO"); list != nullptr && *list != '\0') {
        auto entries = parse_connect_to_list(list);
        if (!entries)
            return entries.error();
        settings.connect_to = std::move(*entries);
    }
    return {};
}

}  // namespace ct::net

#endif
