#include "ct-proxy/session_proxy_heads.hpp"

#include <array>
#include <cstdint>
#include <limits>

#include <boost/beast/http/status.hpp>

#include "ct-base/ascii_case.hpp"

namespace ct::proxy {

namespace {

// The library keeps a name's and a value's length, each with two bytes more, in 16 bits and
// throws beyond that; such a field goes its way.
constexpr std::size_t kLibraryFieldLimit = std::numeric_limits<std::uint16_t>::max() - 2;

std::string_view trim_spaces_and_tabs(std::string_view value) {
    std::size_t first = 0;
    while (first < value.size() && (value[first] == ' ' || value[first] == '\t'))
        ++first;
    std::size_t last = value.size();
    while (last > first && (value[last - 1] == ' ' || value[last - 1] == '\t'))
        --last;
    return value.substr(first, last - first);
}

// The order the library's field store lists `fields` in: a name seen before (ignoring ASCII
// case) joins its group, groups in the order of their first field. False when there are too
// many fields or one is too long.
bool library_order(std::span<const HeadField> fields, std::array<std::uint8_t, kMaxHandHeadFields>& order,
                   std::size_t& size) {
    if (fields.size() > kMaxHandHeadFields)
        return false;
    std::array<std::uint8_t, kMaxHandHeadFields> group{};  // each field's group: its first field
    bool repeated = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name.size() > kLibraryFieldLimit || fields[i].value.size() > kLibraryFieldLimit)
            return false;
        group[i] = static_cast<std::uint8_t>(i);
        for (std::size_t j = 0; j < i; ++j)
            if (group[j] == j && ct::base::equal_ignoring_ascii_case(fields[i].name, fields[j].name)) {
                group[i] = static_cast<std::uint8_t>(j);
                repeated = true;
                break;
            }
    }
    size = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (group[i] != i)
            continue;
        order[size++] = static_cast<std::uint8_t>(i);
        if (repeated)
            for (std::size_t k = i + 1; k < fields.size(); ++k)
                if (group[k] == i)
                    order[size++] = static_cast<std::uint8_t>(k);
    }
    return true;
}

template <typename Out>
bool append_fields(Out& out, std::span<const HeadField> fields) {
    std::array<std::uint8_t, kMaxHandHeadFields> order;
    std::size_t count = 0;
    if (!library_order(fields, order, count))
        return false;
    for (std::size_t k = 0; k < count; ++k) {
        const HeadField& field = fields[order[k]];
        out.append(field.name);
        out.append(": ");
        out.append(trim_spaces_and_tabs(field.value));
        out.append("\r\n");
    }
    out.append("\r\n");
    return true;
}

std::size_t fields_size(std::span<const HeadField> fields) {
    std::size_t size = 2;
    for (const HeadField& field : fields)
        size += field.name.size() + field.value.size() + 4;
    return size;
}

bool is_token_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_plain_text(std::string_view text) {
    for (const char c : text)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// The fields the library's parser reads a meaning from, besides Content-Length: any of them
// sends the head to it.
bool is_interpreted_field(std::string_view name) {
    static constexpr std::array<std::string_view, 4> kInterpreted = {"transfer-encoding", "connection",
                                                                       "proxy-connection", "upgrade"};
    for (const auto interpreted : kInterpreted)
        if (ct::base::equal_ignoring_ascii_case(name, interpreted))
            return true;
    return false;
}

constexpr std::size_t kPlainHeadLimit = 4 * 1024;

}  // namespace

namespace {

// The fields of a plain head from `start` (after its first line) to `head`'s end, each line with
// its CRLF. Each name is checked against `refused`, which sends the head to the library.
template <typename Refused>
bool read_plain_fields(std::string_view head, std::size_t start, std::vector<HeadField>& fields, Refused refused) {
    while (start < head.size()) {
        const std::size_t line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end - start);
        start = line_end + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        const std::string_view name = line.substr(0, colon);
        for (const char c : name)
            if (!is_token_char(c))
                return false;
        std::string_view value = line.substr(colon + 1);
        if (!is_plain_text(value))
            return false;
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        while (!value.empty() && value.back() == ' ')
            value.remove_suffix(1);
        if (is_interpreted_field(name) || refused(name, value))
            return false;
        fields.push_back({name, value});
    }
    return true;
}

// The head's lines, each with its CRLF, when the bytes hold it whole within the limit.
std::optional<std::string_view> whole_plain_head(std::string_view bytes) {
    const std::size_t end = bytes.substr(0, kPlainHeadLimit).find("\r\n\r\n");
    if (end == std::string_view::npos)
        return std::nullopt;
    return bytes.substr(0, end + 2);
}

}  // namespace

