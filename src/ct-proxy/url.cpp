#include "ct-proxy/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <vector>

#include "ct-base/ascii_case.hpp"

namespace ct::proxy {

namespace {

constexpr std::string_view kHexUpper = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
    if (is_digit(c))
        return c - '0';
    return base::ascii_lower(c) - 'a' + 10;
}

struct Special {
    std::string_view scheme;
    std::optional<std::uint16_t> default_port;
};
constexpr std::array<Special, 6> kSpecial = {
    {{"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}, {"file", std::nullopt}}};

const Special* special_scheme(std::string_view scheme) {
    for (const auto& s : kSpecial)
        if (s.scheme == scheme)
            return &s;
    return nullptr;
}

// The standard's pre-processing: C0 controls and spaces trimmed at both ends, ASCII tab and
// newline removed everywhere.
std::string preprocess(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r')
            out.push_back(text[i]);
    return out;
}

enum class EncodeSet { path, query, special_query, fragment };

bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}';
    }
    return true;
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool forbidden_domain_code_point(unsigned char c) {
    if (c <= 0x20 || c == 0x7F)
        return true;
    constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One part of an IPv4 address: decimal, octal after a leading 0, hexadecimal after 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (is_digit(c) && c - '0' < radix)
            digit = c - '0';
        else
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull * 256)  // already out of range; stop before overflowing
            return value;
    }
    return value;
}

// Whether the host's last label makes it an IPv4 address (the standard's "ends in a number").
std::vector<std::string_view> split_at_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i)
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

bool ends_in_number(std::string_view host) {
    std::vector<std::string_view> parts = split_at_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            digits = digits && is_digit(c);
        if (digits)
            return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split_at_dots(host);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((address >> 24) & 0xFF),
                  static_cast<unsigned>((address >> 16) & 0xFF), static_cast<unsigned>((address >> 8) & 0xFF),
                  static_cast<unsigned>(address & 0xFF));
    return std::string(buf);
}

// "[...]" content: the standard's IPv6 grammar is the one inet_pton reads; the serialisation
// is the standard's (lower-case hex, the first longest run of two or more zero pieces as "::").
std::optional<std::string> parse_ipv6(std::string_view inside) {
    const std::string text(inside);
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", pieces[static_cast<std::size_t>(i)]);
        out += buf;
        if (i != 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

std::optional<std::string> parse_host(std::string_view input) {
    if (input.empty())
        return std::nullopt;
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string domain = percent_decode(input);
    for (char& ch : domain) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || forbidden_domain_code_point(c))
            return std::nullopt;  // beyond ASCII would need IDNA mapping: refused
        ch = base::ascii_lower(ch);
    }
    if (domain.empty())
        return std::nullopt;
    if (ends_in_number(domain))
        return parse_ipv4(domain);
    return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
    if (s == "..")
        return true;
    if (s.size() == 4 && (s == ".%2e" || s == ".%2E"))
        return true;
    if (s.size() == 4 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.')
        return true;
    return s.size() == 6 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") &&
           (s.substr(3) == "%2e" || s.substr(3) == "%2E");
}

// The path of a special URL: "\" counts as "/", dot segments resolved, each segment encoded.
std::string parse_special_path(std::string_view input) {
    if (input.empty())
        return "/";
    std::vector<std::string_view> segments;
    std::size_t start = 1;  // input begins with "/" or "\"
    for (std::size_t i = 1; i <= input.size(); ++i)
        if (i == input.size() || input[i] == '/' || input[i] == '\\') {
            segments.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        if (is_double_dot(segments[i])) {
            if (!out.empty())
                out.pop_back();
            if (last)
                out.emplace_back();
        } else if (is_single_dot(segments[i])) {
            if (last)
                out.emplace_back();
        } else {
            out.push_back(percent_encode(segments[i], EncodeSet::path));
        }
    }
    std::string path;
    for (const auto& segment : out) {
        path.push_back('/');
        path += segment;
    }
    return path.empty() ? "/" : path;
}

std::optional<std::uint16_t> parse_port(std::string_view text, bool& ok) {
    ok = true;
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c) || (value = value * 10 + static_cast<std::uint32_t>(c - '0')) > 65535) {
            ok = false;
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
    const std::string text = preprocess(raw);
    std::string_view rest = text;

    // scheme
    if (rest.empty() || !is_alpha(rest[0]))
        return std::nullopt;
    std::size_t colon = 1;
    while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                   rest[colon] == '-' || rest[colon] == '.'))
        ++colon;
    if (colon >= rest.size() || rest[colon] != ':')
        return std::nullopt;
    Url url;
    for (char c : rest.substr(0, colon))
        url.scheme.push_back(base::ascii_lower(c));
    rest.remove_prefix(colon + 1);

    // Fragment and query first: neither may hold the other's delimiter afterwards.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::fragment);
        rest = rest.substr(0, hash);
    }
    const Special* special = special_scheme(url.scheme);
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query = percent_encode(rest.substr(question + 1), special ? EncodeSet::special_query : EncodeSet::query);
        rest = rest.substr(0, question);
    }
    if (!special || url.scheme == "file") {
        // Opaque to the proxy rule, which refuses every scheme but https after this.
        url.path = std::string(rest);
        return url;
    }

    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);
    std::size_t authority_end = 0;
    while (authority_end < rest.size() && rest[authority_end] != '/' && rest[authority_end] != '\\')
        ++authority_end;
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path = rest.substr(authority_end);

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto sep = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, sep));
        if (sep != std::string_view::npos)
            url.password = std::string(userinfo.substr(sep + 1));
        authority.remove_prefix(at + 1);
    }

    // host and port: the port starts at the first ":" outside brackets
    std::size_t host_end = 0;
    bool in_brackets = false;
    for (; host_end < authority.size(); ++host_end) {
        const char c = authority[host_end];
        if (c == '[')
            in_brackets = true;
        else if (c == ']')
            in_brackets = false;
        else if (c == ':' && !in_brackets)
            break;
    }
    auto host = parse_host(authority.substr(0, host_end));
    if (!host)
        return std::nullopt;
    url.host = std::move(*host);
    if (host_end < authority.size()) {
        bool ok = false;
        url.port = parse_port(authority.substr(host_end + 1), ok);
        if (!ok)
            return std::nullopt;
        if (url.port == special->default_port)
            url.port.reset();
    }
    url.path = parse_special_path(path);
    return url;
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
            out.push_back(ch);
        } else if (ch == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHexUpper[c >> 4]);
            out.push_back(kHexUpper[c & 0xF]);
        }
    }
    return out;
}

void append_query_pair(Url& url, std::string_view name, std::string_view value) {
    std::string& query = url.query.emplace(url.query.value_or(std::string()));
    if (!query.empty())
        query.push_back('&');
    query += form_urlencode(name);
    query.push_back('=');
    query += form_urlencode(value);
}

}  // namespace ct::proxy