std::optional<PlainAnswerHead> read_plain_answer_head(std::string_view bytes) {
    const auto head = whole_plain_head(bytes);
    if (!head)
        return std::nullopt;
    const std::size_t line_end = head->find("\r\n");
    const std::string_view status_line = head->substr(0, line_end);
    // "HTTP/1.1 ", three digits, a space, the reason.
    if (status_line.size() < 13 || status_line.substr(0, 9) != "HTTP/1.1 " || status_line[12] != ' ')
        return std::nullopt;
    unsigned status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (status_line[i] < '0' || status_line[i] > '9')
            return std::nullopt;
        status = status * 10 + static_cast<unsigned>(status_line[i] - '0');
    }
    if (status < 200 || status == 204 || status == 304 || !is_plain_text(status_line.substr(13)))
        return std::nullopt;
    PlainAnswerHead out;
    out.status = status;
    bool has_length = false;
    const auto length_field = [&](std::string_view name, std::string_view value) {
        if (!ct::base::equal_ignoring_ascii_case(name, "content-length"))
            return false;
        if (has_length || value.empty() || value.size() > 18 || (value.size() > 1 && value.front() == '0'))
            return true;
        std::uint64_t length = 0;
        for (const char c : value) {
            if (c < '0' || c > '9')
                return true;
            length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        has_length = true;
        out.content_length = length;
        return false;
    };
    std::vector<HeadField> fields;
    if (!read_plain_fields(*head, line_end + 2, fields, length_field) || !has_length)
        return std::nullopt;
    std::array<std::uint8_t, kMaxHandHeadFields> order;
    std::size_t count = 0;
    if (!library_order(fields, order, count))
        return std::nullopt;
    out.fields.reserve(count);
    for (std::size_t k = 0; k < count; ++k)
        out.fields.push_back(fields[order[k]]);
    out.size = head->size() + 2;
    return out;
}

std::optional<PlainRequestHead> read_plain_request_head(std::string_view bytes) {
    const auto head = whole_plain_head(bytes);
    if (!head)
        return std::nullopt;
    const std::size_t line_end = head->find("\r\n");
    const std::string_view request_line = head->substr(0, line_end);
    // A token, a space, a target of visible ASCII, " HTTP/1.1".
    constexpr std::string_view kVersion = " HTTP/1.1";
    const std::size_t space = request_line.find(' ');
    if (space == std::string_view::npos || space == 0 || request_line.size() < space + 1 + 1 + kVersion.size() ||
        request_line.substr(request_line.size() - kVersion.size()) != kVersion)
        return std::nullopt;
    PlainRequestHead out;
    out.method = request_line.substr(0, space);
    out.target = request_line.substr(space + 1, request_line.size() - kVersion.size() - space - 1);
    for (const char c : out.method)
        if (!is_token_char(c))
            return std::nullopt;
    for (const char c : out.target)
        if (c <= 0x20 || c > 0x7e)
            return std::nullopt;
    const auto refused = [](std::string_view name, std::string_view) {
        return ct::base::equal_ignoring_ascii_case(name, "content-length") ||
               ct::base::equal_ignoring_ascii_case(name, "expect");
    };
    std::vector<HeadField> fields;
    if (!read_plain_fields(*head, line_end + 2, fields, refused))
        return std::nullopt;
    std::array<std::uint8_t, kMaxHandHeadFields> order;
    std::size_t count = 0;
    if (!library_order(fields, order, count))
        return std::nullopt;
    out.fields.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const HeadField& field = fields[order[k]];
        if (!out.host && ct::base::equal_ignoring_ascii_case(field.name, "host"))
            out.host = field.value;
        out.fields.push_back(field);
    }
    out.size = head->size() + 2;
    return out;
}

bool write_request_head(ct::base::SecretString& out, std::string_view method, std::string_view target,
                        std::span<const HeadField> fields) {
    out.wipe();
    out.reserve(method.size() + target.size() + 11 + fields_size(fields));
    out.append(method);
    out.append(" ");
    out.append(target);
    out.append(" HTTP/1.1\r\n");
    if (!append_fields(out, fields)) {
        out.wipe();
        return false;
    }
    return true;
}

bool write_response_head(std::string& out, unsigned version, unsigned status, std::span<const HeadField> fields) {
    out.clear();
    // The library writes one digit each side of the dot and three for the status.
    if (version > 99 || status < 100 || status > 999)
        return false;
    const std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    out.reserve(13 + reason.size() + 2 + fields_size(fields));
    const std::array<char, 13> start = {'H',
                                        'T',
                                        'T',
                                        'P',
                                        '/',
                                        static_cast<char>('0' + version / 10),
                                        '.',
                                        static_cast<char>('0' + version % 10),
                                        ' ',
                                        static_cast<char>('0' + status / 100),
                                        static_cast<char>('0' + status / 10 % 10),
                                        static_cast<char>('0' + status % 10),
                                        ' '};
    out.append(start.data(), start.size());
    out.append(reason);
    out.append("\r\n");
    if (!append_fields(out, fields)) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace ct::proxy
